"""Reliability: many threads at once, failing writes, killed processes,
files left open at exit, memory that stays flat over many cycles, and bad
argument values that must raise rather than crash.

Work that could crash or hang runs in a child process with a time limit,
so a fault fails one test instead of the whole run. VEXTRUM_CHILD_WRAPPER
(for example "valgrind --tool=helgrind -q") runs those children under a
tool, VEXTRUM_CHILD_TIMEOUT_FACTOR stretches their limits for it and
VEXTRUM_THREAD_COUNTS shrinks the thread test.
"""
import errno
import os
import shlex
import signal
import subprocess
import sys
import textwrap
import time
import tracemalloc

import netCDF4
import numpy as np
import pytest

from conftest import library_message, on_disk, run_isolated

TIMEOUT_FACTOR = float(os.environ.get("VEXTRUM_CHILD_TIMEOUT_FACTOR", "1"))


def run_child(code, tmp_path, *args, timeout=30, wrapped=True):
    """Runs a Python script in a child; returns the CompletedProcess. A
    timeout or a death by signal fails the calling test."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(code))
    wrapper = shlex.split(os.environ.get("VEXTRUM_CHILD_WRAPPER", "")) if wrapped else []
    cmd = wrapper + [sys.executable, str(script), *map(str, args)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout * TIMEOUT_FACTOR)
    except subprocess.TimeoutExpired as e:
        pytest.fail("child hung (over %ss); output so far: %r" % (timeout * TIMEOUT_FACTOR, e.stdout))
    assert proc.returncode >= 0, "child died of signal %d: %s" % (-proc.returncode, proc.stderr[-3000:])
    return proc


# ---------------------------------------------------------------------------
# Threads

THREADS_CHILD = """
import sys, threading, traceback
import numpy as np
import Vextrum_netcdf as nc

directory, writers, readers, records = sys.argv[1], *map(int, sys.argv[2:5])
X = 16
errors = []

def expected_record(owner, i):
    return np.arange(X, dtype="f8") + owner * 100000 + i * 100

def writer(owner):
    try:
        path = "%s/own%d.nc" % (directory, owner)
        f = nc.NetCDFFile(path, "w")
        f.createDimension("t", None)
        f.createDimension("x", X)
        v = f.createVariable("v", "d", ("t", "x"))
        n = f.createVariable("n", "i", ("t",))
        f.owner = owner
        for i in range(records):
            v[i] = expected_record(owner, i)
            n[i] = i
            if i % 5 == 0:
                f.sync()
            got = v[i]
            if not np.array_equal(got, expected_record(owner, i)):
                errors.append("writer %d record %d read back %r" % (owner, i, got))
        f.close()
        # Reopened, every record is there.
        f = nc.NetCDFFile(path, "r")
        data = f.variables["v"].getValue()
        want = np.array([expected_record(owner, i) for i in range(records)])
        if not np.array_equal(data, want) or f.owner != owner:
            errors.append("writer %d: file reads back wrong" % owner)
        f.close()
    except Exception:
        errors.append(traceback.format_exc())

shared_path = "%s/shared.nc" % directory
f = nc.NetCDFFile(shared_path, "w")
f.createDimension("t", None)
f.createDimension("x", X)
v = f.createVariable("v", "d", ("t", "x"))
for i in range(records):
    v[i] = expected_record(-1, i)
f.close()
shared_want = np.array([expected_record(-1, i) for i in range(records)])
shared = nc.NetCDFFile(shared_path, "r")

def reader(k):
    try:
        own = nc.NetCDFFile(shared_path, "r")
        for it in range(records):
            # One file object shared by all readers, and one of its own.
            for file in (shared, own):
                var = file.variables["v"]
                i = (it * 7 + k) % records
                if not np.array_equal(var[i], shared_want[i]):
                    errors.append("reader %d record %d" % (k, i))
                if not np.array_equal(var[i::3, ::2], shared_want[i::3, ::2]):
                    errors.append("reader %d slice %d" % (k, i))
                if file.dimensions != {"t": None, "x": X} or var.shape != (records, X):
                    errors.append("reader %d metadata" % k)
            if it % 10 == 0 and not np.array_equal(own.variables["v"].getValue(), shared_want):
                errors.append("reader %d whole" % k)
        own.close()
    except Exception:
        errors.append(traceback.format_exc())

threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
threads += [threading.Thread(target=reader, args=(r,)) for r in range(readers)]
for t in threads:
    t.start()
for t in threads:
    t.join(60)
    if t.is_alive():
        errors.append("a thread is still running after 60 s")
shared.close()
print("errors:", len(errors))
for e in errors[:10]:
    print(e)
sys.exit(1 if errors else 0)
"""


def test_threads_read_what_was_written(tmp_path):
    # Smaller counts for runs under a tool: "writers,readers,records".
    counts = os.environ.get("VEXTRUM_THREAD_COUNTS", "8,8,60")
    writers, readers, records = map(int, counts.split(","))
    proc = run_child(THREADS_CHILD, tmp_path, tmp_path, writers, readers, records, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    # What the writers left on disk, as another reader sees it.
    for owner in range(writers):
        data = on_disk(tmp_path / ("own%d.nc" % owner), "v")
        want = np.arange(16) + owner * 100000 + np.arange(records)[:, None] * 100
        np.testing.assert_array_equal(data, want)


# ---------------------------------------------------------------------------
# Faults

FULL_DISK_CHILD = """
import resource, signal, sys
import numpy as np
import Vextrum_netcdf as nc

path, limit = sys.argv[1], int(sys.argv[2])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
f = nc.NetCDFFile(path, "w")
f.createDimension("t", None)
f.createDimension("x", 1024)
v = f.createVariable("v", "d", ("t", "x"))
f.sync()
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
synced = 0
failed = None
for i in range(1000):
    try:
        v[i] = np.full(1024, float(i))
    except OSError as e:
        failed = "write " + str(e)
        break
    try:
        f.sync()
    except OSError as e:
        failed = "sync " + str(e)
        break
    synced = i + 1
print("synced", synced)
print("failed", failed)
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
# Still usable: other files open, write and read.
g = nc.NetCDFFile(path + ".other", "w")
g.createDimension("x", 3)
w = g.createVariable("w", "i", ("x",))
w[:] = [1, 2, 3]
g.close()
g = nc.NetCDFFile(path + ".other", "r")
print("other", g.variables["w"].getValue().tolist())
g.close()
try:
    f.close()
except OSError as e:
    print("close", e)
"""


def test_write_that_runs_out_of_room(tmp_path):
    path = tmp_path / "full.nc"
    limit = 64 * 1024
    proc = run_child(FULL_DISK_CHILD, tmp_path, path, limit)
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    synced = int(lines["synced"])
    # Some 8 KiB records fit under the limit, and not all thousand.
    assert 2 <= synced < 1000
    # A failed write reports the library's text; sync goes through the
    # version-2 interface, whose message table has no text for a system
    # error code, so it gives the system's own.
    assert lines["failed"] in ("write " + library_message(errno.EFBIG), "sync " + os.strerror(errno.EFBIG))
    assert lines["other"] == "[1, 2, 3]"
    data = on_disk(path, "v")
    assert data.shape[0] >= synced
    np.testing.assert_array_equal(data[:synced], np.repeat(np.arange(synced, dtype="f8")[:, None], 1024, 1))


SIGKILL_CHILD = """
import os, sys, time
import numpy as np
import Vextrum_netcdf as nc

path = sys.argv[1]
f = nc.NetCDFFile(path, "w")
f.createDimension("t", None)
f.createDimension("x", 5)
v = f.createVariable("v", "i", ("t", "x"))
f.title = "killed"
for i in range(20):
    v[i] = np.arange(5) + 10 * i
f.sync()
# Written after the sync and never synced: may or may not reach the file.
v[20] = np.arange(5)
print("synced", flush=True)
time.sleep(60)
"""


def test_killed_after_sync_leaves_synced_records(tmp_path):
    path = tmp_path / "killed.nc"
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(SIGKILL_CHILD))
    proc = subprocess.Popen([sys.executable, str(script), str(path)], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "synced"
        proc.send_signal(signal.SIGKILL)
        assert proc.wait(timeout=10) == -signal.SIGKILL
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.title == "killed"
        data = np.array(ds.variables["v"][:20])
    np.testing.assert_array_equal(data, np.arange(5) + 10 * np.arange(20)[:, None])


UNCLOSED_CHILD = """
import sys
import numpy as np
import Vextrum_netcdf as nc

