"""Operations on an open file: defining dimensions and variables, global
attributes, sync and flush, the history line, and closing."""
import contextlib
import ctypes
import ctypes.util
import warnings

import netCDF4
import numpy as np
import pytest

from conftest import library_message, ncdump, ncgen, strerror

NC_EDIMSIZE = -63

NC_ENAMEINUSE = -42
NC_EBADTYPE = -45

CLOSED = "netcdf: file has been closed"
READ_ONLY = "netcdf: write access to read-only file"

_lib = ctypes.CDLL(ctypes.util.find_library("netcdf"))
_lib.nc_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
_lib.nc_inq_attlen.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t)]
_lib.nc_get_att_text.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
_lib.nc_close.argtypes = [ctypes.c_int]


def raw_global_text(path, name):
    """All bytes of a global text attribute as the library stores them."""
    ncid = ctypes.c_int()
    assert _lib.nc_open(str(path).encode(), 0, ctypes.byref(ncid)) == 0
    try:
        length = ctypes.c_size_t()
        assert _lib.nc_inq_attlen(ncid.value, -1, name.encode(), ctypes.byref(length)) == 0
        buf = ctypes.create_string_buffer(length.value + 1)
        assert _lib.nc_get_att_text(ncid.value, -1, name.encode(), buf) == 0
        return buf.raw[:length.value]
    finally:
        _lib.nc_close(ncid.value)


@contextlib.contextmanager
def raises_exact(exc_type, text):
    with pytest.raises(exc_type) as info:
        yield info
    assert str(info.value) == text


@pytest.fixture
def new(nc, tmp_path):
    """A new file in define mode with 't' unlimited and 'x' of length 3."""
    path = tmp_path / "new.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("t", None)
    f.createDimension("x", 3)
    yield f, path
    if "<open" in repr(f):
        f.close()


def dims_on_disk(path):
    with netCDF4.Dataset(path) as ds:
        return {name: (None if d.isunlimited() else len(d)) for name, d in ds.dimensions.items()}


def vars_on_disk(path):
    with netCDF4.Dataset(path) as ds:
        return {name: (v.dtype, v.dimensions) for name, v in ds.variables.items()}


# ---------------------------------------------------------------- dimensions

@pytest.mark.parametrize("size", [None, 0])
def test_unlimited_dimension(nc, tmp_path, size, capfd):
    path = tmp_path / "u.nc"
    f = nc.NetCDFFile(str(path), "w")
    assert f.createDimension("rec", size) is None
    assert f.dimensions == {"rec": None}
    for second in (None, 0):
        with raises_exact(OSError, "netcdf: there is already an unlimited dimension"):
            f.createDimension("rec2", second)
    assert capfd.readouterr().err == ""
    assert f.dimensions == {"rec": None}
    f.close()
    assert dims_on_disk(path) == {"rec": None}


@pytest.mark.parametrize("size,expected", [
    (np.int16(4), 4), (np.int64(7), 7), (np.uint8(2), 2), (True, 1), (5, 5), (2**20, 2**20)])
def test_integer_like_sizes(nc, tmp_path, size, expected):
    path = tmp_path / "s.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("d", size)
    assert f.dimensions == {"d": expected}
    assert type(f.dimensions["d"]) is int
    f.close()
    assert dims_on_disk(path) == {"d": expected}


# name, size, exception, message (None: nothing is written to the error stream)
DIMENSION_FAILURES = [
    ("y", 2.0, TypeError, "size must be None or integer"),
    ("y", "3", TypeError, "size must be None or integer"),
    ("y", [3], TypeError, "size must be None or integer"),
    ("y", -1, OSError, strerror(NC_EDIMSIZE)),  # outside the version-2 table
    ("x", 4, OSError, "String match to name in use"),
    ("t", 4, OSError, "String match to name in use"),
    ("a/b", 4, OSError, "Attribute or variable name contains illegal characters"),
]


