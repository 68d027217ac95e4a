"""Global and variable attributes: value forms, element types, what reaches
the file, and what comes back before and after the file is opened again."""

import numpy as np
import pytest

from conftest import disk_attribute, library_message, ncgen

netCDF4 = pytest.importorskip("netCDF4")

NC_EINVAL = -36
NC_BYTE, NC_CHAR, NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE = 1, 2, 3, 4, 5, 6
DTYPE_OF = {NC_BYTE: np.int8, NC_SHORT: np.int16, NC_INT: np.int32,
            NC_FLOAT: np.float32, NC_DOUBLE: np.float64}

READ_ONLY = "netcdf: write access to read-only file"
CLOSED = "netcdf: file has been closed"

class Target:
    """Either the file's global attributes or those of one variable."""

    def __init__(self, nc, path, where):
        self.nc, self.path, self.where = nc, path, where
        self.variable = "v" if where == "variable" else None
        f = nc.NetCDFFile(str(path), "w")
        f.createDimension("x", 2)
        f.createVariable("v", "d", ("x",))
        f.close()

    def open(self, mode="a"):
        self.file = self.nc.NetCDFFile(str(self.path), mode)
        self.obj = self.file.variables["v"] if self.variable else self.file
        return self.obj

    def close(self):
        self.file.close()

    def disk(self, name):
        return disk_attribute(self.path, name, self.variable)

    def netcdf4_value(self, name):
        with netCDF4.Dataset(str(self.path)) as ds:
            holder = ds.variables["v"] if self.variable else ds
            return holder.getncattr(name) if name in holder.ncattrs() else None


@pytest.fixture(params=["global", "variable"])
def target(request, tmp_path, nc):
    t = Target(nc, tmp_path / "attrs.nc", request.param)
    t.open()
    yield t
    try:
        t.close()
    except OSError:
        pass


NUMERIC_VALUES = [
    # value, netCDF type on disk, values as stored
    pytest.param(5, NC_INT, [5], id="int"),
    pytest.param(-7, NC_INT, [-7], id="negative-int"),
    pytest.param(2 ** 31 - 1, NC_INT, [2 ** 31 - 1], id="int32-max"),
    pytest.param(-2 ** 31, NC_INT, [-2 ** 31], id="int32-min"),
    pytest.param(2.5, NC_DOUBLE, [2.5], id="float"),
    pytest.param([1, 2, 3], NC_INT, [1, 2, 3], id="int-list"),
    pytest.param((1.5, 2), NC_DOUBLE, [1.5, 2.0], id="float-tuple"),
    pytest.param(np.array([0, 200, 255], dtype=np.uint8), NC_BYTE, [0, -56, -1], id="uint8"),
    pytest.param(np.array([-128, 0, 127], dtype=np.int8), NC_BYTE, [-128, 0, 127], id="int8"),
    pytest.param(np.array([-32768, 32767], dtype=np.int16), NC_SHORT, [-32768, 32767], id="int16"),
    pytest.param(np.array([-2 ** 31, 2 ** 31 - 1], dtype=np.int32), NC_INT, [-2 ** 31, 2 ** 31 - 1],
                 id="int32"),
    pytest.param(np.array([1, -2 ** 31, 2 ** 31 - 1], dtype=np.int64), NC_INT, [1, -2 ** 31, 2 ** 31 - 1],
                 id="int64"),
    pytest.param(np.array([1.5, -0.25], dtype=np.float32), NC_FLOAT, [1.5, -0.25], id="float32"),
    pytest.param(np.array([1e300, -2.5], dtype=np.float64), NC_DOUBLE, [1e300, -2.5], id="float64"),
    pytest.param(np.int16(3), NC_SHORT, [3], id="numpy-int16-scalar"),
    pytest.param(np.float32(0.5), NC_FLOAT, [0.5], id="numpy-float32-scalar"),
    pytest.param(np.array(9, dtype=np.uint8), NC_BYTE, [9], id="zero-dim-uint8"),
]


