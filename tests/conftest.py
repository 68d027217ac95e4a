"""Shared helpers for the test suite."""
import ctypes
import io
import ctypes.util
import json
import subprocess
import time

import pytest

_libnetcdf = ctypes.CDLL(ctypes.util.find_library("netcdf"))
_libnetcdf.nc_strerror.restype = ctypes.c_char_p
_libnetcdf.nc_strerror.argtypes = [ctypes.c_int]


def disk_attribute(path, name, variable=None):
    """(netCDF type, length, raw bytes for text, else None) of an attribute of
    the file (of `variable` when given), straight from the library; None when
    it is missing."""
    ncid = ctypes.c_int()
    assert _libnetcdf.nc_open(str(path).encode(), 0, ctypes.byref(ncid)) == 0
    try:
        varid = ctypes.c_int(-1)  # NC_GLOBAL
        if variable is not None:
            assert _libnetcdf.nc_inq_varid(ncid, variable.encode(), ctypes.byref(varid)) == 0
        xtype, length = ctypes.c_int(), ctypes.c_size_t()
        if _libnetcdf.nc_inq_att(ncid, varid, name.encode(), ctypes.byref(xtype), ctypes.byref(length)) != 0:
            return None
        raw = None
        if xtype.value == 2:  # NC_CHAR
            buf = ctypes.create_string_buffer(length.value + 1)
            assert _libnetcdf.nc_get_att_text(ncid, varid, name.encode(), buf) == 0
            raw = buf.raw[:length.value]
        return xtype.value, length.value, raw
    finally:
        _libnetcdf.nc_close(ncid)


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


def run_isolated(command, jobs, jobs_file, timeout):
    """Runs a child over jobs so that one job that crashes or hangs the child
    costs only its own outcome.

    `command` (a list) is run with the path of a JSON file of the jobs still
    to do appended; each job is a list that begins with its index. The child
    prints one JSON line [index, "start"] before each job and [index, outcome,
    ...] after it. A job during which the child died has the outcome ("crash",
    returncode, stderr tail), one during which it ran past timeout(jobs left)
    seconds ("hang",); the child then starts again with the jobs left. Returns
    the outcomes as tuples, in the order of the indices."""
    outcomes = {}
    pending = list(jobs)
    while pending:
        jobs_file.write_text(json.dumps(pending))
        try:
            proc = subprocess.run(command + [str(jobs_file)], capture_output=True, text=True,
                                  timeout=timeout(len(pending)))
            stdout, returncode, stderr = proc.stdout, proc.returncode, proc.stderr
        except subprocess.TimeoutExpired as e:
            stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            returncode, stderr = None, ""
        started = None
        for line in stdout.splitlines():
            record = json.loads(line)
            if record[1] == "start":
                started = record[0]
            else:
                outcomes[record[0]] = tuple(record[1:])
                started = None
        if returncode == 0:
            break
        if started is None:
            # The child died outside any job (at start-up or exit).
            raise AssertionError("child failed (rc=%s): %s" % (returncode, stderr[-2000:]))
        outcomes[started] = ("hang",) if returncode is None else ("crash", returncode, stderr[-2000:])
        pending = [job for job in pending if job[0] not in outcomes]
    return [outcomes.get(job[0]) for job in jobs]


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


class ReadSeek:
    """A file object with read and seek only (no readinto, no descriptor)."""

    def __init__(self, data):
        self._f = io.BytesIO(data)

    def read(self, n=-1):
        return self._f.read(n)

    def seek(self, *args):
        return self._f.seek(*args)

    def tell(self):
        return self._f.tell()