@pytest.mark.parametrize("name,size,exc,message", DIMENSION_FAILURES)
def test_dimension_failures(new, name, size, exc, message, capfd):
    f, path = new
    with raises_exact(exc, message):
        f.createDimension(name, size)
    assert capfd.readouterr().err == ""
    assert f.dimensions == {"t": None, "x": 3}
    # The file is still usable after the refusal.
    f.createDimension("z", 2)
    f.close()
    assert dims_on_disk(path) == {"t": None, "x": 3, "z": 2}


# ---------------------------------------------------------------- variables

# typecode given, typecode read back, dtype on disk
TYPECODES = [
    ("c", "c", np.dtype("S1")),
    ("b", "1", np.dtype(np.int8)),
    ("1", "1", np.dtype(np.int8)),
    ("s", "s", np.dtype(np.int16)),
    ("i", "i", np.dtype(np.int32)),
    ("l", "i", np.dtype(np.int32)),
    ("f", "f", np.dtype(np.float32)),
    ("d", "d", np.dtype(np.float64)),
]


@pytest.mark.parametrize("given,reads,dtype", TYPECODES)
def test_variable_typecodes(new, given, reads, dtype):
    f, path = new
    v = f.createVariable("v", given, ("t", "x"))
    assert f.variables == {"v": v}
    assert v.typecode() == reads
    assert v.dimensions == ("t", "x")
    f.close()
    assert vars_on_disk(path) == {"v": (dtype, ("t", "x"))}
    with netCDF4.Dataset(path) as ds:
        assert ds["v"].dtype == dtype


def test_ncdump_type_names_for_l_and_b(new):
    f, path = new
    f.createVariable("wide", "l", ("x",))
    f.createVariable("small", "b", ("x",))
    f.close()
    header = ncdump(path, "-h")
    assert "int wide(x) ;" in header
    assert "byte small(x) ;" in header


def test_scalar_variable(new):
    f, path = new
    v = f.createVariable("s", "d", ())
    assert v.shape == ()
    assert v.dimensions == ()
    f.close()
    assert vars_on_disk(path) == {"s": (np.dtype(np.float64), ())}


def test_unlimited_first_is_accepted(new):
    f, path = new
    v = f.createVariable("ok", "f", ("t", "x"))
    assert v.shape == (0, 3)
    f.close()
    assert vars_on_disk(path)["ok"][1] == ("t", "x")


@pytest.mark.parametrize("fmt, allowed", [("NETCDF3_CLASSIC", False), ("NETCDF3_64BIT_OFFSET", False),
                                        ("NETCDF3_64BIT_DATA", False), ("NETCDF4_CLASSIC", True)])
def test_unlimited_elsewhere_than_first_in_netcdf4_files_only(nc, tmp_path, fmt, allowed):
    # The netCDF-4 classic model takes the record dimension in any place, as
    # netCDF4-python writes it; writes along it grow it there too.
    path = tmp_path / "later.nc"
    with nc.NetCDFFile(str(path), "w", format=fmt) as f:
        f.createDimension("x", 2)
        f.createDimension("t", None)
        if not allowed:
            with raises_exact(OSError, "netcdf: unlimited dimension must be first"):
                f.createVariable("v", "d", ("x", "t"))
            return
        v = f.createVariable("v", "d", ("x", "t"))
        assert v.shape == (2, 0)
        v[:, 0:3:1] = np.arange(6.0).reshape(2, 3)
        v[1, 4] = 9.0
        assert v.shape == (2, 5) and v[1].tolist()[:3] == [3.0, 4.0, 5.0]
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.variables["v"].dimensions == ("x", "t") and ds.dimensions["t"].isunlimited()
        ds.set_auto_mask(False)
        assert ds.variables["v"][:, :3].tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
        assert ds.variables["v"][1, 4] == 9.0 and ds.variables["v"].shape == (2, 5)


NC_EVARSIZE = -62