directory = sys.argv[1]
kept = []
# Kept alive by a module-level list, by a reference cycle, and in define
# mode with attributes only: all must be on disk after a normal exit.
for n in range(3):
    f = nc.NetCDFFile("%s/open%d.nc" % (directory, n), "w")
    f.createDimension("t", None)
    v = f.createVariable("v", "d", ("t",))
    v[0:100:1] = np.linspace(0, 1, 100) + n
    f.label = "file %d" % n
    kept.append(f)
cyclic = nc.NetCDFFile("%s/cycle.nc" % directory, "w")
cyclic.createDimension("x", 4)
cv = cyclic.createVariable("v", "i", ("x",))
cv[:] = [4, 3, 2, 1]
holder = {"file": cyclic}
holder["self"] = holder
define_only = nc.NetCDFFile("%s/define.nc" % directory, "w")
define_only.createDimension("x", 2)
define_only.createVariable("v", "s", ("x",))
define_only.note = "never left define mode"
del cyclic, cv, holder, define_only
"""


def test_unclosed_files_at_exit_are_on_disk(tmp_path):
    proc = run_child(UNCLOSED_CHILD, tmp_path, tmp_path)
    assert proc.returncode == 0, proc.stderr
    for n in range(3):
        with netCDF4.Dataset(str(tmp_path / ("open%d.nc" % n))) as ds:
            assert ds.label == "file %d" % n
            np.testing.assert_array_equal(ds.variables["v"][:], np.linspace(0, 1, 100) + n)
    np.testing.assert_array_equal(on_disk(tmp_path / "cycle.nc", "v"), [4, 3, 2, 1])
    with netCDF4.Dataset(str(tmp_path / "define.nc")) as ds:
        assert ds.note == "never left define mode"
        assert ds.variables["v"].dimensions == ("x",)


# ---------------------------------------------------------------------------
# Leaks

CYCLES_CHILD = """
import gc, os, sys
import numpy as np
import Vextrum_netcdf as nc

path, cycles = sys.argv[1], int(sys.argv[2])
N = 20000   # 160 KB of doubles read per cycle: a leaked result shows at once

f = nc.NetCDFFile(path, "w")
f.createDimension("t", None)
f.createDimension("x", N)
f.createVariable("v", "d", ("t", "x")).units = "m"
f.createVariable("c", "c", ("x",))
f.close()

def cycle(i):
    f = nc.NetCDFFile(path, "a")
    v = f.variables["v"]
    v[i % 4] = np.full(N, float(i))
    f.variables["c"][:10] = "abcdefghij"
    f.count = i
    v.note = "cycle %d" % i
    f.sync()
    v.getValue(); v[0:2, ::3]; v[0, 5]
    f.variables["c"].getValue()
    dict(f.__dict__); dict(v.__dict__); f.dimensions
    # Failure paths must free what they took, too.
    for bad in (lambda: v[10 ** 6], lambda: v.__setitem__((0, slice(0, 3)), [[1, 2], [3]]),
                lambda: nc.NetCDFFile(path + ".missing", "r"), lambda: f.createDimension("x", 3)):
        try:
            bad()
        except Exception:
            pass
    f.close()

