"""Variable objects: element types, shapes and the cached lengths, names,
closed and read-only files, files of other formats, and the life of files
that are dropped without being closed."""
import gc
import os
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

from conftest import library_message, ncgen

netCDF4 = pytest.importorskip("netCDF4")

NC_EBADTYPE = -45
CLOSED = "netcdf: file has been closed"
READ_ONLY = "netcdf: write access to read-only file"


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def fds_on(path):
    """How many of this process's descriptors are open on path."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == os.path.realpath(path)
        except OSError:  # closed while looked at
            pass
    return count


# --- element types ------------------------------------------------------------------

TYPECODES = [
    # given, reported, dtype on disk and of data read back
    ("c", "c", "S1"),
    ("b", "1", "int8"),
    ("1", "1", "int8"),
    ("s", "s", "int16"),
    ("i", "i", "int32"),
    ("l", "i", "int32"),
    ("f", "f", "float32"),
    ("d", "d", "float64"),
]


@pytest.mark.parametrize("given, reported, dtype", TYPECODES)
def test_typecode_through_create_variable(tmp_path, nc, given, reported, dtype):
    path = tmp_path / "types.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 3)
    v = f.createVariable("v", given, ("x",))
    assert v.typecode() == reported
    s = f.createVariable("s", given, ())
    assert s.typecode() == reported
    data = np.array([b"a", b"b", b"c"], dtype="S1") if given == "c" else np.array([1, 2, 3])
    v[:] = data
    got = v[:]
    assert got.dtype == np.dtype(dtype) and got.tolist() == data.astype(dtype).tolist()
    f.close()

    with netCDF4.Dataset(str(path)) as ds:
        assert ds.variables["v"].dtype == np.dtype(dtype)
        assert ds.variables["s"].dtype == np.dtype(dtype)
    g = nc.NetCDFFile(str(path))
    assert g.variables["v"].typecode() == reported
    assert g.variables["v"].getValue().dtype == np.dtype(dtype)
    g.close()


@pytest.mark.parametrize("typecode", ["F", "x", " ", "I", "D"])
def test_unknown_typecode_refused_by_the_library(tmp_path, nc, typecode):
    path = tmp_path / "bad.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 3)
    with pytest.raises(OSError) as err:
        f.createVariable("v", typecode, ("x",))
    assert str(err.value) == library_message(NC_EBADTYPE)
    assert f.variables == {}
    f.close()
    with netCDF4.Dataset(str(path)) as ds:
        assert list(ds.variables) == []


def test_typecodes_of_a_file_written_by_ncgen(tmp_path, nc):
    path = ncgen("""netcdf six {
dimensions:
  x = 2 ;
variables:
  byte b(x) ; char c(x) ; short s(x) ; int i(x) ; float f(x) ; double d(x) ;
data:
  b = -1, 2 ; c = "ab" ; s = 3, 4 ; i = 5, 6 ; f = 0.5, 1 ; d = 2.5, 3 ;
}
""", tmp_path / "six.nc")
    f = nc.NetCDFFile(str(path))
    assert {name: v.typecode() for name, v in f.variables.items()} == \
        {"b": "1", "c": "c", "s": "s", "i": "i", "f": "f", "d": "d"}
    assert f.variables["b"][:].tolist() == [-1, 2]
    assert f.variables["d"][:].tolist() == [2.5, 3.0]
    f.close()


def test_typecode_takes_no_arguments(tmp_path, nc):
    f = nc.NetCDFFile(str(tmp_path / "t.nc"), "w")
    v = f.createVariable("v", "i", ())
    with pytest.raises(TypeError):
        v.typecode(1)
    f.close()


# --- shapes, dimensions and the cached lengths -------------------------------------

def test_rank_zero_variable(tmp_path, nc):
    f = nc.NetCDFFile(str(tmp_path / "s.nc"), "w")
    v = f.createVariable("v", "d", ())
    assert v.shape == () and v.dimensions == () and len(v) == 0
    v.assignValue(4.5)
    assert v.getValue() == 4.5
    f.close()


def test_record_variable_cached_length(tmp_path, nc):
    path = tmp_path / "rec.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("t", None)
    f.createDimension("x", 2)
    a = f.createVariable("a", "i", ("t",))
    b = f.createVariable("b", "d", ("t", "x"))
    assert a.shape == (0,) and b.shape == (0, 2)
    a[0:4:1] = [1, 2, 3, 4]                  # grows the record dimension through a
    assert len(a) == 4 and a.shape == (4,)
    assert len(b) == 0                        # b still has its stored count
    assert b[:].shape == (0, 2)               # and reads only that far
    assert b.shape == (4, 2)                  # reading the shape refreshes it
    assert len(b) == 4
    assert b[:].shape == (4, 2)
    b[5] = [1.0, 2.0]                         # b grows it in turn
    assert len(b) == 6
    assert len(a) == 4 and a.shape == (6,) and len(a) == 6
    f.close()
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.dimensions["t"].size == 6


# --- names of the library's greatest length ------------------------------------------

def test_names_of_256_characters(tmp_path, nc):
    path = tmp_path / "long.nc"
    dim, var, att = "d" * 255 + "D", "v" * 255 + "V", "a" * 255 + "A"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension(dim, 2)
    v = f.createVariable(var, "i", (dim,))
    setattr(v, att, "on variable")
    setattr(f, att, "global")
    assert v.dimensions == (dim,)
    v[:] = [1, 2]
    f.close()

    with netCDF4.Dataset(str(path)) as ds:
        assert list(ds.dimensions) == [dim]
        assert list(ds.variables) == [var]
        assert ds.variables[var].ncattrs() == [att]
        assert ds.ncattrs() == [att]
    g = nc.NetCDFFile(str(path))
    assert g.dimensions == {dim: 2}
    w = g.variables[var]
    assert w.dimensions == (dim,)
    assert getattr(w, att) == "on variable"
    assert getattr(g, att) == "global"
    assert w[:].tolist() == [1, 2]
    g.close()


# --- read-only and closed files -----------------------------------------------------

@pytest.fixture
def sample(tmp_path, nc):
    path = tmp_path / "sample.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 3)
    f.createDimension("y", 2)
    v = f.createVariable("v", "s", ("x", "y"))
    v.units = "m"
    v[:] = [[1, 2], [3, 4], [5, 6]]
    f.close()
    return path


def test_read_only_file(sample, nc):
    f = nc.NetCDFFile(str(sample), "r")
    v = f.variables["v"]
    assert v.shape == (3, 2) and v.dimensions == ("x", "y") and v.units == "m"
    for action in (lambda: setattr(v, "units", "km"),
                   lambda: setattr(v, "shape", (1,)),
                   lambda: v.assignValue(0),
                   lambda: v.__setitem__(0, [9, 9])):
        with pytest.raises(OSError) as err:
            action()
        assert str(err.value) == READ_ONLY
    assert v[:].tolist() == [[1, 2], [3, 4], [5, 6]]
    f.close()


def test_closed_file(sample, nc):
    f = nc.NetCDFFile(str(sample), "a")
    v = f.variables["v"]
    attrs = v.__dict__
    f.close()
    # answered from the variable itself
    assert v.__dict__ is attrs and attrs == {"units": "m"}
    assert v.units == "m"
    assert v.typecode() == "s"
    assert len(v) == 3
    with pytest.raises(AttributeError):
        v.no_such_attribute
    # refused: everything that needs the file
    for action in (lambda: v.shape,
                   lambda: v.dimensions,
                   lambda: setattr(v, "units", "km"),
                   lambda: setattr(v, "new", 1),
                   lambda: v[:],
                   lambda: v[0, 0],
                   lambda: v.getValue(),
                   lambda: v.assignValue(0),
                   lambda: v.__setitem__(0, [9, 9])):
        with pytest.raises(OSError) as err:
            action()
        assert str(err.value) == CLOSED
    with pytest.raises(OSError) as err:
        f.variables
    assert str(err.value) == CLOSED
    with netCDF4.Dataset(str(sample)) as ds:
        assert ds.variables["v"].ncattrs() == ["units"]
        assert ds.variables["v"][:].tolist() == [[1, 2], [3, 4], [5, 6]]


# --- no arithmetic on variables -----------------------------------------------------

def test_concatenation_and_repetition_refused(sample, nc):
    f = nc.NetCDFFile(str(sample))
    v = f.variables["v"]
    for other in (v, 1, [1]):
        with pytest.raises(TypeError) as err:
            v + other
        assert str(err.value) == "can't add netCDF variables"
    for count in (2, 0):
        with pytest.raises(TypeError) as err:
            v * count
        assert str(err.value) == "can't multiply netCDF variables"
    with pytest.raises(TypeError) as err:
        2 * v
    assert str(err.value) == "can't multiply netCDF variables"
    f.close()
    with pytest.raises(TypeError) as err:
        v + v
    assert str(err.value) == "can't add netCDF variables"


# --- files of the 64-bit data format with types of their own ----------------------------

@pytest.fixture(params=["cdf5", "5"])
def cdf5_file(request, tmp_path):
    path = ncgen("""netcdf wide {
dimensions:
  x = 3 ;
variables:
  ubyte ub(x) ;
    ub:units = "count" ;
  uint64 u64(x) ;
  int ok(x) ;
    ok:u8 = 7UB ;
    ok:i64 = 5LL ;
    ok:units = "m" ;
    ok:scale = 2.0 ;
  ushort us(x) ;
// global attributes:
  :g64 = 9LL ;
  :title = "wide" ;
  :gu = 3US ;
data:
  ub = 1, 2, 250 ;
  u64 = 1, 2, 3 ;
  ok = 4, 5, 6 ;
  us = 7, 8, 9 ;
}
""", tmp_path / "wide.nc", kind=request.param)
    # an int64 variable as well, added by an independent writer
    with netCDF4.Dataset(str(path), "a") as ds:
        big = ds.createVariable("big", "i8", ("x",))
        big[:] = [2 ** 40, -1, 3]
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.data_model == "NETCDF3_64BIT_DATA"
        assert ds.variables["big"].dtype == np.int64
        assert ds.variables["ub"].dtype == np.uint8
    return path


def test_cdf5_types_read_as_their_numpy_types(cdf5_file, nc):
    f = nc.NetCDFFile(str(cdf5_file))
    assert sorted(f.variables) == ["big", "ok", "u64", "ub", "us"]
    expected = {"big": ("q", np.int64, [2 ** 40, -1, 3]), "ub": ("B", np.uint8, [1, 2, 250]),
                "u64": ("Q", np.uint64, [1, 2, 3]), "us": ("H", np.uint16, [7, 8, 9]),
                "ok": ("i", np.int32, [4, 5, 6])}
    for name, (typecode, dtype, values) in expected.items():
        v = f.variables[name]
        assert v.typecode() == typecode
        assert v.shape == (3,) and v.dimensions == ("x",) and len(v) == 3
        for read in (v[:], v.getValue(), v[::2], v[1:]):
            assert read.dtype == dtype
        assert v[:].tolist() == values and v[::2].tolist() == values[::2]
        assert type(v[0]) is dtype and v[-1] == values[-1]
    assert f.variables["ub"].units == "count"
    ok = f.variables["ok"]
    assert sorted(ok.__dict__) == ["i64", "scale", "u8", "units"]
    assert ok.u8.dtype == np.uint8 and ok.u8.tolist() == [7]
    assert ok.i64.dtype == np.int64 and ok.i64.tolist() == [5]
    assert ok.units == "m" and ok.scale.tolist() == [2.0]
    assert sorted(f.__dict__) == ["g64", "gu", "title"]
    assert f.g64.dtype == np.int64 and f.gu.dtype == np.uint16 and f.gu.tolist() == [3]


def test_cdf5_file_stays_usable_for_writing(cdf5_file, nc):
    f = nc.NetCDFFile(str(cdf5_file), "a")
    f.variables["ok"][1] = 50
    f.variables["ok"].comment = "changed"
    f.close()
    with netCDF4.Dataset(str(cdf5_file)) as ds:
        assert ds.variables["ok"][:].tolist() == [4, 50, 6]
        assert ds.variables["ok"].comment == "changed"
        assert ds.variables["big"][:].tolist() == [2 ** 40, -1, 3]


# --- files dropped without close ----------------------------------------------------

READ_BACK = textwrap.dedent("""
    import sys, netCDF4
    with netCDF4.Dataset(sys.argv[1]) as ds:
        print(ds.variables["v"][:].tolist(), ds.title, ds.variables["v"].units)