def test_refused_end_of_definitions_is_raised_by_the_call_that_asks(nc, tmp_path):
    # A 3 GiB variable that is not the last one does not fit a classic file:
    # the library refuses to leave define mode. Every call that needs data
    # mode raises that reason at once, and the file stays in define mode.
    path = tmp_path / "big.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 3 * 2 ** 27)
    f.createDimension("y", 2)
    f.createVariable("a", "d", ("x",))
    b = f.createVariable("b", "d", ("y",))
    for attempt in [f.sync, lambda: b[0], lambda: b.__setitem__(slice(None), [1.0, 2.0]), b.getValue, f.flush]:
        with raises_exact(OSError, library_message(NC_EVARSIZE)):
            attempt()
    f.createDimension("z", 4)  # still in define mode: definitions go on
    f.createVariable("c", "i", ("z",))
    f.comment = "still defining"
    with raises_exact(OSError, library_message(NC_EVARSIZE)):
        f.close()


def test_fill_value_of_another_type_is_refused_where_data_mode_is_asked(nc, tmp_path):
    path = tmp_path / "fill.nc"
    with nc.NetCDFFile(str(path), "w", format="NETCDF3_64BIT_DATA") as f:
        f.createDimension("x", 3)
        v = f.createVariable("v", "i", ("x",))
        v._FillValue = np.float64(1.5)  # CDF-5 attributes keep their type
        for attempt in [lambda: v.__setitem__(slice(None), [1, 2, 3]), lambda: v[:], f.sync]:
            with raises_exact(OSError, library_message(NC_EBADTYPE)):
                attempt()
        del v._FillValue  # the file is still in define mode, and usable
        v[:] = [1, 2, 3]
        assert v[:].tolist() == [1, 2, 3]
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.variables["v"][:].tolist() == [1, 2, 3] and "_FillValue" not in ds.variables["v"].ncattrs()


# name, typecode, dimensions, exception, message, written to the error stream
VARIABLE_FAILURES = [
    ("v", "i", ("x", "t"), OSError, "netcdf: unlimited dimension must be first", False),
    ("v", "i", ("nosuch",), OSError, "Invalid dimension id or name", False),
    ("v", "i", ("x", "nosuch"), OSError, "Invalid dimension id or name", False),
    ("v", "F", ("x",), OSError, library_message(NC_EBADTYPE), True),
    ("v", "i", ("x", 3), TypeError, "dimension name must be a string", False),
    ("v", "i", (b"x",), TypeError, "dimension name must be a string", False),
    ("old", "i", ("x",), OSError, library_message(NC_ENAMEINUSE), True),
]


@pytest.mark.parametrize("name,typecode,dims,exc,message,to_stderr", VARIABLE_FAILURES)
def test_variable_failures(new, name, typecode, dims, exc, message, to_stderr, capfd):
    f, path = new
    old = f.createVariable("old", "d", ("x",))
    capfd.readouterr()
    with raises_exact(exc, message):
        f.createVariable(name, typecode, dims)
    assert capfd.readouterr().err == (message + "\n" if to_stderr else "")
    assert f.variables == {"old": old}
    f.close()
    assert vars_on_disk(path) == {"old": (np.dtype(np.float64), ("x",))}


def test_dimensions_must_be_a_tuple(new):
    f, path = new
    with pytest.raises(TypeError):
        f.createVariable("v", "i", ["x"])
    assert f.variables == {}


# ---------------------------------------------------------------- modes and sync

