"""Interoperability: what the module reads and writes is what ncgen, ncdump,
nccopy, netCDF4-python and the netCDF C library read and write.

Files come from the CDL files in tests/cdl (through ncgen) and from the
module's own writer; every comparison is value by value and byte for byte
against an independent reader.
"""
import ctypes
import ctypes.util
import pathlib
import re
import subprocess

import netCDF4
import numpy as np
import pytest

from conftest import library_message, ncdump, ncgen

CDL = pathlib.Path(__file__).parent / "cdl"

NC_EBADTYPE = -45
NC_GLOBAL = -1
NC_NOWRITE = 0

# The six classic external types, the five that CDF-5 adds, and what the
# module makes of them.
CLASSIC = {1: ("1", "int8"), 2: ("c", "S1"), 3: ("s", "int16"),
           4: ("i", "int32"), 5: ("f", "float32"), 6: ("d", "float64")}
TYPES = {**CLASSIC, 7: ("B", "uint8"), 8: ("H", "uint16"), 9: ("I", "uint32"),
         10: ("q", "int64"), 11: ("Q", "uint64")}
TYPECODE_OF_DTYPE = {np.dtype(d): tc for tc, d in TYPES.values()}

# ncgen's -k names, netCDF4-python's data model and ncdump -k for each format.
FORMATS = {
    "classic": ("NETCDF3_CLASSIC", "classic"),
    "64-bit-offset": ("NETCDF3_64BIT_OFFSET", "64-bit offset"),
    "cdf5": ("NETCDF3_64BIT_DATA", "cdf5"),
    "nc7": ("NETCDF4_CLASSIC", "netCDF-4 classic model"),
    "nc4": ("NETCDF4", "netCDF-4"),
}

# --------------------------------------------------------------------------
# The C library as a raw oracle for what netCDF4-python hides: attribute
# types and the exact bytes of text attributes (netCDF4-python drops zero
# bytes from text).

_lib = ctypes.CDLL(ctypes.util.find_library("netcdf"))


class RawFile:
    def __init__(self, path):
        self.ncid = ctypes.c_int()
        assert _lib.nc_open(str(path).encode(), NC_NOWRITE, ctypes.byref(self.ncid)) == 0

    def close(self):
        _lib.nc_close(self.ncid)

    def varid(self, name):
        if name is None:
            return NC_GLOBAL
        vid = ctypes.c_int()
        assert _lib.nc_inq_varid(self.ncid, name.encode(), ctypes.byref(vid)) == 0
        return vid.value

    def att(self, var, name):
        """(netCDF type, length) of an attribute."""
        xtype, length = ctypes.c_int(), ctypes.c_size_t()
        assert _lib.nc_inq_att(self.ncid, self.varid(var), name.encode(),
                               ctypes.byref(xtype), ctypes.byref(length)) == 0
        return xtype.value, length.value

    def text(self, var, name):
        """All bytes of a text attribute, zero bytes included."""
        _, length = self.att(var, name)
        buf = ctypes.create_string_buffer(length + 1)
        assert _lib.nc_get_att_text(self.ncid, self.varid(var), name.encode(), buf) == 0
        return buf.raw[:length]


def build(cdl_name, path, kind="classic", longest_name=256):
    """A file from one of the suite's CDL files, in the format ncgen calls kind.
    ncdump 4.9 fails on names of the full 256 characters, so files meant for
    it can have those names cut to longest_name."""
    text = (CDL / cdl_name).read_text()
    if longest_name < 256:
        text = re.sub(r"(?<![\w.+@-])[\w.+@-]{256}(?![\w.+@-])",
                      lambda m: m.group(0)[:longest_name], text)
    if kind == "cdf5" and "int64" in text:
        # ncgen -k cdf5 turns int64 variables into int; nccopy keeps them.
        nc4 = ncgen(text, path.with_name(path.stem + "_nc4.nc"), "nc4")
        subprocess.run(["nccopy", "-k", "cdf5", str(nc4), str(path)], check=True)
        return path
    return ncgen(text, path, kind)