""")


def read_back(path):
    result = subprocess.run([sys.executable, "-c", READ_BACK, str(path)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def write_and_drop(nc, path):
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("t", None)
    v = f.createVariable("v", "i", ("t",))
    v[0:3:1] = [1, 2, 3]
    f.title = "dropped"                       # back into define mode before the drop
    v.units = "s"


def test_dropped_file_is_closed(tmp_path, nc):
    path = tmp_path / "dropped.nc"
    # Files that earlier tests left in reference cycles close now, not
    # inside the count: when the collector runs on its own differs between
    # Python versions.
    gc.collect()
    before = open_fds()
    write_and_drop(nc, path)
    gc.collect()
    # Nothing stays open on the file, and nothing more is open than before
    # (threads of earlier tests may close descriptors of theirs meanwhile).
    assert fds_on(path) == 0
    assert open_fds() <= before
    assert read_back(path) == "[1, 2, 3] dropped s"


def test_unclosed_file_closed_at_exit(tmp_path):
    path = tmp_path / "atexit.nc"
    script = textwrap.dedent("""
        import sys
        import Vextrum_netcdf as nc
        f = nc.NetCDFFile(sys.argv[1], "w")
        f.createDimension("t", None)
        v = f.createVariable("v", "i", ("t",))
        v[0:2:1] = [7, 8]
        f.title = "at exit"
        v.units = "s"
        keep = [f, v]
    """)
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert read_back(path) == "[7, 8] at exit s"


def test_open_drop_cycles_do_not_grow(tmp_path, nc):
    path = tmp_path / "cycle.nc"

    def cycles(n):
        for _ in range(n):
            write_and_drop(nc, path)
            g = nc.NetCDFFile(str(path))
            g.variables["v"][:]
            del g
        gc.collect()

    cycles(20)
    fds = open_fds()
    tracemalloc.start()
    try:
        cycles(20)
        start = tracemalloc.get_traced_memory()[0]
        cycles(600)
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    # Nothing stays open on the file and the total did not grow (earlier
    # tests' threads and clusters may close descriptors of theirs meanwhile).
    assert fds_on(path) == 0
    assert open_fds() <= fds
    assert grown < 256 * 1024