@pytest.mark.parametrize("value, xtype, stored", NUMERIC_VALUES)
def test_numeric_values(target, value, xtype, stored):
    obj = target.obj
    setattr(obj, "a", value)
    single = np.ndim(value) == 0
    got = obj.a
    assert isinstance(got, np.ndarray)
    assert got.dtype == DTYPE_OF[xtype]
    assert got.shape == (() if single else (len(stored),))
    assert got.tolist() == (stored[0] if single else stored)
    assert obj.__dict__["a"] is got
    target.close()

    assert target.disk("a")[:2] == (xtype, len(stored))
    independent = np.atleast_1d(target.netcdf4_value("a"))
    assert independent.dtype == DTYPE_OF[xtype]
    assert independent.tolist() == stored

    again = target.open("r").a
    assert isinstance(again, np.ndarray)
    assert again.dtype == DTYPE_OF[xtype]
    assert again.shape == (len(stored),)
    assert again.tolist() == stored


TEXT_VALUES = [
    # value, bytes in the file, value after reopening
    pytest.param("hello", b"hello", "hello", id="str"),
    pytest.param(b"hello", b"hello", "hello", id="bytes"),
    pytest.param("ab\0cd", b"ab\0cd", "ab", id="str-with-nul"),
    pytest.param(b"ab\0cd", b"ab\0cd", "ab", id="bytes-with-nul"),
    pytest.param("", b"", "", id="empty-str"),
    pytest.param("Grüße ☃", "Grüße ☃".encode(), "Grüße ☃", id="non-ascii"),
    pytest.param(b"\xff\xfeok", b"\xff\xfeok", "\udcff\udcfeok", id="not-utf8-bytes"),
    pytest.param("\udcff!", b"\xff!", "\udcff!", id="surrogate-escaped-str"),
    pytest.param(np.array([b"a", b"b"], dtype="S1"), b"ab", "ab", id="char-array"),
]


@pytest.mark.parametrize("value, raw, reopened", TEXT_VALUES)
def test_text_values(target, value, raw, reopened):
    obj = target.obj
    setattr(obj, "t", value)
    if isinstance(value, np.ndarray):
        assert obj.t.dtype == np.dtype("S1") and obj.t.tolist() == value.tolist()
    elif isinstance(value, bytes):
        # bytes are kept as given or as the str that reading them back gives,
        # zero bytes and all
        assert obj.t in (value, value.decode("utf-8", "surrogateescape"))
    else:
        assert obj.t is value                  # the object itself, zero bytes and all
    target.close()

    assert target.disk("t") == (NC_CHAR, len(raw), raw)
    if b"\0" not in raw:
        try:
            expected = raw.decode()
        except UnicodeDecodeError:
            expected = None
        if expected is not None:
            assert target.netcdf4_value("t") == expected

    again = target.open("r").t
    assert type(again) is str
    assert again == reopened


def test_empty_sequence(target):
    target.obj.e = []
    target.obj.s = np.array([], dtype=np.int16)
    assert target.obj.e.shape == (0,)
    target.close()
    assert target.disk("e")[1] == 0
    assert target.disk("s")[:2] == (NC_SHORT, 0)
    again = target.open("r")
    assert again.e.shape == (0,) and again.e.ndim == 1
    assert again.s.shape == (0,) and again.s.dtype == np.int16


def test_new_value_replaces_type(target):
    obj = target.obj
    obj.a = 5
    obj.a = "now text"
    assert obj.a == "now text"
    obj.b = "text"
    obj.b = np.array([1, 2], dtype=np.int16)
    target.close()
    assert target.disk("a") == (NC_CHAR, 8, b"now text")
    assert target.disk("b")[:2] == (NC_SHORT, 2)


def refused(value, error, message, id):
    return pytest.param(value, error, message, id=id)


def no_type(value, id):  # no netCDF type holds it
    return refused(value, OSError, library_message(NC_EINVAL), id)


def too_deep(value, id):  # attributes are scalars or 1-D
    return refused(value, ValueError, "array of rank 2 where rank 0 to 1 is expected", id)


REFUSED = [
    no_type(np.array([True, False]), "bool-array"),
    no_type(1j, "complex"),
    no_type(np.array([1.0, 2.0], dtype=np.complex64), "complex-array"),
    no_type(np.array([1.0], dtype=np.float16), "float16"),
    no_type(np.array([1, 2], dtype=np.uint16), "uint16"),
    no_type(np.array([1], dtype=np.uint64), "uint64"),
    no_type(np.array(["ab", "c"]), "unicode-array"),
    too_deep([[1, 2], [3, 4]], "nested-list"),
    too_deep(np.zeros((2, 2), dtype=np.int32), "2d-array"),
    too_deep(((1.0,),), "nested-tuple"),
]


