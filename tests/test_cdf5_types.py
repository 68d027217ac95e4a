"""The numeric types that CDF-5 adds (ubyte, ushort, uint, int64, uint64):
variables and attributes in the formats that have them, their default fill
values and range checks, and the formats that refuse them."""
import ctypes
import ctypes.util

import numpy as np
import pytest

from conftest import library_message, ncdump

netCDF4 = pytest.importorskip("netCDF4")

NEW_TYPES = {"B": np.uint8, "H": np.uint16, "I": np.uint32, "q": np.int64, "Q": np.uint64}
NC_TYPE_OF = {"B": 7, "H": 8, "I": 9, "q": 10, "Q": 11}
NC_BYTE, NC_INT, NC_INT64 = 1, 4, 10
NC_EBADTYPE, NC_EINVAL, NC_ESTRICTNC3 = -45, -36, -112
NC_GLOBAL = -1

typecodes = pytest.mark.parametrize("typecode", list(NEW_TYPES))

_lib = ctypes.CDLL(ctypes.util.find_library("netcdf"))


def disk_type(path, name, variable=None):
    """The netCDF type of an attribute as the library has it on disk."""
    ncid, varid, xtype = ctypes.c_int(), ctypes.c_int(NC_GLOBAL), ctypes.c_int()
    assert _lib.nc_open(str(path).encode(), 0, ctypes.byref(ncid)) == 0
    try:
        if variable is not None:
            assert _lib.nc_inq_varid(ncid, variable.encode(), ctypes.byref(varid)) == 0
        assert _lib.nc_inq_atttype(ncid, varid, name.encode(), ctypes.byref(xtype)) == 0
        return xtype.value
    finally:
        _lib.nc_close(ncid)


def reference(path):
    """netCDF4-python with the raw values: no masking of fill values."""
    ds = netCDF4.Dataset(str(path))
    ds.set_auto_mask(False)
    return ds


def limits(typecode):
    info = np.iinfo(NEW_TYPES[typecode])
    return int(info.min), int(info.max)


def default_fill(typecode):
    return netCDF4.default_fillvals[np.dtype(NEW_TYPES[typecode]).str[1:]]


@typecodes
def test_written_by_the_module_read_by_netcdf4(nc, tmp_path, typecode):
    path = tmp_path / "module.nc"
    dtype, (lo, hi) = NEW_TYPES[typecode], limits(typecode)
    with nc.NetCDFFile(str(path), "w", format="NETCDF3_64BIT_DATA") as f:
        f.createDimension("t", None)
        f.createDimension("x", 3)
        v = f.createVariable("v", typecode, ("t", "x"))
        s = f.createVariable("s", typecode, ())
        assert v.typecode() == typecode and s.typecode() == typecode
        v[0] = [lo, hi, 1]                          # Python ints
        v[2, 1:] = np.array([hi, lo], dtype=dtype)  # the type's own array
        s.assignValue(hi)
    fill = default_fill(typecode)
    expected = [[lo, hi, 1], [fill, fill, fill], [fill, hi, lo]]
    assert ncdump(path, "-k").strip() == "cdf5"
    with reference(path) as ds:
        assert ds.variables["v"].dtype == dtype
        assert ds.variables["v"][:].tolist() == expected
        assert ds.variables["s"][...] == hi
    with nc.NetCDFFile(str(path)) as f:
        v, s = f.variables["v"], f.variables["s"]
        assert v.typecode() == typecode
        data = v[:]
        assert data.dtype == dtype and data.tolist() == expected
        assert type(v[2, 1]) is dtype and v[2, 1] == hi
        assert v[::2, ::2].tolist() == [[lo, 1], [fill, lo]]
        assert s.getValue() == hi and type(s.getValue()) is dtype


@typecodes
@pytest.mark.parametrize("format", ["NETCDF3_64BIT_DATA", "NETCDF4"])
def test_written_by_netcdf4_read_and_written_by_the_module(nc, tmp_path, typecode, format):
    path = tmp_path / "other.nc"
    dtype, (lo, hi) = NEW_TYPES[typecode], limits(typecode)
    with netCDF4.Dataset(str(path), "w", format=format) as ds:
        ds.createDimension("t", None)
        v = ds.createVariable("v", dtype, ("t",))
        v.set_auto_mask(False)
        v[0:2] = np.array([lo, hi], dtype=dtype)
        v[3] = 1
        v.valid = np.array([lo, hi], dtype=dtype)
    fill = default_fill(typecode)
    with nc.NetCDFFile(str(path), "a") as f:
        assert f.file_format == format
        v = f.variables["v"]
        assert v.typecode() == typecode
        assert v[:].dtype == dtype and v[:].tolist() == [lo, hi, fill, 1]
        assert v.valid.dtype == dtype and v.valid.tolist() == [lo, hi]
        v[4] = hi
        v[2:3:1] = np.array([lo], dtype=dtype)
        v.more = np.array([hi], dtype=dtype)
    with reference(path) as ds:
        v = ds.variables["v"]
        assert v.dtype == dtype and v[:].tolist() == [lo, hi, lo, 1, hi]
        assert v.more.dtype == dtype and v.more.tolist() == hi