def open_ref(path):
    ds = netCDF4.Dataset(path)
    ds.set_auto_maskandscale(False)
    ds.set_auto_chartostring(False)
    return ds


def same(got, want, exact=True):
    """Same shape, same native dtype, same bytes (so NaN, -0. and fill values
    count); not exact: equal values, NaN equal to NaN and -0. to 0."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    native = want.dtype.newbyteorder("=")
    assert got.dtype == native, (got.dtype, native)
    if exact:
        assert got.tobytes() == want.astype(native).tobytes(), (got, want)
    else:
        np.testing.assert_array_equal(got, want)


def expected_attributes(ds, raw, var):
    """The attribute dictionary the module should build: text up to the
    first zero byte as str, numbers as 1-d arrays, other types left out."""
    obj = ds if var is None else ds.variables[var]
    out = {}
    for name in obj.ncattrs():
        xtype, _ = raw.att(var, name)
        if xtype == 2:
            out[name] = raw.text(var, name).split(b"\0")[0].decode("utf-8", "surrogateescape")
        elif xtype in TYPES:
            out[name] = np.atleast_1d(obj.getncattr(name))
    return out


def same_attributes(got, want, exact=True):
    assert set(got) == set(want)
    for name, value in want.items():
        if isinstance(value, str):
            assert got[name] == value, name
        else:
            same(got[name], value, exact)


def typecode_of(ref_var):
    dtype = ref_var.dtype
    return TYPECODE_OF_DTYPE.get(dtype, " ") if isinstance(dtype, np.dtype) else " "


def check_against_netcdf4(nc, path):
    """Everything the module reads from path equals what netCDF4-python and the
    C library read from it."""
    ds, raw = open_ref(path), RawFile(path)
    f = nc.NetCDFFile(str(path), "r")
    try:
        assert f.dimensions == {n: None if d.isunlimited() else len(d)
                                for n, d in ds.dimensions.items()}
        assert list(f.variables) == list(ds.variables)
        same_attributes(f.__dict__, expected_attributes(ds, raw, None))
        unreadable = []
        for name, rv in ds.variables.items():
            v = f.variables[name]
            assert v.dimensions == rv.dimensions
            assert v.shape == rv.shape
            same_attributes(v.__dict__, expected_attributes(ds, raw, name))
            tc = typecode_of(rv)
            assert v.typecode() == tc, name
            if tc == " ":
                unreadable.append(v)
                continue
            same(v.getValue(), rv[...])
            if rv.ndim and rv.shape[0]:
                same(v[::2], rv[::2])
                same(v[-1], rv[-1])
                same(v[0:rv.shape[0]], rv[0:rv.shape[0]])
        for v in unreadable:
            with pytest.raises(OSError) as err:
                v.getValue()
            assert str(err.value) == library_message(NC_EBADTYPE)
            if v.shape:
                with pytest.raises(OSError) as err:
                    v[0]
                assert str(err.value) == library_message(NC_EBADTYPE)
        return len(unreadable)
    finally:
        f.close()
        ds.close()
        raw.close()


# --------------------------------------------------------------------------
# Reading files that ncgen made.

@pytest.mark.parametrize("kind", list(FORMATS))
def test_reads_classic_types_in_every_format(nc, tmp_path, kind):
    path = build("classic.cdl", tmp_path / "classic.nc", kind)
    assert ncdump(path, "-k").strip() == FORMATS[kind][1]
    assert check_against_netcdf4(nc, path) == 0


@pytest.mark.parametrize("kind", ["classic", "64-bit-offset", "cdf5"])
def test_reads_names_of_every_allowed_form(nc, tmp_path, kind):
    path = build("names.cdl", tmp_path / "names.nc", kind)
    check_against_netcdf4(nc, path)
    f = nc.NetCDFFile(str(path), "r")
    try:
        lengths = {len(n.encode()) for n in [*f.dimensions, *f.variables, *f.__dict__]}
        assert {1, 256} <= lengths
        assert max(lengths) == 256
        assert "1leading_digit" in f.variables
        assert getattr(f.variables["température"], "unité") == "°C"
    finally:
        f.close()


def test_reads_edge_values_from_classic_cdl(nc, tmp_path):
    # Spot checks that do not depend on netCDF4-python agreeing with us.
    f = nc.NetCDFFile(str(build("classic.cdl", tmp_path / "c.nc")), "r")
    try:
        fd, rc = f.variables["fd"], f.variables["rc"]
        assert fd.text_nul == "before"
        assert fd.text_utf8 == "température ☃ ∑ 日本"
        assert fd.text_empty == ""
        assert f.g_nul == "" and f.g_trailing_nul == "end"
        assert fd.one_b.shape == (1,) and fd.one_b.dtype == np.int8
        assert list(fd.att_s) == [-32768, 32767]
        assert rc.getValue()[1].tobytes() == b"sec\0nd******"
        assert bytes(rc.getValue()[2].tobytes()).decode().startswith("températur")
        assert f.variables["ri"].getValue()[2, 0, 0] == -2147483647
        assert f.variables["rs"].getValue()[-1] == -999
        assert np.isnan(f.variables["rd"].getValue()[-1])
        assert f.dimensions["time"] is None and f.variables["rb"].shape == (4, 3)
    finally:
        f.close()


@pytest.mark.parametrize("kind", ["cdf5", "nc4"])
def test_reads_and_writes_the_cdf5_types(nc, tmp_path, kind):
    path = build("wide.cdl", tmp_path / "wide.nc", kind)
    assert check_against_netcdf4(nc, path) == 0
    with nc.NetCDFFile(str(path), "a") as f:
        assert {n: v.typecode() for n, v in f.variables.items()} == {
            "vub": "B", "vus": "H", "vui": "I", "vi64": "q", "vu64": "Q", "vint": "i", "vd": "d"}
        for name, v in f.variables.items():
            if v.typecode() in "BHIqQ":
                info = np.iinfo(np.dtype(v.typecode()))
                if v.shape:
                    v[0:1:1] = [info.max]
                else:
                    v.assignValue(info.min)
    with open_ref(path) as ds:
        assert ds.variables["vub"][0] == 255 and ds.variables["vus"][0] == 65535
        assert ds.variables["vui"][0] == 2 ** 32 - 1 and ds.variables["vi64"][0] == 2 ** 63 - 1
        assert ds.variables["vu64"][...] == 0
    check_against_netcdf4(nc, path)


@pytest.mark.parametrize("cdl_name,kind", [("strings.cdl", "nc4")])
def test_types_beyond_the_table_are_listed_but_not_read(nc, tmp_path, cdl_name, kind):
    path = build(cdl_name, tmp_path / "wide.nc", kind)
    assert check_against_netcdf4(nc, path) > 0
    f = nc.NetCDFFile(str(path), "a")
    try:
        other = [v for v in f.variables.values() if v.typecode() == " "]
        for v in other:
            with pytest.raises(OSError) as err:
                if v.shape:
                    v[0:1] = [1]
                else:
                    v.assignValue(1)
            assert str(err.value) == library_message(NC_EBADTYPE)
        # the rest of the file stays usable, for reading and writing
        classic = [v for v in f.variables.values() if v.typecode() != " "]
        assert classic
        for v in classic:
            v.getValue()
        f.after_refusal = "ok"
    finally:
        f.close()
    with netCDF4.Dataset(path) as ds:
        assert ds.after_refusal == "ok"


# --------------------------------------------------------------------------
# netCDF4-python as the writer.

@pytest.mark.parametrize("data_model", ["NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET",
                                        "NETCDF3_64BIT_DATA", "NETCDF4_CLASSIC"])
def test_reads_files_netcdf4_python_wrote(nc, tmp_path, data_model):
    src = open_ref(build("classic.cdl", tmp_path / "src.nc"))
    raw = RawFile(tmp_path / "src.nc")
    path = tmp_path / "py.nc"
    with netCDF4.Dataset(path, "w", format=data_model) as out:
        out.set_auto_maskandscale(False)
        out.set_auto_chartostring(False)
        for name, d in src.dimensions.items():
            out.createDimension(name, None if d.isunlimited() else len(d))
        for name, rv in src.variables.items():
            atts = {a: rv.getncattr(a) for a in rv.ncattrs()}
            fill = atts.pop("_FillValue", None)
            ov = out.createVariable(name, rv.dtype, rv.dimensions, fill_value=fill)
            for a, value in atts.items():
                if isinstance(value, str):
                    value = raw.text(name, a).decode()
                ov.setncattr(a, value)
            ov[...] = rv[...]
        for a in src.ncattrs():
            value = src.getncattr(a)
            out.setncattr(a, raw.text(None, a).decode() if isinstance(value, str) else value)
    src.close()
    raw.close()
    check_against_netcdf4(nc, path)


# --------------------------------------------------------------------------
# Files the module writes.

def module_copy(nc, src_path, out_path, format=None):
    """Rebuilds the content of src_path through the module's Python API:
    createDimension, createVariable, attribute assignment, slice writes."""
    ds, raw = open_ref(src_path), RawFile(src_path)
    f = nc.NetCDFFile(str(out_path), "w", format=format)
    written_attrs = []
    try:
        for name, d in ds.dimensions.items():
            f.createDimension(name, None if d.isunlimited() else len(d))

        def put_attributes(target, var, obj):
            for a in obj.ncattrs():
                xtype, length = raw.att(var, a)
                if xtype == 2:
                    value = raw.text(var, a)          # bytes, zero bytes and all
                else:
                    value = np.atleast_1d(obj.getncattr(a))
                    if length == 1:
                        value = value[0]              # a single NumPy number
                setattr(target, a, value)
                written_attrs.append((target, a, value))

        put_attributes(f, None, ds)
        for name, rv in ds.variables.items():
            v = f.createVariable(name, typecode_of(rv), rv.dimensions)
            put_attributes(v, name, rv)
        # Before the file is reopened the dictionaries hold what was written.
        for target, a, value in written_attrs:
            held = target.__dict__[a]
            if isinstance(value, bytes):
                # the value given, or its text: all bytes, zero bytes too
                assert held in (value, value.decode("utf-8", "surrogateescape")), a
            else:
                same(held, value)
        for name, rv in ds.variables.items():
            v, data = f.variables[name], rv[...]
            if rv.ndim == 0:
                v.assignValue(data)                   # a 0-d array of the type
            elif rv.dimensions[0] in ds.dimensions and ds.dimensions[rv.dimensions[0]].isunlimited():
                # records in pieces; a simple slice stops at the stored
                # record count, an extended one adds records
                for start in range(0, len(data), 2):
                    v[start:start + 2:1] = data[start:start + 2]
            else:
                v[:] = data
    finally:
        f.close()
        ds.close()
        raw.close()


def snapshot(path):
    """netCDF4-python's and the C library's view of a file, comparable with ==."""
    ds, raw = open_ref(path), RawFile(path)
    try:
        def atts(var, obj):
            out = []
            for a in obj.ncattrs():
                xtype, length = raw.att(var, a)
                value = raw.text(var, a) if xtype == 2 else np.atleast_1d(obj.getncattr(a)).tobytes()
                out.append((a, xtype, length, value))
            return out
        return {
            "format": ds.data_model,
            "dims": [(n, len(d), d.isunlimited()) for n, d in ds.dimensions.items()],
            "globals": atts(None, ds),
            "vars": [(n, rv.dtype.str, rv.dimensions, rv[...].tobytes(), atts(n, rv))
                     for n, rv in ds.variables.items()],
        }
    finally:
        ds.close()
        raw.close()


def module_view(nc, path):
    f = nc.NetCDFFile(str(path), "r")
    try:
        return (dict(f.dimensions), dict(f.__dict__),
                {n: (v.typecode(), v.dimensions, v.shape, np.asarray(v.getValue()), dict(v.__dict__))
                 for n, v in f.variables.items()})
    finally:
        f.close()


def same_module_view(got, want, exact=True):
    assert got[0] == want[0]
    same_attributes(got[1], want[1], exact)
    assert list(got[2]) == list(want[2])
    for name, (tc, dims, shape, data, atts) in want[2].items():
        assert got[2][name][:3] == (tc, dims, shape)
        same(got[2][name][3], data, exact)
        same_attributes(got[2][name][4], atts, exact)


@pytest.mark.parametrize("cdl_name,kind", [("classic.cdl", "classic"), ("names.cdl", "classic"),
                                           ("classic.cdl", "cdf5"), ("wide.cdl", "cdf5"),
                                           ("classic.cdl", "nc7")])
def test_written_file_is_what_ncgen_makes(nc, tmp_path, cdl_name, kind):
    src = build(cdl_name, tmp_path / "src.nc", kind)
    out = tmp_path / "out.nc"
    format, ncdump_kind = FORMATS[kind]
    module_copy(nc, src, out, format)
    assert ncdump(out, "-k").strip() == ncdump_kind
    assert snapshot(out) == snapshot(src)
    check_against_netcdf4(nc, out)


@pytest.mark.parametrize("cdl_name", ["classic.cdl", "names.cdl"])
def test_ncdump_of_written_file_round_trips(nc, tmp_path, cdl_name):
    src, out = build(cdl_name, tmp_path / "src.nc", longest_name=255), tmp_path / "out.nc"
    module_copy(nc, src, out)
    # ncdump sees the same CDL, apart from the file's own name on line one
    assert ncdump(out).splitlines()[1:] == ncdump(src).splitlines()[1:]
    # full precision, so that ncgen gets back every value; ncdump writes -0.
    # as "-0", which ncgen reads as the integer 0, hence not bit for bit
    again = ncgen(ncdump(out, "-p", "9,17"), tmp_path / "again.nc")
    same_module_view(module_view(nc, again), module_view(nc, out), exact=False)


def test_written_values_and_attributes_on_disk(nc, tmp_path):
    path = tmp_path / "w.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("t", None)
    f.createDimension("n", 3)
    kinds = {tc: f.createVariable("v_" + tc, tc, ("n",)) for tc in "c1bsilfd"}
    assert {tc: v.typecode() for tc, v in kinds.items()} == dict(zip("c1bsilfd", "c11siifd"))
    a = f.createVariable("a", "d", ("t",))
    b = f.createVariable("b", "s", ("t",))
    b._FillValue = np.int16(-5)
    c = f.createVariable("c", "i", ("t",))        # default fill
    f.text = "température ☃"
    f.with_nul = b"x\0y"
    f.empty = ""
    f.single = 7                                  # int -> NC_INT
    f.single_float = 0.5                          # float -> NC_DOUBLE
    f.wide = np.array([1, 2], np.int64)           # 'l' -> NC_INT
    f.unsigned = np.array([200, 1], np.uint8)     # 'b' -> NC_BYTE
    f.shorts = np.array([], np.int16)
    assert f.__dict__["single"].shape == () and f.__dict__["wide"].dtype == np.int32
    assert f.__dict__["unsigned"].dtype == np.int8
    kinds["c"][:] = "abc"
    kinds["1"][:] = np.array([-128, 0, 127], np.int8)
    kinds["b"][:] = np.array([200, 255, 0], np.uint8)
    kinds["s"][:] = [-32768, 0, 32767]
    kinds["i"][:] = np.array([-2 ** 31, 0, 2 ** 31 - 1], np.int64)
    kinds["l"][:] = [1, 2, 3]
    kinds["f"][:] = [0.1, np.inf, -0.0]
    kinds["d"][:] = [0.1, np.nan, 5e-324]
    with pytest.raises(ValueError):               # a simple slice adds no records
        a[0:5] = np.arange(5.0)
    assert a.shape == (0,)
    a[0:5:1] = np.arange(5.0)
    b[0:2, ] = [1, 2]
    c[1] = 9
    f.close()

    raw = RawFile(path)
    try:
        assert raw.text(None, "text") == "température ☃".encode()
        assert raw.text(None, "with_nul") == b"x\0y"
        assert raw.att(None, "empty") == (2, 0)
        assert raw.att(None, "single") == (4, 1)
        assert raw.att(None, "single_float") == (6, 1)
        assert raw.att(None, "wide") == (4, 2)
        assert raw.att(None, "unsigned") == (1, 2)
        assert raw.att(None, "shorts") == (3, 0)
    finally:
        raw.close()
    with open_ref(path) as ds:
        assert ds.data_model == "NETCDF3_CLASSIC"
        assert ds["v_c"][:].tobytes() == b"abc"
        want = {"1": [-128, 0, 127], "b": [-56, -1, 0], "s": [-32768, 0, 32767],
                "i": [-2 ** 31, 0, 2 ** 31 - 1], "l": [1, 2, 3]}
        for tc, values in want.items():
            assert ds["v_" + tc][:].tolist() == values
        same(ds["v_f"][:], np.array([0.1, np.inf, -0.0], np.float32))
        same(ds["v_d"][:], np.array([0.1, np.nan, 5e-324]))
        assert ds.getncattr("unsigned").tolist() == [-56, 1]
        # records never written read as the fill value (raw, not masked)
        assert len(ds.dimensions["t"]) == 5
        assert ds["b"][:].tolist() == [1, 2, -5, -5, -5]
        assert ds["c"][:].tolist() == [netCDF4.default_fillvals["i4"], 9] + [netCDF4.default_fillvals["i4"]] * 3
    ds_masked = netCDF4.Dataset(path)
    assert np.ma.count_masked(ds_masked["b"][:]) == 3
    ds_masked.close()
    # after reopening the module reads what is on disk
    f = nc.NetCDFFile(str(path), "r")
    try:
        assert f.single.shape == (1,) and f.single.dtype == np.int32
        assert f.with_nul == "x" and f.empty == "" and f.shorts.shape == (0,)
        assert f.variables["b"].getValue().tolist() == [1, 2, -5, -5, -5]
    finally:
        f.close()
    check_against_netcdf4(nc, path)


# --------------------------------------------------------------------------
# Changing files of the other formats in place.

@pytest.mark.parametrize("mode", ["a", "r+"])
@pytest.mark.parametrize("kind", ["64-bit-offset", "cdf5", "nc7"])
def test_appending_a_record_keeps_the_format(nc, tmp_path, kind, mode):
    path = build("classic.cdl", tmp_path / "app.nc", kind)
    before = snapshot(path)
    with open_ref(path) as ds:
        old = {n: rv[...] for n, rv in ds.variables.items()}
        records = {n for n, rv in ds.variables.items() if rv.dimensions[:1] == ("time",)}
    n = len(old["rf"])
    new = {"rb": np.array([4, 5, 6], np.int8), "rc": np.frombuffer(b"appended-rec", "S1"),
           "rs": np.int16(-2), "ri": np.arange(6, dtype=np.int32).reshape(2, 3),
           "rf": np.float32(-0.5), "rd": 1e-3, "unfilled": 2.0}
    assert set(new) == records
    f = nc.NetCDFFile(str(path), mode)
    try:
        for name, value in new.items():
            f.variables[name][n] = value
        f.appended = "yes"
        f.variables["fi"][1] = 42
    finally:
        f.close()
    assert ncdump(path, "-k").strip() == FORMATS[kind][1]
    with open_ref(path) as ds:
        assert ds.data_model == before["format"]
        assert len(ds.dimensions["time"]) == n + 1
        assert ds.appended == "yes"
        for name in records:
            same(ds[name][:n], old[name])
            same(ds[name][n], np.asarray(new[name], ds[name].dtype))
        assert ds["fi"][:].tolist() == [old["fi"][0], 42, old["fi"][2]]
    check_against_netcdf4(nc, path)