@pytest.mark.parametrize("value, error, message", REFUSED)
def test_refused_values(target, value, error, message):
    """A value refused for replacing an attribute and for a new one leaves both
    as they were, in the object and on disk."""
    obj = target.obj
    obj.a = "before"
    with pytest.raises(error) as err:
        obj.a = value
    assert str(err.value) == message
    with pytest.raises(error) as err:
        obj.fresh = value
    assert str(err.value) == message
    assert obj.a == "before"
    assert "fresh" not in obj.__dict__
    target.close()
    assert target.disk("a") == (NC_CHAR, 6, b"before")
    assert target.disk("fresh") is None


@pytest.mark.parametrize("value", [
    pytest.param(2 ** 31, id="int32-max+1"),
    pytest.param(-2 ** 31 - 1, id="int32-min-1"),
    pytest.param([1, 2 ** 40], id="list"),
    pytest.param(np.array([7, 2 ** 33], dtype=np.int64), id="int64-array"),
    pytest.param(np.int64(2 ** 32), id="numpy-scalar"),
])
def test_integer_beyond_int32(target, value):
    obj = target.obj
    obj.a = 1
    with pytest.raises(OverflowError):
        obj.a = value
    with pytest.raises(OverflowError):
        obj.fresh = value
    assert obj.a == 1
    assert "fresh" not in obj.__dict__
    target.close()
    assert target.disk("a")[:2] == (NC_INT, 1)
    assert target.netcdf4_value("a") == 1
    assert target.disk("fresh") is None


def test_non_ascii_text_read_by_netcdf4(tmp_path, nc):
    path = tmp_path / "utf8.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.title = "Żółw — 亀"
    f.close()
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.title == "Żółw — 亀"
    assert disk_attribute(path, "title")[1] == len("Żółw — 亀".encode())


