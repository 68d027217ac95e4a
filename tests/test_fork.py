"""A fork while other threads use the module: the child never hangs on the
module's library lock, and files it inherits do not disturb the parent: a
read-only file is opened again in the child before its first library call,
one opened for writing is refused there (and closing it in the child leaves
it to the parent)."""
import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import netCDF4
import numpy as np
import pytest

INHERITED = "netcdf: file opened before a fork, for writing or since replaced: open it again in this process"

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")


def write_sample(nc, path, n=20000):
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("x", n)
        f.createVariable("v", "d", ("x",))[:] = np.arange(n) / 4
    return np.arange(n) / 4


def _child_reads(path, inherited, expected, results):
    """In the child: the inherited file, then the same file opened here."""
    import Vextrum_netcdf as nc
    try:
        first = inherited.variables["v"][:]
        again = nc.NetCDFFile(path)
        second = again.variables["v"][::7]
        again.close()
        inherited.close()
        ok = np.array_equal(first, expected) and np.array_equal(second, expected[::7])
        results.put((os.getpid(), "ok" if ok else "wrong data"))
    except Exception as error:  # the failure itself is what the parent reports
        results.put((os.getpid(), f"{type(error).__name__}: {error}"))


def test_fork_while_a_thread_is_in_the_library_never_hangs_the_child(nc, tmp_path, monkeypatch):
    path = tmp_path / "shared.nc"
    expected = write_sample(nc, path)
    monkeypatch.setenv("VEXTRUM_NETCDF_DIRECT", "0")  # every read a library call
    reader_file = nc.NetCDFFile(str(path))
    inherited = nc.NetCDFFile(str(path))
    failures, stop = [], threading.Event()

    def read_until_stopped():
        v = reader_file.variables["v"]
        while not stop.is_set():
            for key in (slice(None), slice(3, 9000, 5), 17):
                if not np.array_equal(v[key], expected[key]):
                    failures.append(f"parent read {key} wrong")

    def open_until_stopped():
        # Opens and closes change the module's list of open files, whose
        # lock a child must not inherit held.
        while not stop.is_set():
            nc.NetCDFFile(str(path)).close()

    reader = threading.Thread(target=read_until_stopped)
    opener = threading.Thread(target=open_until_stopped)
    reader.start()
    opener.start()
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    children = []
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
            for _ in range(20):
                child = context.Process(target=_child_reads, args=(str(path), inherited, expected, results))
                child.start()
                children.append(child)
        deadline = time.monotonic() + 30  # for all of them together
        for child in children:
            child.join(timeout=max(0.1, deadline - time.monotonic()))
            if child.is_alive():
                failures.append(f"child {child.pid} hangs")
                child.kill()
                child.join(timeout=10)
            elif child.exitcode != 0:
                failures.append(f"child {child.pid} exit code {child.exitcode}")
        answers = {}
        while len(answers) < len(children) - sum("hangs" in f for f in failures):
            try:
                pid, answer = results.get(timeout=10)
            except Exception:
                break
            answers[pid] = answer
        failures += [f"child {pid}: {answer}" for pid, answer in answers.items() if answer != "ok"]
        if len(answers) != len(children):
            failures.append(f"{len(children) - len(answers)} children gave no answer")
    finally:
        stop.set()
        for thread in (reader, opener):
            thread.join(timeout=30)
            if thread.is_alive():
                failures.append(f"the parent's {thread.name} hangs")
    # The parent's own handle of the inherited file reads on.
    assert np.array_equal(inherited.variables["v"][:], expected)
    inherited.close()
    reader_file.close()
    assert not failures, failures


SCRIPT = textwrap.dedent("""
    import os, sys, time
    import numpy as np
    import Vextrum_netcdf as nc

    writing_path, reading_path = sys.argv[1], sys.argv[2]
    os.environ["VEXTRUM_NETCDF_DIRECT"] = "0"
    reading = nc.NetCDFFile(reading_path)
    writing = nc.NetCDFFile(writing_path, "w")
    writing.createDimension("t", None)
    writing.createDimension("x", 1000)
    v = writing.createVariable("v", "i", ("t", "x"))
    for t in range(5):
        v[t] = np.arange(1000) + t  # buffered by the library, not yet on disk
    expected = reading.variables["r"][:]
    reading.variables["r"][0:10]  # the library's position in the file moves

    pid = os.fork()
    if pid == 0:
        # The child: reads its own copy of the read-only file, is refused the
        # one opened for writing, and ends normally, so that the exit
        # handlers close what is still open.
        status = 0
        try:
            if not np.array_equal(reading.variables["r"][:], expected):
                status = 3
            try:
                v[0, 0]
                status = 4
            except OSError as error:
                if str(error) != sys.argv[3]:
                    status = 5
            try:
                writing.sync()
                status = 6
            except OSError:
                pass
        except BaseException:
            status = 7
        sys.exit(status)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            sys.exit("the child hangs")
        time.sleep(0.01)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"the child failed with {os.waitstatus_to_exitcode(status)}")
    # The parent goes on as if nothing happened.
    assert np.array_equal(reading.variables["r"][:], expected)
    for t in range(5, 8):
        v[t] = np.arange(1000) + t
    writing.close()
    reading.close()
""")


def test_files_inherited_across_a_fork_do_not_disturb_the_parent(nc, tmp_path):
    reading_path = tmp_path / "reading.nc"
    with netCDF4.Dataset(reading_path, "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("y", 50000)
        ds.createVariable("r", "f4", ("y",))[:] = np.arange(50000, dtype="f4") * 3
    writing_path = tmp_path / "writing.nc"
    script = tmp_path / "forking.py"
    script.write_text(SCRIPT)
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", str(script), str(writing_path),
                           str(reading_path), INHERITED], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    with netCDF4.Dataset(writing_path) as ds:
        v = ds.variables["v"]
        v.set_auto_mask(False)
        assert v.shape == (8, 1000)
        assert np.array_equal(v[:], np.arange(1000)[None, :] + np.arange(8)[:, None])
    assert "t = UNLIMITED ; // (8 currently)" in subprocess.run(
        ["ncdump", "-h", str(writing_path)], capture_output=True, text=True, check=True).stdout


def test_a_file_read_from_memory_is_the_childs_own_copy(nc, tmp_path):
    # The library holds such a file in the process's memory, which the child
    # has a copy of: it reads it as the parent does, and closing it there
    # leaves the parent's untouched.
    path = tmp_path / "memory.nc"
    expected = write_sample(nc, path, n=500)
    f = nc.NetCDFFile(memoryview(path.read_bytes()))
    assert np.array_equal(f.variables["v"][:], expected)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child: only os._exit leaves it
        code = 1
        try:
            ok = np.array_equal(f.variables["v"][::3], expected[::3]) and f.variables["v"][7] == expected[7]
            f.sync()  # a library call on the inherited id
            f.close()
            code = 0 if ok else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    if not done:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    assert done and os.waitstatus_to_exitcode(status) == 0
    assert np.array_equal(f.variables["v"][:], expected)
    f.close()