class _FloatOnly:
    """A value that converts to float and to nothing else."""

    def __float__(self):
        return 2.5


@typecodes
def test_range_checks(nc, tmp_path, typecode):
    path = tmp_path / "range.nc"
    dtype, (lo, hi) = NEW_TYPES[typecode], limits(typecode)
    f = nc.NetCDFFile(str(path), "w", format="NETCDF3_64BIT_DATA")
    f.createDimension("x", 2)
    v = f.createVariable("v", typecode, ("x",))
    accepted = [
        ([lo, hi], [lo, hi]),
        (np.array([lo, hi], dtype=dtype), [lo, hi]),
        ([1.9, -0.5 if lo == 0 else -1.9], [1, 0 if lo == 0 else -1]),  # floats truncate
        (np.array([7, 0], dtype=np.uint8), [7, 0]),                    # a smaller type always fits
    ]
    for value, stored in accepted:
        v[:] = value
        assert v[:].tolist() == stored, value
    v[:] = [lo, hi]
    refused = [
        ([hi + 1, 0], OverflowError), ([lo - 1, 0], OverflowError),
        ([float(2 ** 65), 0], OverflowError), ([-1e30, 0], OverflowError),
        (np.array([hi, hi], dtype=np.float64) * 2, OverflowError),
        ([float("nan"), 0], ValueError), ([float("inf"), 0], ValueError),
        (np.array([-1, 0], dtype=np.int64) if lo == 0 else np.array([2 ** 64 - 1, 0], dtype=np.uint64),
         OverflowError),
        # Not a number an integer takes: only __float__, as for every integer type.
        (_FloatOnly(), TypeError), ([_FloatOnly(), 1], TypeError), ([hi, _FloatOnly()], TypeError),
    ]
    for value, error in refused:
        with pytest.raises(error):
            v[:] = value
        assert v[:].tolist() == [lo, hi], value
    f.close()
    with reference(path) as ds:
        assert ds.variables["v"][:].tolist() == [lo, hi]


@pytest.mark.parametrize("value", [
    [0, 2 ** 64 - 1], [1, 2 ** 63 + 1], [2 ** 64 - 1, 2 ** 64 - 2], [True, 2 ** 63],
    np.array([5, 2 ** 64 - 1], dtype=object),
])
def test_uint64_takes_python_ints_exactly(nc, tmp_path, value):
    # NumPy makes a list that mixes such ints with small ones float64, which
    # would round them.
    path = tmp_path / "u64.nc"
    with nc.NetCDFFile(str(path), "w", format="NETCDF3_64BIT_DATA") as f:
        f.createDimension("x", 2)
        v = f.createVariable("v", "Q", ("x",))
        v[:] = value
        assert v[:].tolist() == [int(x) for x in value]
        for bad, error in [([-1, 2 ** 64 - 1], OverflowError), ([2 ** 64, 1], OverflowError),
                           ([float("nan"), 2 ** 64 - 1], ValueError), ([2 ** 64 - 1, 1j], TypeError)]:
            with pytest.raises(error):
                v[:] = bad
        assert v[:].tolist() == [int(x) for x in value]
    with reference(path) as ds:
        assert ds.variables["v"][:].tolist() == [int(x) for x in value]


@typecodes
@pytest.mark.parametrize("format, status", [
    ("NETCDF3_CLASSIC", NC_EBADTYPE), ("NETCDF3_64BIT_OFFSET", NC_EBADTYPE), ("NETCDF4_CLASSIC", NC_ESTRICTNC3),
])
def test_formats_without_the_types_refuse_them(nc, tmp_path, typecode, format, status):
    path = tmp_path / "refused.nc"
    with nc.NetCDFFile(str(path), "w", format=format) as f:
        f.createDimension("x", 2)
        with pytest.raises(OSError) as err:
            f.createVariable("v", typecode, ("x",))
        assert str(err.value) == library_message(status)
        assert f.variables == {}
    with netCDF4.Dataset(str(path)) as ds:
        assert list(ds.variables) == []


@pytest.mark.parametrize("format", ["NETCDF3_64BIT_DATA", "NETCDF3_CLASSIC"])
def test_b_and_l_keep_their_meaning(nc, tmp_path, format):
    path = tmp_path / "bl.nc"
    with nc.NetCDFFile(str(path), "w", format=format) as f:
        f.createDimension("x", 2)
        b, l = f.createVariable("b", "b", ("x",)), f.createVariable("l", "l", ("x",))
        assert (b.typecode(), l.typecode()) == ("1", "i")
        b[:] = np.array([200, 1], dtype=np.uint8)
        l[:] = np.array([2 ** 31 - 1, -1], dtype=np.int64)
        with pytest.raises(OverflowError):
            l[:] = [2 ** 31, 0]
    with reference(path) as ds:
        assert ds.variables["b"].dtype == np.int8 and ds.variables["b"][:].tolist() == [-56, 1]
        assert ds.variables["l"].dtype == np.int32 and ds.variables["l"][:].tolist() == [2 ** 31 - 1, -1]


