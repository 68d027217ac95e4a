"""Opening files: mode strings, file names, the module's own namespace, the
file object's attribute lookup and text form, and what happens to files
that are never closed explicitly."""
import contextlib
import ctypes
import errno
import gc
import os
import pathlib
import subprocess
import sys
import textwrap

import netCDF4
import numpy as np
import pytest

from conftest import library_message, ncdump, ncgen

NC_ENOTNC = -51

CLOSED = "netcdf: file has been closed"
READ_ONLY = "netcdf: write access to read-only file"
ILLEGAL_MODE = "illegal mode specification"

SAMPLE_CDL = """netcdf sample {
dimensions:
    t = UNLIMITED ;
    x = 3 ;
    y = 5 ;
variables:
    int v(t, x) ;
        v:units = "m" ;
    double w(y) ;
// global attributes:
    :title = "orig" ;
data:
    v = 1, 2, 3, 4, 5, 6 ;
    w = 0, 1, 2, 3, 4 ;
}
"""


@contextlib.contextmanager
def raises_exact(exc_type, text):
    """Like pytest.raises, but the message must be exactly text."""
    with pytest.raises(exc_type) as info:
        yield info
    assert str(info.value) == text


@pytest.fixture
def sample(tmp_path):
    return ncgen(SAMPLE_CDL, tmp_path / "sample.nc")


def attributes_on_disk(path):
    with netCDF4.Dataset(path) as ds:
        return {name: ds.getncattr(name) for name in ds.ncattrs()}


# ---------------------------------------------------------------- modes

# mode, file is writable, existing content survives the open
ACCEPTED_MODES = [
    ("r", False, True),
    ("rs", False, True),
    ("rss", False, True),
    ("r+", True, True),
    ("r+s", True, True),
    ("rs+", True, True),
    ("r++", True, True),
    ("w", True, False),
    ("ws", True, False),
    ("a", True, True),
    ("as", True, True),
]


@pytest.mark.parametrize("mode,writable,keeps", ACCEPTED_MODES)
def test_accepted_modes_on_existing_file(nc, sample, mode, writable, keeps, capfd):
    f = nc.NetCDFFile(str(sample), mode)
    assert repr(f).startswith("<open netCDF file '%s', mode '%s' at " % (sample, mode))
    if keeps:
        assert f.dimensions == {"t": None, "x": 3, "y": 5}
        assert sorted(f.variables) == ["v", "w"]
        assert f.title == "orig"
    else:
        assert (f.dimensions, f.variables, f.__dict__) == ({}, {}, {})
    if writable:
        f.note = "added"
    else:
        with raises_exact(OSError, READ_ONLY):
            f.note = "added"
        assert "note" not in f.__dict__
    f.close()
    assert capfd.readouterr().err == ""

    expected = {"title": "orig"} if keeps else {}
    if writable:
        expected["note"] = "added"
    assert attributes_on_disk(sample) == expected
    with netCDF4.Dataset(sample) as ds:
        assert sorted(ds.variables) == (["v", "w"] if keeps else [])


@pytest.mark.parametrize("mode", ["w", "ws", "a", "as"])
def test_creating_modes_on_missing_file(nc, tmp_path, mode):
    path = tmp_path / "new.nc"
    f = nc.NetCDFFile(str(path), mode)
    assert path.exists()
    assert (f.dimensions, f.variables, f.__dict__) == ({}, {}, {})
    f.createDimension("x", 2)
    f.createVariable("v", "s", ("x",))
    f.close()
    with netCDF4.Dataset(path) as ds:
        assert len(ds.dimensions["x"]) == 2
        assert ds["v"].dtype == np.int16


@pytest.mark.parametrize("mode", ["", "x", "R", "rw", "r+x", "r+s+", "wx", "w+++", "ax"])
def test_refused_modes(nc, sample, tmp_path, mode, capfd):
    before = sample.read_bytes()
    with raises_exact(OSError, ILLEGAL_MODE):
        nc.NetCDFFile(str(sample), mode)
    missing = tmp_path / "missing.nc"
    with raises_exact(OSError, ILLEGAL_MODE):
        nc.NetCDFFile(str(missing), mode)
    assert capfd.readouterr().err == ""
    assert sample.read_bytes() == before
    assert not missing.exists()


def test_w_replaces_existing_file(nc, sample):
    f = nc.NetCDFFile(str(sample), "w")
    assert (f.dimensions, f.variables, f.__dict__) == ({}, {}, {})
    f.close()
    with netCDF4.Dataset(sample) as ds:
        assert (dict(ds.dimensions), dict(ds.variables), ds.ncattrs()) == ({}, {}, [])


