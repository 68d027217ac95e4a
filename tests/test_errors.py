"""Errors a caller can catch by type: system errors of an open as Python's own
OSError subclasses, the closed-file error, the library's text for codes the
version-2 table lacks; and the module's version and environment settings."""
import ctypes
import ctypes.util
import errno
import importlib.metadata
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import warnings

import netCDF4
import numpy as np
import pytest

from conftest import library_message, strerror

NC_EDIMSIZE = -63
NC_ENOFILTER = -136
ROOT = pathlib.Path(__file__).resolve().parents[1]


def python_open_error(path, mode):
    """The OSError subclass Python's own open raises for the path."""
    try:
        with open(path, mode):
            pass
    except OSError as error:
        return type(error), error.errno
    raise AssertionError(f"open({path!r}, {mode!r}) succeeded")


# How the path is made from tmp_path, the mode, the errno expected.
SYSTEM_ERRORS = [
    ("missing.nc", "r", errno.ENOENT),
    ("missing.nc", "r+", errno.ENOENT),
    ("no_such_folder/new.nc", "w", errno.ENOENT),
    ("no_such_folder/new.nc", "a", errno.ENOENT),
    ("", "w", errno.EISDIR),
    ("", "r", errno.EISDIR),
    ("plain_file/below.nc", "w", errno.ENOTDIR),
    ("plain_file/below.nc", "r", errno.ENOTDIR),
]


@pytest.mark.parametrize("relative,mode,number", SYSTEM_ERRORS)
def test_open_raises_the_system_errors_class(nc, tmp_path, relative, mode, number, capfd):
    (tmp_path / "plain_file").write_bytes(b"not a folder")
    path = tmp_path / relative
    expected_type, python_errno = python_open_error(path, "w" if mode in ("w", "a") else "r")
    assert python_errno == number
    with pytest.raises(OSError) as info:
        nc.NetCDFFile(path, mode)
    error = info.value
    assert isinstance(error, expected_type) and type(error) is not expected_type
    assert type(error).__name__ == expected_type.__name__
    assert (error.errno, error.strerror, error.filename) == (number, os.strerror(number), str(path))
    # The text stays the module's, also on the error stream.
    assert str(error) == library_message(number)
    assert repr(error) == f"{expected_type.__name__}({library_message(number)!r})"
    assert capfd.readouterr().err == library_message(number) + "\n"