def test_define_data_define_again(nc, tmp_path):
    path = tmp_path / "switch.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 3)
    a = f.createVariable("a", "i", ("x",))
    f.sync()
    # After sync the header is on disk while the file is still open.
    assert "int a(x) ;" in ncdump(path, "-h")
    a[:] = np.array([1, 2, 3], dtype=np.int32)
    assert a[:].tolist() == [1, 2, 3]
    f.createDimension("y", 2)
    b = f.createVariable("b", "d", ("y",))
    f.title = "again"
    b[:] = np.array([0.5, 1.5])
    assert a[:].tolist() == [1, 2, 3]
    f.flush()
    f.createVariable("c", "s", ())
    f.close()
    with netCDF4.Dataset(path) as ds:
        assert ds["a"][:].tolist() == [1, 2, 3]
        assert ds["b"][:].tolist() == [0.5, 1.5]
        assert ds["c"].shape == ()
        assert ds.title == "again"


def test_sync_and_flush_on_read_only_file(nc, tmp_path):
    path = ncgen("netcdf s { dimensions: x = 2 ; variables: int v(x) ; data: v = 4, 5 ; }",
                 tmp_path / "s.nc")
    f = nc.NetCDFFile(str(path))
    assert f.sync() is None
    assert f.flush() is None
    assert f.variables["v"][:].tolist() == [4, 5]
    f.close()


def test_method_docstrings(nc, tmp_path):
    f = nc.NetCDFFile(str(tmp_path / "d.nc"), "w")
    assert f.flush.__doc__ == "ensures that all modified data is written to the file"
    # The interpreter presents an empty method docstring as None.
    for name in ("close", "createDimension", "createVariable", "sync"):
        assert getattr(f, name).__doc__ in ("", None)
    f.close()


@pytest.mark.parametrize("method,args", [("sync", (1,)), ("flush", (1,)), ("close", (1,)),
                                         ("createDimension", ("x",)), ("createVariable", ("v", "ii", ()))])
def test_method_argument_errors(new, method, args):
    f, _ = new
    with pytest.raises(TypeError):
        getattr(f, method)(*args)


def test_close_in_define_mode(nc, sample_in_data_mode):
    f, path = sample_in_data_mode
    f.note = "defined last"  # back into define mode
    f.close()
    with netCDF4.Dataset(path) as ds:
        assert ds.note == "defined last"
        assert ds["v"][:].tolist() == [1, 2]


@pytest.fixture
def sample_in_data_mode(nc, tmp_path):
    path = ncgen('netcdf s { dimensions: x = 2 ; variables: int v(x) ; '
                 '// global attributes:\n:title = "orig" ; :keep = 1 ; data: v = 1, 2 ; }',
                 tmp_path / "s.nc")
    return nc.NetCDFFile(str(path), "a"), path


# ---------------------------------------------------------------- history

def test_history_first_and_second_line(nc, tmp_path):
    path = tmp_path / "h.nc"
    f = nc.NetCDFFile(str(path), "w", "abc")
    assert f.history == "abc" + "\0" * 500
    f.close("de")
    assert raw_global_text(path, "history") == b"abc\nde" + b"\0" * 497


@pytest.mark.parametrize("line", ["de", "x" * 499, "x" * 500])
def test_history_growth_after_reopening(nc, tmp_path, line):
    path = tmp_path / "h.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.close("abc")
    assert raw_global_text(path, "history") == b"abc" + b"\0" * 500
    # Reopening reads the history only up to its first zero byte, so the
    # next line always grows the attribute.
    g = nc.NetCDFFile(str(path), "a")
    assert g.history == "abc"
    g.close(line)
    text = b"abc\n" + line.encode()
    assert raw_global_text(path, "history") == text + b"\0" * 500


def test_history_growth_within_one_open(nc, tmp_path):
    # Lines added to the same object keep the length while they fit.
    path = tmp_path / "h.nc"
    for second, length in (("x" * 499, 503), ("x" * 500, 1004)):
        f = nc.NetCDFFile(str(path), "w", "abc")
        f.close(second)
        raw = raw_global_text(path, "history")
        text = ("abc\n" + second).encode()
        assert raw == text + b"\0" * (length - len(text))