# value -> (netCDF type and dtype in a CDF-5 file, the same in a netCDF-4
# classic file, where an exception class means the value is refused)
ATTRIBUTES = [
    pytest.param(np.array([0, 255], np.uint8), (7, np.uint8), (NC_BYTE, np.int8), id="uint8"),
    pytest.param(np.array([1, 65535], np.uint16), (8, np.uint16), OSError, id="uint16"),
    pytest.param(np.array([2 ** 32 - 1], np.uint32), (9, np.uint32), OSError, id="uint32"),
    pytest.param(np.array([-2 ** 63, 2 ** 63 - 1]), (NC_INT64, np.int64), OverflowError, id="int64-wide"),
    pytest.param(np.array([1, -2]), (NC_INT64, np.int64), (NC_INT, np.int32), id="int64"),
    pytest.param(np.array([2 ** 64 - 1], np.uint64), (11, np.uint64), OSError, id="uint64"),
    pytest.param(5, (NC_INT64, np.int64), (NC_INT, np.int32), id="python-int"),
    pytest.param(2 ** 40, (NC_INT64, np.int64), OverflowError, id="python-int-wide"),
    pytest.param([1, 2], (NC_INT64, np.int64), (NC_INT, np.int32), id="list"),
    pytest.param(np.int16(-3), (3, np.int16), (3, np.int16), id="int16"),
    pytest.param(np.array([-1], np.int8), (NC_BYTE, np.int8), (NC_BYTE, np.int8), id="int8"),
    pytest.param(np.float32(0.5), (5, np.float32), (5, np.float32), id="float32"),
    pytest.param(0.25, (6, np.float64), (6, np.float64), id="float"),
]


@pytest.mark.parametrize("value, in_cdf5, in_netcdf4_classic", ATTRIBUTES)
@pytest.mark.parametrize("format", ["NETCDF3_64BIT_DATA", "NETCDF4_CLASSIC"])
@pytest.mark.parametrize("where", ["global", "variable"])
def test_attributes_of_each_type(nc, tmp_path, value, in_cdf5, in_netcdf4_classic, format, where):
    expected = in_cdf5 if format == "NETCDF3_64BIT_DATA" else in_netcdf4_classic
    path = tmp_path / "atts.nc"
    f = nc.NetCDFFile(str(path), "w", format=format)
    f.createDimension("x", 1)
    v = f.createVariable("v", "d", ("x",))
    holder = f if where == "global" else v
    variable = None if where == "global" else "v"
    if isinstance(expected, type):
        with pytest.raises(expected):
            holder.a = value
        assert "a" not in holder.__dict__
        f.close()
        with netCDF4.Dataset(str(path)) as ds:
            assert "a" not in (ds if variable is None else ds.variables["v"]).ncattrs()
        return
    nc_type, dtype = expected
    holder.a = value
    assert holder.a.dtype == dtype
    assert holder.a.tolist() == np.asarray(value).astype(dtype).tolist()
    f.close()
    assert disk_type(path, "a", variable) == nc_type
    with netCDF4.Dataset(str(path)) as ds:
        got = np.atleast_1d((ds if variable is None else ds.variables["v"]).getncattr("a"))
        assert got.dtype == dtype
        assert got.tolist() == np.atleast_1d(value).astype(dtype).tolist()
    with nc.NetCDFFile(str(path)) as f:
        again = f.a if variable is None else f.variables["v"].a
        assert again.dtype == dtype and again.tolist() == got.tolist()


@pytest.mark.parametrize("typecode, fill", [
    ("B", np.uint8(7)), ("H", np.uint16(60000)), ("I", np.uint32(2 ** 32 - 2)),
    ("q", -1), ("q", np.int64(2 ** 62)), ("Q", np.uint64(2 ** 64 - 5)),
])
def test_fill_values_of_the_variable_type(nc, tmp_path, typecode, fill):
    path = tmp_path / "fill.nc"
    with nc.NetCDFFile(str(path), "w", format="NETCDF3_64BIT_DATA") as f:
        f.createDimension("t", None)
        v = f.createVariable("v", typecode, ("t",))
        v._FillValue = fill
        v[2] = 1
        assert v[:].tolist() == [int(fill), int(fill), 1]
    with reference(path) as ds:
        v = ds.variables["v"]
        assert v._FillValue == fill and v._FillValue.dtype == NEW_TYPES[typecode]
        assert v[:].tolist() == [int(fill), int(fill), 1]
