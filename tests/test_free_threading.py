"""Many threads on shared files at once: defining variables, writing and
reading them, setting attributes, reading a read-only file through the
module's own reader and racing to close it, with the collector running
meanwhile. On a free-threaded build the module runs without the interpreter
lock; everywhere the result on disk must be what the same work done by one
thread gives, as ncdump reads it."""
import gc
import os
import subprocess
import sys
import sysconfig
import threading
import weakref

import numpy as np
import pytest

import Vextrum_netcdf as nc
from conftest import ReadSeek

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 8
ROUNDS = 6
LENGTH = 16
TIMEOUT = 60


def run_threads(target, count=THREADS):
    """target(t, barrier) in count threads started together; the failures,
    each with its thread, and the threads still running after the timeout."""
    barrier = threading.Barrier(count)
    failures = []

    def body(t):
        try:
            barrier.wait(TIMEOUT)
            target(t)
        except BaseException as error:  # collected, then reported by the test
            failures.append((t, repr(error)))

    threads = [threading.Thread(target=body, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT)
    hung = [thread.name for thread in threads if thread.is_alive()]
    return failures, hung


def canonical_dump(path):
    """ncdump's view of a file with the order of definition left out: the
    header's lines and the data's statements, each sorted."""
    text = subprocess.run(["ncdump", str(path)], capture_output=True, text=True, check=True,
                          timeout=TIMEOUT).stdout
    header, _, data = text.partition("\ndata:\n")
    lines = sorted(line.strip() for line in header.splitlines()[1:]
                   if line.strip() and line.strip() not in ("dimensions:", "variables:", "// global attributes:"))
    statements = sorted(" ".join(s.split()) for s in data.rstrip().rstrip("}").split(";") if s.strip())
    return lines, statements


def prepare(path):
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("n", LENGTH)
    f.createDimension("rec", None)
    return f


def work(f, t):
    """Thread t's share: its own variables and attributes, each written and
    read back; the file and its dimensions are shared with the others."""
    v = f.createVariable(f"v{t}", "d", ("n",))
    r = f.createVariable(f"r{t}", "i", ("rec",))
    for k in range(ROUNDS):
        setattr(v, f"a{k}", float(t * 100 + k))
        setattr(f, f"g{t}_{k}", f"thread {t} round {k}")
        values = np.arange(LENGTH, dtype="f8") + t * 1000 + k
        v[:] = values
        assert np.array_equal(v[:], values)
        r[t * ROUNDS + k] = t * 10 + k
        assert r[t * ROUNDS + k] == t * 10 + k
        assert getattr(v, f"a{k}") == float(t * 100 + k)
        assert getattr(f, f"g{t}_{k}") == f"thread {t} round {k}"
        assert sorted(f.dimensions) == ["n", "rec"]
        assert f"v{t}" in f.variables


@pytest.mark.skipif(not FREE_THREADED, reason="a build with the interpreter lock")
def test_import_leaves_the_interpreter_lock_off():
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    ran = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c",
                          "import sys, Vextrum_netcdf; print(sys._is_gil_enabled())"],
                         capture_output=True, text=True, env=env, timeout=TIMEOUT)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip() == "False"


@pytest.mark.skipif(not FREE_THREADED, reason="a build with the interpreter lock")
def test_lock_stays_off_in_this_run():
    assert not sys._is_gil_enabled()


def test_threads_on_a_shared_file_match_the_same_work_serially(tmp_path):
    shared = prepare(tmp_path / "threads.nc")
    failures, hung = run_threads(lambda t: work(shared, t))
    shared.close()
    assert not hung, hung
    assert not failures, failures

    serial = prepare(tmp_path / "serial.nc")
    for t in range(THREADS):
        work(serial, t)
    serial.close()
    assert canonical_dump(tmp_path / "threads.nc") == canonical_dump(tmp_path / "serial.nc")


def test_threads_read_a_shared_file_then_race_to_close_it(tmp_path):
    path = tmp_path / "read.nc"
    expected = {}
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("n", LENGTH)
        f.createDimension("rec", None)
        for t in range(THREADS):
            expected[t] = np.arange(LENGTH * 4, dtype="f4").reshape(4, LENGTH) * (t + 1)
            x = f.createVariable(f"x{t}", "f", ("rec", "n"))
            for i in range(4):  # a slice never grows the record dimension
                x[i] = expected[t][i]
            setattr(f, f"note{t}", f"variable {t}")
    shared = nc.NetCDFFile(str(path), "r")
    closed = []
    all_read = threading.Barrier(THREADS)

    def reader(t):
        for k in range(50):
            u = (t + k) % THREADS
            assert np.array_equal(shared.variables[f"x{u}"][:], expected[u])
            assert np.array_equal(shared.variables[f"x{u}"][k % 4], expected[u][k % 4])
            assert getattr(shared, f"note{u}") == f"variable {u}"
        all_read.wait(TIMEOUT)
        try:
            shared.close()
            closed.append(t)
        except nc.ClosedFileError:  # closed by another thread first
            pass

    failures, hung = run_threads(reader)
    assert not hung, hung
    assert not failures, failures
    assert len(closed) == 1, closed
    with pytest.raises(nc.ClosedFileError):
        shared.variables["x0"][:]


def test_reads_racing_a_close_end_cleanly(tmp_path):
    path = tmp_path / "close.nc"
    data = np.arange(64 * LENGTH, dtype="f8").reshape(64, LENGTH)
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("rec", None)
        f.createDimension("n", LENGTH)
        x = f.createVariable("x", "d", ("rec", "n"))
        for i in range(64):
            x[i] = data[i]
    for _ in range(5):
        shared = nc.NetCDFFile(str(path), "r")
        x = shared.variables["x"]

        def body(t):
            if t == 0:
                shared.close()
                return
            for k in range(200):
                try:
                    got = x[k % 64]
                except nc.ClosedFileError:  # closed meanwhile: the only other outcome
                    return
                assert np.array_equal(got, data[k % 64])

        failures, hung = run_threads(body)
        assert not hung, hung
        assert not failures, failures


def test_reads_and_closes_go_on_while_the_collector_runs(tmp_path):
    path = tmp_path / "gc.nc"
    data = np.arange(40 * LENGTH, dtype="f4").reshape(40, LENGTH)
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("rec", None)
        f.createDimension("n", LENGTH)
        x = f.createVariable("x", "f", ("rec", "n"))
        for i in range(40):
            x[i] = data[i]
    contents = path.read_bytes()
    kept = ReadSeek(contents)
    kept.file = nc.NetCDFFile(kept)
    lost = []

    def body(t):
        for k in range(30):
            if t == 0:
                gc.collect()
            elif t % 2:
                i = (t + k) % 38
                assert np.array_equal(kept.file.variables["x"][i:i + 2], data[i:i + 2])
            else:
                # Cycles left to the collector, some closed by hand first.
                loop = ReadSeek(contents)
                loop.file = nc.NetCDFFile(loop)
                assert np.array_equal(loop.file.variables["x"][k], data[k])
                if k % 3 == 0:
                    loop.file.close()
                lost.append(weakref.ref(loop))

    failures, hung = run_threads(body)
    assert not hung, hung
    assert not failures, failures
    gc.collect()
    assert [r for r in lost if r() is not None] == []
    assert np.array_equal(kept.file.variables["x"][:], data)
    kept.file.close()