def test_a_on_existing_file_writes_data_in_place(nc, sample):
    f = nc.NetCDFFile(str(sample), "a")
    # Data mode from the start: writing needs no definition first.
    f.variables["v"][2] = np.array([7, 8, 9], dtype=np.int32)
    f.createDimension("z", 4)
    f.close()
    with netCDF4.Dataset(sample) as ds:
        assert ds["v"][:].tolist() == [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
        assert len(ds.dimensions["z"]) == 4
        assert ds.title == "orig"


def test_a_on_non_netcdf_file_reports_and_keeps_it(nc, tmp_path, capfd):
    path = tmp_path / "notes.nc"
    content = b"this is not a netCDF file\n" * 20
    path.write_bytes(content)
    message = library_message(NC_ENOTNC)
    with raises_exact(OSError, message):
        nc.NetCDFFile(str(path), "a")
    assert capfd.readouterr().err == message + "\n"
    assert path.read_bytes() == content
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.nc"]


def test_r_on_missing_file(nc, tmp_path, capfd):
    path = tmp_path / "missing.nc"
    message = "netcdf: " + os.strerror(errno.ENOENT)
    assert message == library_message(errno.ENOENT)
    for mode in ("r", "r+"):
        with raises_exact(OSError, message):
            nc.NetCDFFile(str(path), mode)
        assert capfd.readouterr().err == message + "\n"
    assert not path.exists()


@pytest.mark.parametrize("args", [(), (3,), (b"x.nc", 3), ("x.nc", "r", 3), ("a", "r", "h", "extra")])
def test_argument_errors_name_the_function(nc, tmp_path, monkeypatch, args):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        nc.NetCDFFile(*args)
    assert "NetCDFFile" in str(info.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("convert", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "pathlike"])
def test_file_name_forms(nc, tmp_path, convert):
    path = tmp_path / "named.nc"
    f = nc.NetCDFFile(convert(path), "w")
    f.createDimension("x", 1)
    f.close()
    g = nc.NetCDFFile(convert(path))
    assert g.dimensions == {"x": 1}
    g.close()


def test_path_alone_opens_read_only(nc, sample):
    f = nc.NetCDFFile(str(sample))
    assert repr(f) == "<open netCDF file '%s', mode 'r' at %x>" % (sample, id(f))
    with raises_exact(OSError, READ_ONLY):
        f.title = "changed"
    with raises_exact(OSError, READ_ONLY):
        f.createDimension("z", 1)
    assert f.title == "orig"
    f.close()
    assert attributes_on_disk(sample) == {"title": "orig"}


# ---------------------------------------------------------------- lookup

def test_dictionaries_are_the_same_objects(nc, sample):
    f = nc.NetCDFFile(str(sample))
    assert f.dimensions is f.dimensions
    assert f.variables is f.variables
    assert f.__dict__ is f.__dict__
    assert f.dimensions == {"t": None, "x": 3, "y": 5}
    assert all(type(n) is int for k, n in f.dimensions.items() if k != "t")
    assert f.__dict__ == {"title": "orig"}
    f.close()


def test_dimensions_without_unlimited(nc, tmp_path):
    path = ncgen("netcdf s { dimensions: a = 1 ; b = 2 ; }", tmp_path / "s.nc")
    f = nc.NetCDFFile(str(path))
    assert f.dimensions == {"a": 1, "b": 2}
    f.close()


def test_global_attribute_hides_method_but_not_reserved_names(nc, tmp_path):
    path = ncgen('netcdf s { dimensions: x = 2 ; // global attributes:\n'
                 ':sync = "hidden" ; :dimensions = "fake" ; }', tmp_path / "s.nc")
    f = nc.NetCDFFile(str(path))
    assert f.sync == "hidden"
    assert f.dimensions == {"x": 2}
    assert f.__dict__ == {"sync": "hidden", "dimensions": "fake"}
    assert callable(f.flush)
    f.close()


def test_missing_attribute_raises_attribute_error(nc, sample):
    f = nc.NetCDFFile(str(sample))
    with pytest.raises(AttributeError):
        f.nosuch
    f.close()


@pytest.mark.parametrize("name", ["close", "sync", "flush", "createDimension", "createVariable",
                                  "dimensions", "variables", "__dict__", "title", "nosuch"])
def test_lookup_on_closed_file(nc, sample, name):
    f = nc.NetCDFFile(str(sample))
    f.close()
    with raises_exact(OSError, CLOSED):
        getattr(f, name)
    assert repr(f) == "<closed netCDF file '%s', mode 'r' at %x>" % (sample, id(f))


def test_text_form_cuts_long_name(nc, tmp_path):
    directory = tmp_path
    while len(str(directory)) < 300:
        directory = directory / ("d" * 60)
    directory.mkdir(parents=True)
    name = str(directory / "file.nc")
    assert len(name) > 300
    f = nc.NetCDFFile(name, "w")
    assert repr(f) == "<open netCDF file '%s', mode 'w' at %x>" % (name[:256], id(f))
    f.close()
    assert repr(f) == "<closed netCDF file '%s', mode 'w' at %x>" % (name[:256], id(f))


# ---------------------------------------------------------------- module

def test_module_namespace(nc):
    own = {k for k in vars(nc) if not (k.startswith("__") and k.endswith("__"))}
    assert own == {"NetCDFFile", "ClosedFileError", "_C_API", "_direct_path_info"}
    assert nc.__doc__ is None
    assert nc.NetCDFFile.__doc__ == "NetCDFFile(filename, mode, history_line)\n\nopens a netCDF file"


def test_c_api_capsule(nc):
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    is_valid = ctypes.pythonapi.PyCapsule_IsValid
    is_valid.restype = ctypes.c_int
    is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    assert type(nc._C_API).__name__ == "PyCapsule"
    assert get_name(nc._C_API) == b"Vextrum_netcdf._C_API"
    assert is_valid(nc._C_API, b"Vextrum_netcdf._C_API") == 1


def test_file_type(nc, tmp_path):
    f = nc.NetCDFFile(str(tmp_path / "t.nc"), "w")
    assert type(f).__name__ == "NetCDFFile"
    with pytest.raises(TypeError):
        class Sub(type(f)):
            pass
    f.close()


# ---------------------------------------------------------------- lifetime

def test_unclosed_file_survives_interpreter_exit(tmp_path):
    path = tmp_path / "left_open.nc"
    script = textwrap.dedent("""
        import sys
        import numpy as np
        import Vextrum_netcdf as nc
        f = nc.NetCDFFile(sys.argv[1], "w")
        f.createDimension("t", None)
        f.createDimension("x", 2)
        v = f.createVariable("v", "i", ("t", "x"))
        v[0:3, :] = np.arange(6, dtype=np.int32).reshape(3, 2)  # a tuple subscript may add records
        f.title = "kept"
    """)
    subprocess.run([sys.executable, "-c", script, str(path)], check=True, timeout=120)
    with netCDF4.Dataset(path) as ds:
        assert ds.title == "kept"
        assert ds.dimensions["t"].isunlimited()
        assert ds["v"][:].tolist() == [[0, 1], [2, 3], [4, 5]]


def test_dropped_unclosed_file_keeps_its_data(nc, tmp_path):
    path = tmp_path / "dropped.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("t", None)
    v = f.createVariable("v", "d", ("t",))
    v[0:4:1] = np.array([0.5, 1.5, 2.5, 3.5])  # an extended slice may add records
    f.title = "dropped"
    del f, v
    gc.collect()
    with netCDF4.Dataset(path) as ds:
        assert ds.title == "dropped"
        assert ds["v"][:].tolist() == [0.5, 1.5, 2.5, 3.5]


def test_dropped_file_without_variables_is_closed(nc, tmp_path):
    path = tmp_path / "plain.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 3)
    f.title = "plain"
    del f
    gc.collect()
    assert "x = 3 ;" in ncdump(path, "-h")
    assert attributes_on_disk(path) == {"title": "plain"}


# ---------------------------------------------------------------- with

def test_context_manager_closes(nc, tmp_path):
    path = tmp_path / "with.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        assert repr(f).startswith("<open ")
        f.createDimension("x", 2)
    assert repr(f).startswith("<closed ")
    with raises_exact(OSError, CLOSED):
        f.dimensions
    with netCDF4.Dataset(path) as ds:
        assert len(ds.dimensions["x"]) == 2


def test_context_manager_closes_on_exception(nc, tmp_path):
    path = tmp_path / "with.nc"
    with pytest.raises(ZeroDivisionError):
        with nc.NetCDFFile(str(path), "w") as f:
            f.title = "before"
            1 / 0
    assert repr(f).startswith("<closed ")
    assert attributes_on_disk(path) == {"title": "before"}
