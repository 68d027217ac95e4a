"""Shared helpers for the test suite."""
import ctypes
import ctypes.util
import subprocess
import time

import pytest

_libnetcdf = ctypes.CDLL(ctypes.util.find_library("netcdf"))
_libnetcdf.nc_strerror.restype = ctypes.c_char_p
_libnetcdf.nc_strerror.argtypes = [ctypes.c_int]


def strerror(status):
    """The netCDF library's own text for a status code."""
    return _libnetcdf.nc_strerror(status).decode()


def library_message(status):
    """The message the module raises for a failed library status."""
    return "netcdf: " + strerror(status)


# Every wait of a test that runs threads is bounded: a thread that fails
# before a barrier, or hangs, fails its test after this many seconds instead
# of holding the run (pytest-timeout bounds each whole test as well).
THREAD_WAIT = 60


def join_all(threads, timeout=THREAD_WAIT):
    """Joins the threads, waiting at most `timeout` seconds in all; fails the
    calling test when one is still running then."""
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    alive = [thread.name for thread in threads if thread.is_alive()]
    assert not alive, f"threads still running after {timeout} s: {alive}"


def on_disk(path, name):
    """A variable's whole contents as the library has them on disk, read with
    netCDF4-python, raw (no masking, scaling or character joining)."""
    import netCDF4
    import numpy as np

    with netCDF4.Dataset(str(path)) as ds:
        var = ds.variables[name]
        var.set_auto_maskandscale(False)
        var.set_auto_chartostring(False)
        return np.array(var[...])


def ncgen(cdl_text, path, kind=None, no_fill=False):
    """Turns CDL text into a netCDF file at path with the library's ncgen
    (no_fill: without writing fill values, so unwritten data stay holes)."""
    cdl = path.with_suffix(".cdl")
    cdl.write_text(cdl_text)
    cmd = ["ncgen"]
    if kind:
        cmd += ["-k", kind]
    if no_fill:
        cmd += ["-x"]
    cmd += ["-o", str(path), str(cdl)]
    subprocess.run(cmd, check=True, capture_output=True)
    return path


def ncdump(path, *flags):
    """ncdump's CDL of a file, as text."""
    return subprocess.run(["ncdump", *flags, str(path)], check=True,
                          capture_output=True, text=True).stdout


@pytest.fixture
def nc():
    import Vextrum_netcdf
    return Vextrum_netcdf