def test_open_without_permission(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir()
    (folder / "f.nc").write_bytes(b"CDF\x01" + bytes(28))
    os.chmod(folder / "f.nc", 0)
    os.chmod(folder, 0o555)
    os.chmod(tmp_path, 0o755)
    script = textwrap.dedent("""
        import json, sys
        import Vextrum_netcdf as nc
        out = []
        for name, mode in [("f.nc", "r"), ("new.nc", "w")]:
            path = sys.argv[1] + "/" + name
            try:
                nc.NetCDFFile(path, mode)
            except OSError as e:
                out.append([isinstance(e, PermissionError), e.errno, e.filename == path, str(e)])
        print(json.dumps(out))
    """)
    # Root may open anything: the child then runs without the capabilities
    # that pass over file permissions.
    command = [sys.executable, "-c", script, str(folder)]
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if not setpriv:
            pytest.skip("running as root, and no setpriv to drop the permission override")
        command = [setpriv, "--bounding-set", "-dac_override,-dac_read_search"] + command
    try:
        proc = subprocess.run(command, capture_output=True, text=True, timeout=60)
    finally:
        os.chmod(folder, 0o755)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [[True, errno.EACCES, True, library_message(errno.EACCES)]] * 2


def test_closed_file_error_is_exported_and_caught_by_type(nc, tmp_path):
    assert issubclass(nc.ClosedFileError, OSError) and nc.ClosedFileError is not OSError
    assert nc.ClosedFileError.__module__ == "Vextrum_netcdf"
    f = nc.NetCDFFile(tmp_path / "c.nc", "w")
    f.createDimension("x", 2)
    v = f.createVariable("v", "i", ("x",))
    f.close()
    uses = [lambda: f.dimensions, lambda: f.sync(), lambda: f.close(), lambda: v[0], lambda: v.__setitem__(0, 1),
            lambda: v.shape, lambda: setattr(v, "units", "m"), lambda: f.createDimension("y", 1)]
    for use in uses:
        with pytest.raises(nc.ClosedFileError) as info:
            use()
        assert str(info.value) == "netcdf: file has been closed" and info.value.errno is None
    # Other failures are not of that class.
    with pytest.raises(OSError) as info:
        nc.NetCDFFile(tmp_path / "c.nc").createDimension("y", 1)
    assert not isinstance(info.value, nc.ClosedFileError)


def test_codes_outside_the_version_2_table_get_the_library_text(nc, tmp_path):
    f = nc.NetCDFFile(tmp_path / "big.nc", "w")
    for size in (2 ** 31 + 10, -1):
        with pytest.raises(OSError) as info:
            f.createDimension("x", size)
        assert str(info.value) == strerror(NC_EDIMSIZE) != "Unknown error"
    f.close()


# netCDF status codes (netcdf.h).
NC_EPERM, NC_ENAMEINUSE, NC_EINVAL, NC_EBADDIM, NC_EUNLIMPOS = -37, -42, -36, -46, -47
NC_ENOTNC, NC_EUNLIMIT, NC_EBADNAME = -51, -54, -59
_lib = ctypes.CDLL(ctypes.util.find_library("netcdf"))


def c_status(path, call):
    """The status the C library gives for `call(ncid)` on the file at path,
    opened read-only."""
    ncid = ctypes.c_int()
    assert _lib.nc_open(str(path).encode(), 0, ctypes.byref(ncid)) == 0
    try:
        return call(ncid)
    finally:
        _lib.nc_close(ncid)


def c_new_status(path, call):
    """The same for a new classic file with dimension 'x'."""
    ncid, dimid = ctypes.c_int(), ctypes.c_int()
    assert _lib.nc_create(str(path).encode(), 0, ctypes.byref(ncid)) == 0
    try:
        assert _lib.nc_def_dim(ncid, b"x", 2, ctypes.byref(dimid)) == 0
        return call(ncid)
    finally:
        _lib.nc_close(ncid)


def peer_message(action):
    """The message netCDF4-python raises for the same action, without its
    "(variable ..., group ...)" suffix."""
    try:
        action()
    except Exception as error:  # RuntimeError or AttributeError, as the peer raises them
        return str(error).split(": (variable")[0]
    raise AssertionError("the peer accepted it")


# What fails in the module (given the open file 'f' of 'new' and the paths),
# the status it carries, and the same action in netCDF4-python or in the C
# library (None where neither is a like-for-like oracle). 'f' has the
# unlimited dimension 't', 'x' of length 2 and a variable 'v' on 't'.
STATUS_TABLE = [
    ("second unlimited dimension", lambda f, p: f.createDimension("u", None), NC_EUNLIMIT,
     ("peer", lambda d, p: d.createDimension("u", None))),
    ("record dimension not first", lambda f, p: f.createVariable("w", "d", ("x", "t")), NC_EUNLIMPOS,
     ("peer", lambda d, p: d.createVariable("w", "f8", ("x", "t")))),
    ("dimension name in use", lambda f, p: f.createDimension("x", 3), NC_ENAMEINUSE,
     ("peer", lambda d, p: d.createDimension("x", 3))),
    ("variable name in use", lambda f, p: f.createVariable("v", "d", ("t",)), NC_ENAMEINUSE,
     ("peer", lambda d, p: d.createVariable("v", "f8", ("t",)))),
    ("illegal dimension name", lambda f, p: f.createDimension("a/b", 3), NC_EBADNAME,
     ("peer", lambda d, p: d.createDimension("a/b", 3))),
    ("illegal attribute name", lambda f, p: setattr(f, "a/b", 1), NC_EBADNAME,
     ("peer", lambda d, p: d.setncattr("a/b", 1))),
    ("dimension too long for the format", lambda f, p: f.createDimension("big", 2 ** 31 + 10), NC_EDIMSIZE,
     ("peer", lambda d, p: d.createDimension("big", 2 ** 31 + 10))),
    ("illegal variable name", lambda f, p: f.createVariable("a/b", "d", ("x",)), NC_EBADNAME,
     ("C", lambda p: c_new_status(p.with_name("oracle.nc"), lambda ncid: _lib.nc_def_var(ncid, b"a/b", 6, 0, None,
                                                                   ctypes.byref(ctypes.c_int()))))),
    ("undefined dimension", lambda f, p: f.createVariable("q", "d", ("nowhere",)), NC_EBADDIM,
     ("C", lambda p: c_new_status(p.with_name("oracle.nc"), lambda ncid: _lib.nc_inq_dimid(ncid, b"nowhere",
                                                                     ctypes.byref(ctypes.c_int()))))),
    ("write to a file opened read-only", lambda f, p: NetCDF_read_only(p).createDimension("y", 1), NC_EPERM,
     ("C", lambda p: c_status(p, _lib.nc_redef))),
    ("not a netCDF file", lambda f, p: NetCDF_open(p.with_name("text.nc")), NC_ENOTNC,
     ("peer-open", lambda d, p: netCDF4.Dataset(p.with_name("text.nc")))),
    ("missing file", lambda f, p: NetCDF_open(p.with_name("missing.nc")), errno.ENOENT,
     ("peer-open", lambda d, p: netCDF4.Dataset(p.with_name("missing.nc")))),
    # The module's own choice: a dtype without a netCDF type is NC_EINVAL
    # (the library's netCDF4-python path says NC_EBADTYPE).
    ("attribute of a dtype without a classic type", lambda f, p: setattr(f, "u", np.uint16(3)), NC_EINVAL, None),
]


def NetCDF_open(path):
    import Vextrum_netcdf
    return Vextrum_netcdf.NetCDFFile(path)


def NetCDF_read_only(path):
    import Vextrum_netcdf
    return Vextrum_netcdf.NetCDFFile(path, "r")


@pytest.mark.parametrize("action,status,oracle", [row[1:] for row in STATUS_TABLE],
                         ids=[row[0] for row in STATUS_TABLE])
def test_library_failures_carry_their_status(nc, tmp_path, action, status, oracle, capfd):
    path = tmp_path / "new.nc"
    (tmp_path / "text.nc").write_text("not a netCDF file\n")
    with nc.NetCDFFile(path, "w") as f:
        f.createDimension("t", None)
        f.createDimension("x", 2)
        f.createVariable("v", "d", ("t",))
        f.sync()
        capfd.readouterr()
        with pytest.raises(OSError) as info:
            action(f, path)
    error = info.value
    assert (error.status, error.strerror) == (status, strerror(status))
    if status > 0:
        # A system error: the module's subclass of Python's class for it.
        assert type(error).__name__ == "FileNotFoundError" and isinstance(error, FileNotFoundError)
        assert error.errno == status
    else:
        # The class is OSError itself, as always; errno stays the system's.
        assert type(error) is OSError and error.errno is None
    # str() stays the module's one message, not OSError's "[Errno ...]" form.
    assert error.args == (str(error),) and "Errno" not in str(error)
    if oracle is None:
        return
    kind, check = oracle
    if kind == "C":
        assert check(path) == status
        return
    peer_path = tmp_path / "peer.nc"
    with netCDF4.Dataset(peer_path, "w", format="NETCDF3_CLASSIC") as d:
        d.createDimension("t", None)
        d.createDimension("x", 2)
        d.createVariable("v", "f8", ("t",))
        if kind == "peer":
            assert peer_message(lambda: check(d, peer_path)) == strerror(status)
            return
    with pytest.raises(OSError) as peer_info:
        check(None, peer_path)
    # netCDF4-python gives a failed open the status as errno.
    assert (peer_info.value.errno, peer_info.value.strerror) == (error.status, error.strerror)


def test_errors_without_a_status_have_none(nc, tmp_path):
    """Failures without a library status keep their classes, without status."""
    f = nc.NetCDFFile(tmp_path / "c.nc", "w")
    f.close()
    with pytest.raises(nc.ClosedFileError) as closed:
        f.sync()
    with pytest.raises(OSError) as mode:
        nc.NetCDFFile(tmp_path / "c.nc", "x")
    assert type(mode.value) is OSError and str(mode.value) == "illegal mode specification"
    for error in (closed.value, mode.value):
        assert not hasattr(error, "status") and error.errno is None and error.strerror is None


# Every way a reserved name is refused: (object, action) on a file with 'v'.
RESERVED = [
    ("file", "assign", lambda f: setattr(f, "dimensions", 1), "dimensions"),
    ("file", "delete", lambda f: delattr(f, "variables"), "variables"),
    ("file", "rename", lambda f: f.renameAttribute("title", "dimensions"), "dimensions"),
    ("variable", "assign", lambda f: setattr(f.variables["v"], "shape", (1,)), "shape"),
    ("variable", "delete", lambda f: delattr(f.variables["v"], "dimensions"), "dimensions"),
    ("variable", "rename", lambda f: f.variables["v"].renameAttribute("units", "shape"), "shape"),
]


@pytest.mark.parametrize("owner,how,action,name", RESERVED, ids=[f"{r[0]}-{r[1]}" for r in RESERVED])
def test_reserved_names_are_refused_with_the_name(nc, tmp_path, owner, how, action, name):
    with nc.NetCDFFile(tmp_path / "r.nc", "w") as f:
        f.createDimension("x", 2)
        f.title = "t"
        f.createVariable("v", "d", ("x",)).units = "m"
        with pytest.raises(TypeError) as info:
            action(f)
        error = info.value
        assert type(error) is TypeError and error.reserved_name == name
        assert str(error) == "object has read-only attributes"
        assert f.title == "t" and f.variables["v"].units == "m"


def test_zstd_data_without_the_filter_plugin(tmp_path):
    path = tmp_path / "zstd.nc"
    if not netCDF4.__has_zstandard_support__:
        pytest.skip("netCDF4-python here writes no zstd")
    with netCDF4.Dataset(path, "w", format="NETCDF4_CLASSIC") as ds:
        ds.createDimension("x", 50)
        ds.createVariable("a", "f4", ("x",), compression="zstd")[:] = np.arange(50)
    # Without the plugin folder the library has no zstd filter.
    env = {k: v for k, v in os.environ.items() if k != "HDF5_PLUGIN_PATH"}
    script = textwrap.dedent("""
        import sys
        import Vextrum_netcdf as nc
        f = nc.NetCDFFile(sys.argv[1])
        try:
            f.variables["a"][:]
        except OSError as e:
            print(str(e))
    """)
    proc = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=60,
                          env=env)
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout.strip()
    assert text.endswith(strerror(NC_ENOFILTER)) and "Unknown" not in text