def rss():
    with open("/proc/self/statm") as s:
        return int(s.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

for i in range(cycles // 4):
    cycle(i)
gc.collect()
before = rss()
for i in range(cycles):
    cycle(i)
gc.collect()
print(rss() - before)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under AddressSanitizer the resident size holds its quarantine")
def test_rss_stays_flat_over_cycles(tmp_path):
    cycles = 1000
    proc = run_child(CYCLES_CHILD, tmp_path, tmp_path / "cycles.nc", cycles, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    growth = int(proc.stdout.split()[-1])
    # A leaked 160 KB result per cycle would be 160 MB; a leaked name buffer
    # per call some hundreds of KB. The bound leaves room for the allocator.
    assert growth < 8 * 1024 * 1024, growth


def test_python_objects_stay_flat_over_cycles(nc, tmp_path):
    path = tmp_path / "traced.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("t", None)
    f.createDimension("x", 50)
    f.createVariable("v", "f", ("t", "x")).units = "K"
    f.title = "traced"
    f.close()

    def cycle(i):
        f = nc.NetCDFFile(str(path), "a")
        v = f.variables["v"]
        v[i % 3] = np.arange(50, dtype="f4") * i
        v.getValue()
        v[:, ::2]
        f.title, v.units, f.dimensions
        f.stamp = i
        f.close()
        try:
            v.getValue()
        except OSError:
            pass

    for i in range(50):
        cycle(i)
    tracemalloc.start()
    try:
        first = tracemalloc.take_snapshot()
        for i in range(300):
            cycle(i)
        second = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    growth = sum(stat.size_diff for stat in second.compare_to(first, "filename"))
    assert growth < 64 * 1024, second.compare_to(first, "lineno")[:5]


# ---------------------------------------------------------------------------
# Bad values

# Each case runs against a fresh file: f open for writing in data mode with
# dimensions t (unlimited) and x (4), variables v int (t, x), s float scalar,
# c char (x); path is the file's name. "raise": must raise an exception
# (never SystemError); "any": may succeed or raise, must not crash.
BAD_VALUES = [
    ("raise", "nc.NetCDFFile(None)"),
    ("raise", "nc.NetCDFFile(123)"),
    ("raise", "nc.NetCDFFile(path, None)"),
    ("raise", "nc.NetCDFFile(path, 5)"),
    ("raise", "nc.NetCDFFile(path, 'r', 5)"),
    ("raise", "nc.NetCDFFile('bad\\0name.nc', 'w')"),
    ("raise", "nc.NetCDFFile(path, 'r\\0')"),
    ("raise", "nc.NetCDFFile(path, '\u00e9')"),
    ("raise", "nc.NetCDFFile(path, 'r', 'h\\0istory')"),
    ("raise", "nc.NetCDFFile('')"),
    ("raise", "nc.NetCDFFile(path + '/below', 'w')"),
    ("any", "nc.NetCDFFile(path + '.\u00e9\\udcff', 'w').close()"),
    ("raise", "f.createDimension(None, 3)"),
    ("raise", "f.createDimension(5, 3)"),
    ("raise", "f.createDimension('d', '3')"),
    ("raise", "f.createDimension('d', -1)"),
    ("raise", "f.createDimension('d', -2 ** 31)"),
    ("raise", "f.createDimension('d', 2 ** 70)"),
    ("raise", "f.createDimension('d', -2 ** 70)"),
    ("raise", "f.createDimension('d', float('nan'))"),
    ("raise", "f.createDimension('d', 1.5)"),
    ("raise", "f.createDimension('d\\0', 3)"),
    ("raise", "f.createDimension('a/b', 3)"),
    ("raise", "f.createDimension('x', 3)"),
    ("raise", "f.createDimension('n' * 257, 3)"),
    ("raise", "f.createDimension('n' * 100000, 3)"),
    ("raise", "f.createDimension('\\udcff', 3)"),
    ("raise", "f.createDimension('\\x01', 3)"),
    ("any", "f.createDimension('temp\u00e9rature', 3)"),
    ("any", "f.createDimension('\u6e29\u5ea6', 3)"),
    ("raise", "f.createDimension()"),
    ("raise", "f.createDimension('d', 3, 4)"),
    ("raise", "f.createVariable(None, 'i', ())"),
    ("raise", "f.createVariable('w', None, ())"),
    ("raise", "f.createVariable('w', 'ii', ())"),
    ("raise", "f.createVariable('w', 'q', ())"),
    ("raise", "f.createVariable('w', '', ())"),
    ("raise", "f.createVariable('w', 'i', None)"),
    ("raise", "f.createVariable('w', 'i', 'x')"),
    ("raise", "f.createVariable('w', 'i', ('nodim',))"),
    ("raise", "f.createVariable('w', 'i', (1,))"),
    ("raise", "f.createVariable('w', 'i', (None,))"),
    ("raise", "f.createVariable('w', 'i', ('x', 't'))"),
    ("raise", "f.createVariable('w', 'i', ('x',) * 100000)"),
    ("raise", "f.createVariable('v', 'i', ('x',))"),
    ("raise", "f.createVariable('n' * 257, 'i', ('x',))"),
    ("raise", "f.createVariable('\\udcff', 'i', ('x',))"),
    ("any", "f.createVariable('w', 'i', ['x'])"),
    ("any", "f.createVariable('\u00e9t\u00e9', 'd', ('t', 'x'))[0] = [1, 2, 3, 4]"),
    ("raise", "setattr(f, 'a', object())"),
    ("raise", "setattr(f, 'a', None)"),
    ("raise", "setattr(f, 'a', [1, 'x'])"),
    ("raise", "setattr(f, 'a', {'k': 1})"),
    ("raise", "setattr(f, 'a', 2 ** 70)"),
    ("raise", "setattr(f, 'a', [2 ** 70])"),
    ("raise", "setattr(f, 'a', np.zeros(3, dtype=complex))"),
    ("raise", "setattr(f, 'n' * 257, 1)"),
    ("raise", "setattr(f, '\\udcff', 1)"),
    ("raise", "setattr(f, 'a\\x00b', 1)"),   # must not write 'a' instead
    ("raise", "setattr(v, 'u\\x00nits', 'm')"),
    ("raise", "setattr(f, 'dimensions', 1)"),
    ("any", "setattr(f, 'a', float('nan'))"),
    ("any", "setattr(f, 'a', np.zeros((2, 2)))"),
    ("any", "setattr(f, 'a', [])"),
    ("any", "setattr(f, 'a', '')"),
    ("any", "setattr(f, 'a', '\u00e9\\udcff' * 1000)"),
    ("any", "setattr(f, 'a', np.arange(100000, dtype='f8'))"),
    ("raise", "setattr(v, 'a', object())"),
    ("raise", "setattr(v, 'shape', (1,))"),
    ("raise", "setattr(v, '\\udcff', 1)"),
    ("raise", "del f.nothing"),
    ("raise", "v[None]"),
    ("raise", "v['x']"),
    ("raise", "v[1.5]"),
    ("raise", "v[0, 1.5]"),
    ("raise", "v[2 ** 70]"),
    ("any", "v[-2 ** 70]"),
    ("raise", "v[0, 2 ** 40]"),
    ("raise", "v[::0]"),
    ("raise", "v[0, ::0]"),
    ("raise", "v[0, 0, 0]"),
    ("raise", "v[object()]"),
    ("raise", "v[[0, 1]]"),
    ("raise", "v[0, 'a':'b']"),
    ("raise", "v[float('nan')]"),
    ("raise", "s[0]"),
    ("raise", "s[:]"),
    ("any", "v[...]"),
    ("any", "v[2 ** 70:]"),
    ("any", "v[:, -2 ** 70:2 ** 70]"),
    ("any", "v[::-1]"),
    ("any", "v[:, ::2 ** 40]"),
    ("any", "v[np.int64(0)]"),
    ("any", "v[True]"),
    ("raise", "v[0] = None"),
    ("raise", "v[0] = 'abc'"),
    ("raise", "v[0] = object()"),
    ("raise", "v[0] = 2 ** 70"),
    ("raise", "v[0] = [2 ** 40] * 4"),
    ("raise", "v[0] = [[1, 2], [3]]"),
    ("raise", "v[0] = np.zeros(5)"),
    ("raise", "v[0, 2 ** 40] = 1"),
    ("raise", "v[::0] = 1"),
    ("raise", "v[None] = 1"),
    ("raise", "v[0] = np.zeros(4, dtype=complex)"),
    ("raise", "del v[0]"),
    ("raise", "s[0] = 1"),
    ("raise", "c[0] = 300"),
    ("any", "v[0] = float('nan')"),
    ("any", "v[:] = np.zeros((3, 4))"),
    ("any", "v[5:3] = [1, 2, 3, 4]"),
    ("any", "c[:] = '\u00e9\u00e9'"),
    ("any", "c[:] = b'\\xff\\x00ab'"),
    ("any", "s.assignValue(float('inf'))"),
    ("raise", "v.assignValue(None)"),
    ("raise", "v.assignValue(object())"),
    ("raise", "s.assignValue('x')"),
    ("raise", "s.assignValue([1, 2])"),
    ("raise", "v.assignValue(np.zeros((10 ** 4, 10 ** 4), dtype='u1'))"),
    ("raise", "v.getValue(1)"),
    ("raise", "v.typecode(1)"),
    ("raise", "v.assignValue()"),
    ("raise", "v + v"),
    ("raise", "v * 2"),
    ("any", "len(s)"),
    ("raise", "f.sync(1)"),
    ("raise", "f.flush(None)"),
    ("raise", "f.close(5)"),
    ("raise", "f.close('h', 'i')"),
    ("raise", "f.close('h\\0')"),
    ("raise", "f.close('\\udcff')"),
    ("any", "f.close('x' * 10 ** 6)"),
    ("any", "f.close(None)"),
    ("raise", "f.close(); f.close()"),
    ("raise", "f.close(); v[0]"),
    ("raise", "f.close(); v[0] = 1"),
    ("raise", "f.close(); f.sync()"),
    ("raise", "f.close(); f.createDimension('d', 1)"),
    ("raise", "f.close(); v.units = 'm'"),
    ("raise", "f.close(); v.shape"),
    ("raise", "f.close(); s.getValue()"),
    ("raise", "g = nc.NetCDFFile(path, 'r'); g.createDimension('d', 1)"),
    ("raise", "g = nc.NetCDFFile(path, 'r'); g.variables['v'][0] = 1"),
    ("raise", "g = nc.NetCDFFile(path, 'r'); g.title = 'x'"),
    ("raise", "type(v)()"),
    ("raise", "type(f)()"),
    ("raise", "type(f).__new__(type(f))"),
    ("raise", "type(v).__new__(type(v))"),
]

BAD_VALUES_CHILD = """
import json, os, sys
import numpy as np
import Vextrum_netcdf as nc

cases = json.loads(open(sys.argv[1]).read())
for n, (index, code) in enumerate(cases):
    path = "%s/case%d.nc" % (os.path.dirname(sys.argv[1]), index)
    f = nc.NetCDFFile(path, "w")
    f.createDimension("t", None)
    f.createDimension("x", 4)
    v = f.createVariable("v", "i", ("t", "x"))
    s = f.createVariable("s", "f", ())
    c = f.createVariable("c", "c", ("x",))
    f.title = "bad values"
    v[0] = [1, 2, 3, 4]
    print(json.dumps([index, "start"]), flush=True)
    try:
        exec(code)
    except SystemError as e:
        print(json.dumps([index, "system-error", str(e)]), flush=True)
    except BaseException as e:
        # The module's OSError subclasses (ClosedFileError, FileNotFoundError
        # and the like) count as OSError.
        kind = "OSError" if isinstance(e, OSError) else type(e).__name__
        print(json.dumps([index, "raised", kind, str(e)[:200]]), flush=True)
    else:
        print(json.dumps([index, "done"]), flush=True)
"""


def test_bad_values_raise_and_never_crash(tmp_path):
    script = tmp_path / "bad_values.py"
    script.write_text(textwrap.dedent(BAD_VALUES_CHILD))
    wrapper = shlex.split(os.environ.get("VEXTRUM_CHILD_WRAPPER", ""))
    jobs = [[i, code] for i, (_, code) in enumerate(BAD_VALUES)]
    outcomes = run_isolated(wrapper + [sys.executable, str(script)], jobs, tmp_path / "cases.json",
                            timeout=lambda left: 60 * TIMEOUT_FACTOR)
    wrong = []
    for (expect, code), outcome in zip(BAD_VALUES, outcomes):
        if outcome is None or outcome[0] in ("crash", "hang", "system-error"):
            wrong.append((code, outcome))
        elif expect == "raise" and outcome[0] != "raised":
            wrong.append((code, outcome))
        elif outcome[0] == "raised" and outcome[1] not in (
                "OSError", "TypeError", "ValueError", "IndexError", "OverflowError",
                "MemoryError", "AttributeError", "UnicodeEncodeError"):
            wrong.append((code, outcome))
    assert not wrong, "\n".join(map(repr, wrong))