def test_attribute_read_from_netcdf4_file(tmp_path, nc):
    path = tmp_path / "peer.nc"
    with netCDF4.Dataset(str(path), "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("x", 1)
        v = ds.createVariable("v", "f4", ("x",))
        v.setncattr("scale", np.float32(0.5))
        v.setncattr("flags", np.array([1, 2], dtype=np.int8))
        ds.setncattr("title", "peer")
        ds.setncattr("levels", np.array([1.0, 2.0]))
    f = nc.NetCDFFile(str(path))
    v = f.variables["v"]
    assert v.scale.dtype == np.float32 and v.scale.shape == (1,) and v.scale.tolist() == [0.5]
    assert v.flags.dtype == np.int8 and v.flags.tolist() == [1, 2]
    assert f.title == "peer"
    assert f.levels.dtype == np.float64 and f.levels.tolist() == [1.0, 2.0]
    assert sorted(f.__dict__) == ["levels", "title"]
    f.close()


# --- attribute names that meet methods and reserved names ---------------------

def test_variable_attribute_hides_method(tmp_path, nc):
    path = tmp_path / "hide.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 2)
    v = f.createVariable("v", "i", ("x",))
    assert v.typecode() == "i"
    v.typecode = "shadow"
    v.getValue = 3
    assert v.typecode == "shadow"
    assert v.getValue.tolist() == 3
    f.close()
    assert disk_attribute(path, "typecode", "v") == (NC_CHAR, 6, b"shadow")
    g = nc.NetCDFFile(str(path))
    w = g.variables["v"]
    assert w.typecode == "shadow"
    assert w.getValue.tolist() == [3]
    assert w[:].tolist() == [-2147483647, -2147483647]   # the data is still readable
    g.close()


def test_global_attribute_hides_method(tmp_path, nc):
    path = tmp_path / "hide.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.sync = "not a method"
    assert f.sync == "not a method"
    f.flush()
    f.close()
    g = nc.NetCDFFile(str(path))
    assert g.sync == "not a method"
    assert callable(g.close)
    g.close()


@pytest.fixture
def reserved_file(tmp_path):
    return ncgen("""netcdf reserved {
dimensions:
  x = 2 ;
variables:
  int v(x) ;
    v:shape = "fake shape" ;
    v:dimensions = "fake dims" ;
    v:units = "m" ;
// global attributes:
  :dimensions = "fake global" ;
  :variables = 3 ;
  :title = "t" ;
}
""", tmp_path / "reserved.nc")


def test_reserved_names_only_through_dict(reserved_file, nc):
    f = nc.NetCDFFile(str(reserved_file))
    v = f.variables["v"]
    assert v.shape == (2,)
    assert v.dimensions == ("x",)
    assert v.__dict__["shape"] == "fake shape"
    assert v.__dict__["dimensions"] == "fake dims"
    assert v.units == "m"
    assert f.dimensions == {"x": 2}
    assert set(f.variables) == {"v"}
    assert f.__dict__["dimensions"] == "fake global"
    assert f.__dict__["variables"].tolist() == [3]
    f.close()


@pytest.mark.parametrize("name", ["shape", "dimensions", "__dict__"])
def test_reserved_variable_names_refused(tmp_path, nc, name):
    path = tmp_path / "r.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 2)
    v = f.createVariable("v", "i", ("x",))
    with pytest.raises(TypeError) as err:
        setattr(v, name, "x")
    assert str(err.value) == "object has read-only attributes"
    f.close()
    assert disk_attribute(path, name, "v") is None
    g = nc.NetCDFFile(str(path), "r")
    with pytest.raises(OSError) as err:
        setattr(g.variables["v"], name, "x")
    assert str(err.value) == READ_ONLY
    g.close()


@pytest.mark.parametrize("name", ["dimensions", "variables", "__dict__"])
def test_reserved_global_names_refused(tmp_path, nc, name):
    path = tmp_path / "r.nc"
    f = nc.NetCDFFile(str(path), "w")
    with pytest.raises(TypeError) as err:
        setattr(f, name, "x")
    assert str(err.value) == "object has read-only attributes"
    f.close()
    assert disk_attribute(path, name) is None
    g = nc.NetCDFFile(str(path), "r")
    with pytest.raises(OSError) as err:
        setattr(g, name, "x")
    assert str(err.value) == READ_ONLY
    g.close()


def test_dict_changes_do_not_reach_the_file(tmp_path, nc):
    path = tmp_path / "d.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 2)
    v = f.createVariable("v", "i", ("x",))
    v.units = "m"
    v.__dict__["units"] = "km"
    f.__dict__["title"] = "only in memory"
    assert v.units == "km" and f.title == "only in memory"
    f.close()
    assert disk_attribute(path, "units", "v") == (NC_CHAR, 1, b"m")
    assert disk_attribute(path, "title") is None


# --- read-only and closed files ------------------------------------------------

def test_writes_refused_on_read_only_and_closed(target):
    target.obj.units = "m"
    target.close()
    obj = target.open("r")
    with pytest.raises(OSError) as err:
        obj.units = "km"
    assert str(err.value) == READ_ONLY
    with pytest.raises(OSError) as err:
        obj.other = 1
    assert str(err.value) == READ_ONLY
    assert obj.units == "m" and "other" not in obj.__dict__
    target.close()
    with pytest.raises(OSError) as err:
        obj.units = "km"
    assert str(err.value) == CLOSED
    assert target.disk("units") == (NC_CHAR, 1, b"m")
    assert target.disk("other") is None


# --- deletion of a variable attribute ---------------------------------------------

def test_delete_variable_attribute(tmp_path, nc):
    path = tmp_path / "del.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 2)
    v = f.createVariable("v", "i", ("x",))
    v.units = "m"
    v.scale = 2.0
    del v.units
    assert "units" not in v.__dict__
    with pytest.raises(AttributeError):
        v.units
    with pytest.raises(AttributeError):
        del v.missing
    assert v.scale.tolist() == 2.0
    f.close()
    assert disk_attribute(path, "units", "v") is None
    assert disk_attribute(path, "scale", "v")[:2] == (NC_DOUBLE, 1)
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.variables["v"].ncattrs() == ["scale"]
    g = nc.NetCDFFile(str(path), "a")
    w = g.variables["v"]
    assert "units" not in w.__dict__
    del w.scale
    assert w.__dict__ == {}
    g.close()
    assert disk_attribute(path, "scale", "v") is None