def test_version_is_the_projects(nc):
    project = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    assert nc.__version__ == project == importlib.metadata.version("Vextrum_netcdf")


# variable, a value it does not understand, the accepted values it names
UNKNOWN_SETTINGS = [
    ("VEXTRUM_NETCDF_DIRECT", "no", '"0"'),
    ("VEXTRUM_NETCDF_DIRECT", "false", '"1"'),
    ("VEXTRUM_NETCDF_THREADS", "abc", "1 to 64"),
    ("VEXTRUM_NETCDF_THREADS", "0", "1 to 64"),
    ("VEXTRUM_NETCDF_THREADS", "65", "1 to 64"),
    ("VEXTRUM_NETCDF_SIMD", "sse9", '"portable", "ssse3" or "avx2"'),
]


@pytest.fixture
def sample(nc, tmp_path):
    path = tmp_path / "s.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("x", 4)
        ds.createVariable("v", "i4", ("x",))[:] = [1, 2, 3, 4]
    return path


@pytest.mark.parametrize("variable,value,accepted", UNKNOWN_SETTINGS)
def test_unknown_setting_warns(nc, sample, monkeypatch, variable, value, accepted):
    monkeypatch.setenv(variable, value)
    with pytest.warns(RuntimeWarning) as caught:
        f = nc.NetCDFFile(sample)
    text = str(caught[0].message)
    assert len(caught) == 1 and text.startswith(f"{variable}={value} ") and accepted in text
    # The setting counts as unset: the file reads as ever.
    assert f.variables["v"][:].tolist() == [1, 2, 3, 4]
    f.close()
    # A warning turned into an error stops the open before anything is opened.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=variable):
            nc.NetCDFFile(sample)


@pytest.mark.parametrize("variable,value", [
    ("VEXTRUM_NETCDF_DIRECT", "0"), ("VEXTRUM_NETCDF_DIRECT", "1"), ("VEXTRUM_NETCDF_DIRECT", ""),
    ("VEXTRUM_NETCDF_THREADS", "1"), ("VEXTRUM_NETCDF_THREADS", "64"),
    ("VEXTRUM_NETCDF_SIMD", "portable"), ("VEXTRUM_NETCDF_SIMD", "avx2")])
def test_understood_setting_is_silent(nc, sample, monkeypatch, variable, value):
    monkeypatch.setenv(variable, value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nc.NetCDFFile(sample).close()