def test_history_from_open_and_close(nc, tmp_path):
    path = tmp_path / "h.nc"
    nc.NetCDFFile(str(path), "w", "created").close("closed")
    assert raw_global_text(path, "history").rstrip(b"\0") == b"created\nclosed"
    f = nc.NetCDFFile(str(path), "r+", "reopened")
    assert f.history == "created\nclosed\nreopened" + "\0" * 500
    f.close()
    assert len(raw_global_text(path, "history")) == len("created\nclosed\nreopened") + 500


def test_empty_first_history_line(nc, tmp_path):
    path = tmp_path / "h.nc"
    f = nc.NetCDFFile(str(path), "w", "")
    assert f.history == ""
    f.close()
    assert raw_global_text(path, "history") == b""
    assert ':history = "" ;' in ncdump(path, "-h")


def test_history_on_read_only_file_still_closes(nc, tmp_path):
    path = ncgen('netcdf s { // global attributes:\n:history = "old" ; }', tmp_path / "s.nc")
    before = path.read_bytes()
    f = nc.NetCDFFile(str(path))
    # Whether the refused line is reported as an error or only as a warning
    # is the module's choice; the file must be closed either way.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            f.close("line")
        except OSError as e:
            assert str(e) == READ_ONLY
    assert repr(f).startswith("<closed ")
    assert path.read_bytes() == before


# ---------------------------------------------------------------- attributes

@pytest.mark.parametrize("name", ["dimensions", "variables", "__dict__"])
def test_reserved_names_on_writable_file(new, name):
    f, path = new
    before = getattr(f, name)
    with raises_exact(TypeError, "object has read-only attributes"):
        setattr(f, name, {})
    assert getattr(f, name) is before
    f.close()
    with netCDF4.Dataset(path) as ds:
        assert ds.ncattrs() == []


@pytest.mark.parametrize("name", ["dimensions", "variables", "__dict__", "title"])
def test_assignment_on_read_only_file(nc, sample_in_data_mode, name):
    f, path = sample_in_data_mode
    f.close()
    g = nc.NetCDFFile(str(path), "r")
    with raises_exact(OSError, READ_ONLY):
        setattr(g, name, "x")
    assert g.title == "orig"
    g.close()


def test_read_only_refuses_definitions(nc, sample_in_data_mode):
    f, path = sample_in_data_mode
    f.close()
    g = nc.NetCDFFile(str(path), "rs")
    with raises_exact(OSError, READ_ONLY):
        g.createDimension("y", 1)
    with raises_exact(OSError, READ_ONLY):
        g.createVariable("w", "i", ("x",))
    assert (g.dimensions, sorted(g.variables)) == ({"x": 2}, ["v"])
    g.close()


def test_delete_global_attribute(sample_in_data_mode):
    f, path = sample_in_data_mode
    del f.title
    assert "title" not in f.__dict__
    with pytest.raises(AttributeError):
        f.title
    with pytest.raises(AttributeError):
        del f.nosuch
    f.close()
    header = ncdump(path, "-h")
    assert "title" not in header
    assert ":keep = 1 ;" in header


# ---------------------------------------------------------------- closed files

def test_operations_on_closed_file(nc, new):
    f, path = new
    v = f.createVariable("v", "i", ("x",))
    methods = [f.sync, f.flush, f.close]
    create_dimension, create_variable = f.createDimension, f.createVariable
    f.close()
    for method in methods:
        with raises_exact(OSError, CLOSED):
            method()
    with raises_exact(OSError, CLOSED):
        create_dimension("y", 1)
    with raises_exact(OSError, CLOSED):
        create_variable("w", "i", ())
    with raises_exact(OSError, CLOSED):
        f.title = "late"
    with raises_exact(OSError, CLOSED):
        f.createDimension
    with raises_exact(OSError, CLOSED):
        v.getValue()
    assert repr(f).startswith("<closed netCDF file ")
    assert dims_on_disk(path) == {"t": None, "x": 3}
    assert list(vars_on_disk(path)) == ["v"]
