#!/usr/bin/env python3
"""Benchmark of Vextrum_netcdf against netCDF4-python, the netCDF C library
itself and, for the bulk reads, a plain NumPy read of the same bytes.

    .venv/bin/python bench/run.py                 # every workload
    .venv/bin/python bench/run.py --quick         # fewer samples, smaller loops
    .venv/bin/python bench/run.py -w W1,W3        # selected workloads
    .venv/bin/python bench/run.py -w W9           # reads in threads (not pinned)

The data is written once into a temporary directory (removed at the end
unless --keep is given).  Every implementation runs in a process of its own;
the samples of one workload are interleaved, one sample of each
implementation per round, so that drift on a noisy machine hits all of them
alike.  Each implementation's first run of a workload is a warm-up whose
result is checked against the expected data; the figures are medians of the
timed runs after it.  Only ratios taken from one run mean anything.

Implementations:
  module       Vextrum_netcdf from this interpreter's environment
  netCDF4-py   netCDF4-python, masking and scaling off (its wheel bundles its
               own libnetcdf; its version is printed)
  C floor      bench/floor.c, compiled here against pkg-config netcdf, i.e.
               the library the module links; it times itself
  NumPy        the file's bytes read from the page cache into an array and
               byte-swapped in place: the physical limit of a bulk read

W12 reads 100 scattered rows of one plane with an index array, v[t, rows]
(outer indexing): netCDF4-python makes one library call per row, as the C
floor does (W4's loop over the same rows), the module a few reads for the
whole selection. Its target is a ratio against netCDF4-python in the same
run.

W9 reads 8 variables of 32 MiB each (of one file, and of 8 files) in 8
threads and in one; its workers are not pinned but run on every CPU the
driver was allowed (run the driver under taskset to see fewer cores).  Each
configuration has a worker process of its own with its own environment:
VEXTRUM_NETCDF_DIRECT=0 for the library path, VEXTRUM_NETCDF_THREADS=1 for
a direct path that never splits a read.

This file is also the worker that runs the Python implementations
(--worker NAME); workers read one JSON request per line on stdin.
"""

import argparse
import gc
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
NT, NY, NX = 64, 1024, 1024
MiB = 1 << 20

# --------------------------------------------------------------------------
# Data shared by driver and workers
# --------------------------------------------------------------------------


def checksum(values):
    """Order-sensitive sum over the 32-bit words of float32 values, the same
    function as checksum_add in floor.c: s1 = sum w[i], s2 = sum (n - i) w[i],
    both modulo 2**64."""
    w = np.ascontiguousarray(values, dtype=np.float32).reshape(-1).view(np.uint32)
    n = w.size
    s1 = s2 = 0
    step = 1 << 22
    for off in range(0, n, step):
        c = w[off:off + step].astype(np.uint64)
        weights = np.uint64(n - off) - np.arange(c.size, dtype=np.uint64)
        s1 += int(c.sum(dtype=np.uint64))
        s2 += int((weights * c).sum(dtype=np.uint64))
    return "%016x%016x" % (s1 % 2**64, s2 % 2**64)


def grid_values(linear):
    """Value of the test grid at linear positions (grid_value in floor.c)."""
    h = (np.asarray(linear, dtype=np.uint64) * np.uint64(2654435761)) & np.uint64(0xFFFFFFFF)
    return (h >> np.uint64(9)).astype(np.float32)


def grid_plane(t):
    base = t * NY * NX
    return grid_values(np.arange(base, base + NY * NX, dtype=np.uint64)).reshape(NY, NX)


def attr_digest(dicts):
    """Variables, attributes, text bytes and the sum of all numbers in a list
    of attribute dictionaries (global one included)."""
    natts = text = 0
    total = 0.0
    for d in dicts:
        for value in d.values():
            natts += 1
            if isinstance(value, str):
                text += len(value.encode("utf-8", "surrogateescape"))
            elif isinstance(value, bytes):
                text += len(value)
            else:
                total += float(np.asarray(value, dtype=np.float64).sum())
    return natts, text, total


# --------------------------------------------------------------------------
# Workers (one process per Python implementation)
# --------------------------------------------------------------------------


def rss_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    """Resets the kernel's peak-RSS mark; False where that is not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class FreshCopy:
    """Stands in for a variable: [:] copies the values into a new array."""

    def __init__(self, values):
        self.values = values

    def __getitem__(self, key):
        return np.positive(self.values, out=np.empty_like(self.values))


class Worker:
    def __init__(self, name):
        self.name = name
        self.files = {}
        self.handles = {}
        self.pools = {}
        if name == "module":
            import Vextrum_netcdf as lib

            self.lib = lib
        elif name == "netcdf4":
            import netCDF4 as lib

            self.lib = lib
        elif name == "numpy":
            self.lib = None
        else:
            raise SystemExit("unknown worker %s" % name)

    def info(self):
        if self.name == "netcdf4":
            return {"version": self.lib.__version__,
                    "libversion": self.lib.__netcdf4libversion__,
                    "file": self.lib.__file__}
        if self.name == "module":
            return {"file": self.lib.__file__}
        return {"version": np.__version__}

    # --- handles -----------------------------------------------------------

    def open_read(self, path):
        if self.name == "module":
            return self.lib.NetCDFFile(path, "r")
        f = self.lib.Dataset(path, "r")
        f.set_auto_maskandscale(False)
        return f

    def var(self, path):
        """The variable v of a read-only file, opened once per worker."""
        if path not in self.files:
            f = self.open_read(path)
            self.files[path] = (f, f.variables["v"])
        return self.files[path][1]

    def create(self, path, dims, name="v"):
        if self.name == "module":
            f = self.lib.NetCDFFile(path, "w")
            for dname, size in dims:
                f.createDimension(dname, size)
            v = f.createVariable(name, "f", tuple(d for d, _ in dims))
        else:
            f = self.lib.Dataset(path, "w", format="NETCDF3_CLASSIC")
            for dname, size in dims:
                f.createDimension(dname, size)
            v = f.createVariable(name, "f4", tuple(d for d, _ in dims))
            v.set_auto_maskandscale(False)
        return f, v

    # --- workloads -----------------------------------------------------------
    # Each returns (seconds, result); result is what the check looks at.

    def prepare(self, req):
        """Everything a workload needs that is not measured; returns a
        closure that runs one measured sample."""
        w = req["w"]
        path = req.get("path")
        if w == "W1":
            if self.name == "numpy":
                return self.numpy_full(path)
            v = self.var(path)
            return lambda: v[:]
        if w == "W2":
            st, sy, sx = req["strides"]
            if self.name == "numpy":
                return self.numpy_strided(path, st, sy, sx)
            v = self.var(path)
            return lambda: v[::st, ::sy, ::sx]
        if w == "W3":
            v = self.var(path)
            idx = [tuple(r) for r in np.fromfile(req["index"], dtype=np.int32).reshape(-1, 3).tolist()]
            if req["mode"] == "verify":
                return lambda: np.array([v[i, j, k] for i, j, k in idx], dtype=np.float32)

            def loop():
                for i, j, k in idx:
                    v[i, j, k]

            return loop
        if w == "W4":
            v = self.var(path)
            idx = [tuple(r) for r in np.fromfile(req["index"], dtype=np.int32).reshape(-1, 2).tolist()]
            if req["mode"] == "verify":
                return lambda: np.concatenate([v[t, y] for t, y in idx])

            def loop():
                for t, y in idx:
                    v[t, y]

            return loop
        if w == "W12":
            v = self.var(path)
            t = req["t"]
            rows = np.fromfile(req["index"], dtype=np.int64)
            return lambda: v[t, rows]
        if w == "W9":
            return self.threaded_reads(req)
        if w == "W5":
            ncol = req["ncol"]
            rows = list(np.fromfile(req["data"], dtype=np.float32).reshape(-1, ncol))
            out = req["out"]

            def append():
                f, v = self.create(out, [("time", None), ("x", ncol)])
                for i, row in enumerate(rows):
                    v[i] = row
                f.close()

            return append
        if w == "W6":
            n = req["n"]
            value = 0.0 if req["kind"] == "zero" else np.arange(n, dtype=np.float32)
            out = req["out"]

            def fill():
                f, v = self.create(out, [("y", n), ("x", n)])
                v[:] = value
                f.close()

            return fill
        if w in ("W7", "W11") and (w == "W7" or self.name == "module"):
            def touch():
                f = self.open_read(path)
                dicts = [v.__dict__ for v in f.variables.values()]
                dicts.append(f.__dict__)
                nvars = len(f.variables)
                f.close()
                return nvars, dicts

            return touch
        if w == "W11":
            # netCDF4-python's plain open: the variables are listed, their
            # attributes are read only when asked for.
            def plain_open():
                f = self.lib.Dataset(path, "r")
                nvars = len(f.variables)
                f.close()
                return nvars, None

            return plain_open
        if w == "W10":
            ncol = req["ncol"]
            rows = list(np.fromfile(req["data"], dtype=np.float32).reshape(-1, ncol))
            points = [tuple(p) for p in np.fromfile(req["points"], dtype=np.int32).reshape(-1, 2).tolist()]
            records = np.fromfile(req["rows"], dtype=np.int32).tolist()
            out = req["out"]
            verify = req["mode"] == "verify"

            def mixed():
                f, v = self.create(out, [("time", None), ("x", ncol)])
                for i, row in enumerate(rows):
                    v[i] = row
                if verify:
                    got = [np.array([v[i, j] for i, j in points], dtype=np.float32)]
                    got += [v[i] for i in records]
                else:
                    got = None
                    for i, j in points:
                        v[i, j]
                    for i in records:
                        v[i]
                f.close()
                return None if got is None else np.concatenate(got)

            return mixed
        raise ValueError("unknown workload %s" % w)

    def threaded_reads(self, req):
        """Whole reads of the variables named, in req["threads"] persistent
        threads that start together (1: one after another in this thread)."""
        key = (tuple(req["paths"]), tuple(req["names"]), req["threads"])
        if key in self.pools:
            return self.pools[key]
        handles = []
        for path, name in zip(req["paths"], req["names"]):
            if self.name == "numpy":
                # No reader: the same bytes copied from memory into fresh
                # arrays (a ufunc, which releases the interpreter), the cost
                # of filling new results with no file involved.
                handles.append(FreshCopy(self.memory_copy(path, name)))
                continue
            if path not in self.handles:
                self.handles[path] = self.open_read(path)
            handles.append(self.handles[path].variables[name])
        n = req["threads"]
        if n == 1:
            run = lambda: [v[:] for v in handles]  # noqa: E731
        else:
            import threading

            start, done = threading.Barrier(n + 1), threading.Barrier(n + 1)
            results, failures = [None] * len(handles), []

            def work(i):
                while True:
                    start.wait()
                    try:
                        results[i] = handles[i][:]
                    except Exception as exc:  # reported by the driver
                        failures.append(repr(exc))
                    done.wait()

            for i in range(n):
                threading.Thread(target=work, args=(i,), daemon=True).start()

            def run():
                start.wait()
                done.wait()
                if failures:
                    raise RuntimeError(failures[0])
                out = list(results)
                results[:] = [None] * len(handles)
                return out

        self.pools[key] = run
        return run

    def memory_copy(self, path, name):
        """The values of variable `name` of a make_vars file, read once: the
        file's variables are its last bytes, 32 MiB each, in order."""
        key = (path, name)
        if key not in self.handles:
            n = 8 * NY * NX
            one_file = os.path.basename(path) == "w9_one.nc"
            after = 8 - int(name[1:]) if one_file else 1  # variables from this one to the end
            with open(path, "rb") as f:
                f.seek(os.path.getsize(path) - 4 * n * after)
                self.handles[key] = np.frombuffer(f.read(4 * n), dtype=">f4").astype(np.float32)
        return self.handles[key]

    def numpy_full(self, path):
        n = NT * NY * NX
        offset = os.path.getsize(path) - 4 * n

        def read():
            buf = np.empty(n, dtype=np.float32)
            with open(path, "rb", buffering=0) as f:
                f.seek(offset)
                f.readinto(memoryview(buf).cast("B"))
            buf.byteswap(inplace=True)
            return buf.reshape(NT, NY, NX)

        return read

    def numpy_strided(self, path, st, sy, sx):
        offset = os.path.getsize(path) - 4 * NT * NY * NX
        plane_bytes = 4 * NY * NX

        def read():
            out = np.empty(((NT + st - 1) // st, (NY + sy - 1) // sy, (NX + sx - 1) // sx), dtype=np.float32)
            plane = np.empty((NY, NX), dtype=">f4")
            with open(path, "rb", buffering=0) as f:
                for k, t in enumerate(range(0, NT, st)):
                    f.seek(offset + t * plane_bytes)
                    f.readinto(memoryview(plane.reshape(-1).view(np.uint8)))
                    out[k] = plane[::sy, ::sx]
            return out

        return read

    def result_summary(self, req, result):
        w = req["w"]
        if w in ("W5", "W6"):
            return {}
        if w in ("W7", "W11"):
            nvars, dicts = result
            if dicts is None:
                return {"digest": [nvars]}
            natts, text, total = attr_digest(dicts)
            return {"digest": [nvars, natts, text, total]}
        if w == "W9":
            return {"sum": checksum(np.concatenate([np.ravel(a) for a in result]))}
        return {"sum": checksum(result), "shape": list(np.shape(result))}

    def handle(self, req):
        op = req["op"]
        if op == "info":
            return self.info()
        run = self.prepare(req)
        gc.collect()
        if req["mode"] == "mem":
            base = rss_bytes("VmRSS")
            exact = reset_peak()
            result = run()
            peak = rss_bytes("VmHWM") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
            del result
            return {"extra": peak - base, "exact": exact}
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.perf_counter()
        result = run()
        t1 = time.perf_counter()
        answer = {"t": t1 - t0, "minflt": resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults}
        if req["mode"] == "verify":
            answer.update(self.result_summary(req, result))
        return answer


def worker_main(name):
    try:
        worker = Worker(name)
    except Exception as exc:  # reported to the driver, which leaves it out
        print(json.dumps({"error": "%s: %s" % (type(exc).__name__, exc)}), flush=True)
        return
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = worker.handle(json.loads(line))
        except Exception as exc:
            answer = {"error": "%s: %s" % (type(exc).__name__, exc)}
        print(json.dumps(answer), flush=True)


# --------------------------------------------------------------------------
# Driver
# --------------------------------------------------------------------------


class PyImpl:
    """A Python implementation: a persistent worker process."""

    def __init__(self, key, label, python, worker, env=None, cpus=None):
        self.key, self.label, self.python, self.worker = key, label, python, worker
        self.env, self.cpus = env, cpus  # extra environment; CPUs to run on
        self.proc = None
        self.error = None

    def start(self):
        if self.proc is None and self.error is None:
            self.proc, self.error = self.spawn()
        return self.error is None

    def spawn(self):
        env = dict(os.environ, **self.env) if self.env else None
        cpus = self.cpus
        proc = subprocess.Popen([self.python, os.path.abspath(__file__), "--worker", self.worker],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                                preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        hello = json.loads(proc.stdout.readline() or '{"error": "worker died"}')
        if "error" in hello:
            proc.stdin.close()
            proc.wait()
            return None, hello["error"]
        return proc, None

    def request(self, req, proc=None):
        proc = proc or self.proc
        proc.stdin.write(json.dumps(req) + "\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError("%s worker died" % self.label)
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError("%s: %s" % (self.label, answer["error"]))
        return answer

    def measure_memory(self, req):
        """One run in a fresh process, its peak RSS above the RSS it had
        just before the run."""
        proc, err = self.spawn()
        if err:
            raise RuntimeError(err)
        try:
            return self.request(dict(req, mode="mem"), proc)["extra"]
        finally:
            proc.stdin.close()
            proc.wait()

    def stop(self):
        if self.proc:
            self.proc.stdin.close()
            self.proc.wait()
            self.proc = None


class CImpl:
    """The C floor: one `floor serve` process."""

    def __init__(self, binary):
        self.binary = binary
        self.proc = None

    def start(self):
        if self.proc is None:
            self.proc = subprocess.Popen([self.binary, "serve"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        return True

    @staticmethod
    def parse(line, what):
        words = line.split()
        if not words or words[0] != "ok":
            raise RuntimeError("C floor %s: %s" % (what, line.strip() or "died"))
        return {"t": float(words[1]), "sum": words[2], "extra": words[3:]}

    def request(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return self.parse(self.proc.stdout.readline(), cmd.split()[0])

    def measure_memory(self, cmd):
        """One run in a fresh process that measures its own peak RSS above
        its RSS just before the run."""
        out = subprocess.run([self.binary, "mem"] + cmd.split(), capture_output=True,
                             text=True).stdout.splitlines()
        self.parse(out[0] if out else "", cmd.split()[0])
        if len(out) < 2 or not out[1].startswith("mem ") or int(out[1].split()[1]) < 0:
            raise RuntimeError("no peak RSS from the C floor")
        return int(out[1].split()[1])

    def stop(self):
        if self.proc:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait()
            self.proc = None


class Row:
    """One workload line of the table."""

    def __init__(self, key, title, unit, per, ref, target, impls, expect=None, check=None,
                 mem_limit=None, out=None, ratio_limit=None, judge=None):
        self.key, self.title, self.unit, self.per = key, title, unit, per
        self.ref = ref                # impl key of the mod/C column
        self.judge = judge or ref     # impl key the target compares the module with
        self.target = target          # text of the target
        self.ratio_limit = ratio_limit
        self.impls = impls            # impl key -> request (dict for Python, str for C)
        self.expect = expect          # expected checksum of the result
        self.check = check            # callable(impl_key) -> error text or None, for writes
        self.mem_limit = mem_limit    # bytes, for the module's extra memory
        self.out = out or {}          # impl key -> output file to clear before each sample
        self.samples = {}
        self.verified = {}
        self.memory = {}
        self.notes = []
        self.wanted = {}
        self.digests = {}


def build_c(tmp):
    """Compiles floor.c against the library pkg-config names, i.e. the one
    the module links.  Any C compiler will do: $CC, cc, gcc, or g++ told
    that the source is C."""
    binary = os.path.join(tmp, "floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "netcdf"], check=True,
                           capture_output=True, text=True).stdout.split()
    if os.environ.get("CC"):
        compiler = os.environ["CC"].split()
    else:
        found = [c for c in ("cc", "gcc", "g++") if shutil.which(c)]
        if not found:
            raise SystemExit("bench: no C compiler (cc, gcc or g++) found")
        compiler = [found[0]] + (["-x", "c"] if found[0] == "g++" else [])
    subprocess.run(compiler + ["-O2", "-Wall", "-o", binary, os.path.join(HERE, "floor.c"), "-x", "none"]
                   + flags, check=True)
    return binary


def system_lib_version():
    try:
        import ctypes
        import ctypes.util

        lib = ctypes.CDLL(ctypes.util.find_library("netcdf"))
        lib.nc_inq_libvers.restype = ctypes.c_char_p
        return lib.nc_inq_libvers().decode().split()[0]
    except Exception:
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "?"


def data_checksum(path, count, dtype=">f4"):
    """Checksum of the last `count` values of a classic file: the data of its
    only variable, read as bytes, independent of any netCDF reader."""
    with open(path, "rb") as f:
        f.seek(-4 * count, os.SEEK_END)
        data = np.frombuffer(f.read(4 * count), dtype=dtype)
    return checksum(data.astype(np.float32))


def numrecs(path):
    with open(path, "rb") as f:
        head = f.read(8)
    return int.from_bytes(head[4:8], "big")


def make_rows(args, tmp, selected):
    grid = os.path.join(tmp, "grid.nc")
    rows = []
    n_points = 20_000 if args.quick else 100_000
    n_rows = 5_000 if args.quick else 20_000
    n_recs = 1_000 if args.quick else 5_000
    rng = np.random.default_rng(20240611)

    if "W1" in selected or "W8" in selected:
        expect = checksum(np.concatenate([grid_plane(t).reshape(-1) for t in range(NT)]))
        rows.append(Row("W1", "W1 full read v[:], 256 MiB", "ms", 1, "C",
                        "<= 0.55 x C, <= netCDF4", {
                            "module": {"w": "W1", "path": grid},
                            "netcdf4": {"w": "W1", "path": grid},
                            "netcdf4sys": {"w": "W1", "path": grid},
                            "C": "W1 %s" % grid,
                            "numpy": {"w": "W1", "path": grid}},
                        expect=expect, ratio_limit=0.55,
                        mem_limit=int(1.10 * 4 * NT * NY * NX)))

    if "W2" in selected:
        for label, (st, sy, sx) in (("[::2,::2,::2]", (2, 2, 2)), ("[:,::4,::4]", (1, 4, 4))):
            planes = [grid_plane(t)[::sy, ::sx] for t in range(0, NT, st)]
            expect = checksum(np.stack(planes))
            size = sum(p.nbytes for p in planes)
            req = {"w": "W2", "path": grid, "strides": [st, sy, sx]}
            rows.append(Row("W2" + ("a" if st == 2 else "b"), "W2 strided v%s" % label, "ms", 1,
                            "C", "<= 0.8 x C rows", {
                                "module": req, "netcdf4": req, "netcdf4sys": req,
                                "C": "W2rows %s %d %d %d" % (grid, st, sy, sx),
                                "Cvars": "W2vars %s %d %d %d" % (grid, st, sy, sx),
                                "numpy": req},
                            expect=expect, ratio_limit=0.8, mem_limit=max(size, 64 * MiB)))

    if "W3" in selected:
        idx = np.stack([rng.integers(0, NT, n_points), rng.integers(0, NY, n_points),
                        rng.integers(0, NX, n_points)], axis=1).astype(np.int32)
        path = os.path.join(tmp, "points.i32")
        idx.tofile(path)
        expect = checksum(grid_values((idx[:, 0].astype(np.uint64) * NY + idx[:, 1]) * NX + idx[:, 2]))
        req = {"w": "W3", "path": grid, "index": path}
        rows.append(Row("W3", "W3 %d reads v[i,j,k]" % n_points, "us/read", n_points, "C",
                        "<= 0.7 x C var1", {"module": req, "netcdf4": req, "netcdf4sys": req,
                                            "C": "W3 %s %s" % (grid, path)},
                        expect=expect, ratio_limit=0.7))

    if "W4" in selected:
        idx = np.stack([rng.integers(0, NT, n_rows), rng.integers(0, NY, n_rows)],
                       axis=1).astype(np.int32)
        path = os.path.join(tmp, "rows.i32")
        idx.tofile(path)
        base = (idx[:, 0].astype(np.uint64) * NY + idx[:, 1]) * NX
        expect = checksum(grid_values(base[:, None] + np.arange(NX, dtype=np.uint64)[None, :]))
        req = {"w": "W4", "path": grid, "index": path}
        rows.append(Row("W4", "W4 %d row reads v[t,y]" % n_rows, "us/read", n_rows, "C",
                        "<= 0.8 x C vara", {"module": req, "netcdf4": req, "netcdf4sys": req,
                                            "C": "W4 %s %s" % (grid, path)},
                        expect=expect, ratio_limit=0.8))

    if "W5" in selected:
        ncol = 1000
        data = rng.standard_normal((n_recs, ncol)).astype(np.float32)
        path = os.path.join(tmp, "append.f32")
        data.tofile(path)
        expect = checksum(data)
        outs = {k: os.path.join(tmp, "w5_%s.nc" % k) for k in ("module", "netcdf4", "netcdf4sys", "C")}

        def check_w5(key, outs=outs, expect=expect, n_recs=n_recs, ncol=ncol):
            if numrecs(outs[key]) != n_recs:
                return "%d records on disk" % numrecs(outs[key])
            if data_checksum(outs[key], n_recs * ncol) != expect:
                return "data on disk differs"
            return None

        impls = {k: {"w": "W5", "data": path, "ncol": ncol, "out": outs[k]}
                 for k in ("module", "netcdf4", "netcdf4sys")}
        impls["C"] = "W5 %s %s %d" % (outs["C"], path, ncol)
        rows.append(Row("W5", "W5 append %d records, close" % n_recs, "ms", 1, "C",
                        "<= 0.75 x C", impls, check=check_w5, out=outs, ratio_limit=0.75))

    if "W6" in selected:
        n = 4000
        for kind, label in (("zero", "v[:] = 0.0"), ("row", "v[:] = row")):
            expect = checksum(np.zeros(n * n, np.float32) if kind == "zero"
                              else np.tile(np.arange(n, dtype=np.float32), n))
            outs = {k: os.path.join(tmp, "w6_%s_%s.nc" % (kind, k))
                    for k in ("module", "netcdf4", "netcdf4sys", "C")}

            def check_w6(key, outs=outs, expect=expect):
                if data_checksum(outs[key], n * n) != expect:
                    return "data on disk differs"
                return None

            impls = {k: {"w": "W6", "n": n, "kind": kind, "out": outs[k]}
                     for k in ("module", "netcdf4", "netcdf4sys")}
            impls["C"] = "W6 %s %d %s" % (outs["C"], n, kind)
            rows.append(Row("W6" + ("a" if kind == "zero" else "b"),
                            "W6 4000x4000 %s, close" % label, "ms", 1, "C",
                            "<= 0.75 x C ready buffer", impls, check=check_w6, out=outs,
                            ratio_limit=0.75, mem_limit=64 * MiB))

    if "W7" in selected:
        path = os.path.join(tmp, "attrs.nc")
        req = {"w": "W7", "path": path}
        rows.append(Row("W7", "W7 open, 2000 vars x 20 atts", "ms", 1, "C", "<= 0.8 x C",
                        {"module": req, "netcdf4": req, "netcdf4sys": req, "C": "W7 %s" % path},
                        ratio_limit=0.8))

    if "W10" in selected:
        ncol, n_points, n_back = 1000, n_recs, n_recs // 5
        data = rng.standard_normal((n_recs, ncol)).astype(np.float32)
        path = os.path.join(tmp, "mixed.f32")
        data.tofile(path)
        points = np.stack([rng.integers(0, n_recs, n_points), rng.integers(0, ncol, n_points)],
                          axis=1).astype(np.int32)
        back = rng.integers(0, n_recs, n_back).astype(np.int32)
        points_path, back_path = os.path.join(tmp, "mixed_points.i32"), os.path.join(tmp, "mixed_rows.i32")
        points.tofile(points_path)
        back.tofile(back_path)
        expect = checksum(np.concatenate([data[points[:, 0], points[:, 1]], data[back].reshape(-1)]))
        written = checksum(data)
        outs = {k: os.path.join(tmp, "w10_%s.nc" % k) for k in ("module", "netcdf4", "netcdf4sys", "C")}

        def check_w10(key, outs=outs, written=written, n_recs=n_recs, ncol=ncol):
            if numrecs(outs[key]) != n_recs:
                return "%d records on disk" % numrecs(outs[key])
            if data_checksum(outs[key], n_recs * ncol) != written:
                return "data on disk differs"
            return None

        impls = {k: {"w": "W10", "data": path, "ncol": ncol, "points": points_path, "rows": back_path,
                     "out": outs[k]} for k in ("module", "netcdf4", "netcdf4sys")}
        impls["C"] = "W10 %s %s %d %s %s" % (outs["C"], path, ncol, points_path, back_path)
        rows.append(Row("W10", "W10 append %d, read %d back" % (n_recs, n_points + n_back), "ms", 1,
                        "C", "<= 1.0 x C", impls, expect=expect, check=check_w10, out=outs,
                        ratio_limit=1.0))

    if "W12" in selected:
        t = NT // 3
        for label, positions in (("a", np.sort(rng.choice(NY, 100, replace=False))),
                                 ("b", rng.integers(0, NY, 100))):
            path = os.path.join(tmp, "w12%s.i64" % label)
            positions.astype(np.int64).tofile(path)
            base = (np.uint64(t) * NY + positions.astype(np.uint64)) * NX
            expect = checksum(grid_values(base[:, None] + np.arange(NX, dtype=np.uint64)[None, :]))
            # The C floor reads the same rows one nc_get_vara call each (W4's loop).
            pairs = os.path.join(tmp, "w12%s.i32" % label)
            np.stack([np.full(positions.size, t), positions], axis=1).astype(np.int32).tofile(pairs)
            req = {"w": "W12", "path": grid, "t": t, "index": path}
            kind = "sorted rows" if label == "a" else "rows, repeats"
            rows.append(Row("W12" + label, "W12%s v[t,rows], 100 %s" % (label, kind), "ms", 1,
                            "C", ">= 5 x faster than netCDF4",
                            {"module": req, "netcdf4": req, "netcdf4sys": req,
                             "C": "W4 %s %s" % (grid, pairs)},
                            expect=expect, ratio_limit=0.2, judge="netcdf4"))

    if "W11" in selected:
        path = os.path.join(tmp, "attrs20k.nc")
        req = {"w": "W11", "path": path}
        rows.append(Row("W11", "W11 open, 20000 vars x 20 atts", "ms", 1, "C",
                        "< netCDF4 plain open", {"module": req, "netcdf4": req, "netcdf4sys": req,
                                                  "C": "W7 %s" % path},
                        ratio_limit=1.0, judge="netcdf4"))
    return rows


LABELS = {"module": "module", "netcdf4": "netCDF4-py", "netcdf4sys": "nc4-py sys",
          "C": "C floor", "Cvars": "C vars", "numpy": "NumPy"}


def run_row(row, impls, args, log):
    """Warm-up with verification, then interleaved timed rounds."""
    keys = [k for k in row.impls if k in impls]
    cmd = {}
    for key in keys:
        impl = impls[key]
        req = row.impls[key]
        if key in row.out and os.path.exists(row.out[key]):
            os.unlink(row.out[key])
        try:
            if isinstance(impl, PyImpl):
                if not impl.start():
                    continue
                answer = impl.request(dict(req, op="run", mode="verify"))
            else:
                impl.start()
                answer = impl.request(req)
        except RuntimeError as exc:
            row.verified[key] = "FAILED: %s" % exc
            continue
        err = None
        if row.expect is not None and answer.get("sum") != row.expect:
            err = "wrong data (checksum %s, expected %s)" % (answer.get("sum"), row.expect)
        if row.check is not None:
            err = err or row.check(key)
        if row.key in ("W7", "W11"):
            digest = answer.get("digest")
            if digest is None:
                w = answer["extra"]
                digest = [int(w[0]), int(w[1]), int(w[2]), float(w[3])]
            row.digests[key] = digest
        row.verified[key] = err or "ok"
        if err:
            continue
        cmd[key] = req
        # Fewer samples for what is slow, so the whole run stays short.
        wanted = args.repeats
        if answer["t"] > 0:
            wanted = max(1, min(args.repeats, int(args.budget / answer["t"])))
        if answer["t"] > args.budget * 3:
            wanted = 0
            row.samples[key] = [answer["t"]]
            row.notes.append("%s: warm-up run only (%.1f s)" % (LABELS[key], answer["t"]))
        else:
            row.samples[key] = []
        row.wanted[key] = wanted
    if row.key in ("W7", "W11") and row.digests:
        ref = row.digests.get("C")
        for key, digest in row.digests.items():
            # A plain open reports the number of variables only.
            n = min(len(digest), 3)
            if ref and (digest[:n] != ref[:n] or
                        (len(digest) > 3 and abs(digest[3] - ref[3]) > 1e-9 * max(1.0, abs(ref[3])))):
                row.verified[key] = "attributes differ: %s vs C %s" % (digest, ref)
                cmd.pop(key, None)
                row.samples.pop(key, None)
    rounds = max([row.wanted.get(k, 0) for k in cmd] or [0])
    for r in range(rounds):
        order = list(cmd)
        order = order[r % len(order):] + order[:r % len(order)]
        for key in order:
            if len(row.samples[key]) >= row.wanted[key]:
                continue
            if key in row.out and os.path.exists(row.out[key]):
                os.unlink(row.out[key])
            impl = impls[key]
            if isinstance(impl, PyImpl):
                answer = impl.request(dict(cmd[key], op="run", mode="time"))
            else:
                answer = impl.request(cmd[key])
            row.samples[key].append(answer["t"])
    for path in row.out.values():
        if os.path.exists(path):
            os.unlink(path)
    log("  %s done" % row.key)


def run_memory(row, impls, log):
    for key, req in row.impls.items():
        impl = impls.get(key)
        if impl is None or row.verified.get(key) != "ok":
            continue
        try:
            if isinstance(impl, PyImpl):
                row.memory[key] = impl.measure_memory(dict(req, op="run"))
            else:
                row.memory[key] = impl.measure_memory(req)
        except RuntimeError as exc:
            row.notes.append("memory of %s: %s" % (LABELS[key], exc))
    for path in row.out.values():
        if os.path.exists(path):
            os.unlink(path)


def median(xs):
    return statistics.median(xs) if xs else None


def fmt(x, width=10):
    if x is None:
        return "-".rjust(width)
    if x >= 1000:
        return ("%.0f" % x).rjust(width)
    if x >= 10:
        return ("%.1f" % x).rjust(width)
    return ("%.3g" % x).rjust(width)


def quartiles(xs):
    xs = sorted(xs)
    if len(xs) < 3:
        return xs[0], xs[-1]
    q = statistics.quantiles(xs, n=4)
    return q[0], q[2]


def verdict(mine, theirs, limit):
    """'yes' when the median ratio is within the limit; '~' when it is not
    but the module's lower quartile is within the limit of the other's upper
    quartile (a difference the noise of this run cannot tell apart); else
    'NO'."""
    if statistics.median(mine) <= limit * statistics.median(theirs):
        return "yes"
    if len(mine) > 1 and len(theirs) > 1 and quartiles(mine)[0] <= limit * quartiles(theirs)[1]:
        return "~"
    return "NO"


def report(rows, columns, results):
    """Prints the table; returns the list of target verdicts."""
    scale = {"ms": 1e3, "us/read": 1e6}
    head = "%-34s %-8s" % ("workload", "unit") + "".join(LABELS[c].rjust(11) for c in columns)
    head += "%9s%9s  %-26s %s" % ("mod/nc4", "mod/C", "target", "met")
    print(head)
    print("-" * len(head))
    verdicts = []
    for row in rows:
        fig = {}
        for key, xs in row.samples.items():
            m = median(xs)
            if m is not None:
                fig[key] = m * scale[row.unit] / row.per
        mod, nc4, ref = fig.get("module"), fig.get("netcdf4"), fig.get(row.ref)
        r_nc4 = mod / nc4 if mod and nc4 else None
        r_ref = mod / ref if mod and ref else None
        met = "-"
        if mod and fig.get(row.judge):
            met = verdict(row.samples["module"], row.samples[row.judge], row.ratio_limit)
            if row.key == "W1" and r_nc4 is not None:
                other = verdict(row.samples["module"], row.samples["netcdf4"], 1.0)
                met = max(met, other, key=["yes", "~", "NO"].index)
        elif row.verified.get("module", "").startswith(("FAILED", "wrong", "data", "attrib")):
            met = "NO (%s)" % ("wrong result" if "FAILED" not in row.verified["module"] else "failed")
        verdicts.append((row.key, met))
        line = "%-34s %-8s" % (row.title, row.unit)
        line += "".join(fmt(fig.get(c)) + " " for c in columns)
        line += "%9s%9s  %-26s %s" % ("%.2f" % r_nc4 if r_nc4 else "-",
                                      "%.2f" % r_ref if r_ref else "-", row.target, met)
        print(line)
    return verdicts


def report_memory(rows, columns):
    mem_rows = [r for r in rows if r.mem_limit and r.memory]
    if not mem_rows:
        return []
    print()
    print("Extra memory (peak RSS during the call above RSS before it, fresh process each), MiB")
    head = "%-34s" % "workload" + "".join(LABELS[c].rjust(11) for c in columns) + "%10s  %s" % ("limit", "met")
    print(head)
    print("-" * len(head))
    verdicts = []
    for row in mem_rows:
        title = "W8 peak memory of W1" if row.key == "W1" else row.title
        key = "W8" if row.key == "W1" else row.key + " mem"
        m = row.memory.get("module")
        met = "-" if m is None else ("yes" if m <= row.mem_limit else "NO")
        verdicts.append((key, met))
        line = "%-34s" % title
        line += "".join(fmt(row.memory[c] / MiB if c in row.memory else None) + " " for c in columns)
        line += "%10.1f  %s" % (row.mem_limit / MiB, met)
        print(line)
    return verdicts


# --------------------------------------------------------------------------
# W9: reads in threads
# --------------------------------------------------------------------------

W9_CONFIGS = [
    # key, label, worker, extra environment, threads
    ("lib1", "module, library path, 1 thread", "module", {"VEXTRUM_NETCDF_DIRECT": "0"}, 1),
    ("dir1", "module, direct, 1 thread, no split", "module", {"VEXTRUM_NETCDF_THREADS": "1"}, 1),
    ("dir1s", "module, direct, 1 thread", "module", {}, 1),
    ("dir8", "module, direct, 8 threads", "module", {}, 8),
    ("lib8", "module, library path, 8 threads", "module", {"VEXTRUM_NETCDF_DIRECT": "0"}, 8),
    ("nc4_1", "netCDF4-python, 1 thread", "netcdf4", {}, 1),
    ("nc4_8", "netCDF4-python, 8 threads", "netcdf4", {}, 8),
    ("copy1", "NumPy copy into new arrays, 1 thread", "numpy", {}, 1),
    ("copy8", "NumPy copy into new arrays, 8 threads", "numpy", {}, 8),
]
W9_TARGETS = [("dir8", "lib1", 4.0), ("dir8", "dir1", 2.5)]  # at least this many times the throughput


def make_w9_data(binary, tmp):
    one = os.path.join(tmp, "w9_one.nc")
    CImpl.parse(subprocess.run([binary, "make_vars", one, "8", "0"], capture_output=True,
                               text=True).stdout, "make_vars")
    files = []
    for i in range(8):
        path = os.path.join(tmp, "w9_f%d.nc" % i)
        CImpl.parse(subprocess.run([binary, "make_vars", path, "1", str(i)], capture_output=True,
                                   text=True).stdout, "make_vars")
        files.append(path)
    names = ["v%d" % i for i in range(8)]
    return {"one file": ([one] * 8, names), "8 files": (files, names)}


def run_w9(args, tmp, binary, cpus, log, saved=None):
    """Every configuration in a worker of its own on the CPUs given; samples
    interleaved round by round.  Returns the printed lines and verdicts, and
    puts the samples of each layout into `saved` if given."""
    layouts = make_w9_data(binary, tmp)
    expect = checksum(np.concatenate([grid_plane(t).reshape(-1) for t in range(NT)]))
    lines, verdicts, notes = [], [], []
    for layout, (paths, names) in layouts.items():
        log("running W9, %s" % layout)
        workers, samples, faults, failed = {}, {}, {}, {}
        for key, label, worker, env, threads in W9_CONFIGS:
            impl = PyImpl(key, label, sys.executable, worker, env=env, cpus=cpus)
            req = {"op": "run", "w": "W9", "paths": paths, "names": names, "threads": threads}
            if not impl.start():
                notes.append("W9 %s: %s not available: %s" % (layout, label, impl.error))
                continue
            try:
                answer = impl.request(dict(req, mode="verify"))
            except RuntimeError as exc:
                notes.append("W9 %s: %s FAILED: %s" % (layout, label, exc))
                impl.proc = None
                continue
            if answer.get("sum") != expect:
                notes.append("W9 %s: %s read wrong data" % (layout, label))
                failed[key] = "wrong data"
                impl.stop()
                continue
            workers[key] = (impl, req)
            samples[key], faults[key] = [], []
        for _ in range(args.repeats):
            for key, (impl, req) in list(workers.items()):
                try:
                    answer = impl.request(dict(req, mode="time"))
                except RuntimeError as exc:
                    notes.append("W9 %s: %s FAILED during timing: %s" % (layout, key, exc))
                    del workers[key]
                    continue
                samples[key].append(answer["t"])
                faults[key].append(answer["minflt"])
        for impl, _ in workers.values():
            impl.stop()
        if saved is not None:
            saved[layout] = {"samples": samples, "faults": faults, "failed": failed,
                             "labels": {key: label for key, label, *_ in W9_CONFIGS}}
        lines.append("W9 %s: 8 x 32 MiB whole reads" % layout)
        for key, label, *_ in W9_CONFIGS:
            if not samples.get(key):
                lines.append("  %-40s %s" % (label, "-"))
                continue
            t = statistics.median(samples[key])
            lines.append("  %-40s %8.1f ms %7.2f GiB/s %9d minor faults" % (
                label, t * 1e3, 0.25 / t, statistics.median(faults[key])))
        for mine, ref, factor in W9_TARGETS:
            if samples.get(mine) and samples.get(ref):
                gain = statistics.median(samples[ref]) / statistics.median(samples[mine])
                met = verdict(samples[mine], samples[ref], 1.0 / factor)
                lines.append("  %s / %s throughput: %.2f x (target >= %.1f x) %s" % (mine, ref, gain, factor, met))
                verdicts.append(("W9 %s %s/%s" % (layout, mine, ref), met))
            else:
                verdicts.append(("W9 %s %s/%s" % (layout, mine, ref), "NO (not measured)"))
    return lines, verdicts, notes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true",
                        help="3 samples, smaller loops (W3 20,000, W4 5,000, W5 1,000)")
    parser.add_argument("-w", "--workloads", default="W1,W2,W3,W4,W5,W6,W7,W8,W9,W10,W11,W12",
                        help="comma-separated subset of W1..W12 (default: all)")
    parser.add_argument("--repeats", type=int, help="timed samples per implementation (default 7, quick 3)")
    parser.add_argument("--budget", type=float,
                        help="seconds of timed samples per implementation and workload before "
                             "fewer samples are taken (default 6, quick 2)")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurements")
    parser.add_argument("--netcdf4-python", metavar="PYTHON",
                        help="another interpreter whose netCDF4 is built against the system library; "
                             "added as a further column")
    parser.add_argument("--cpu", type=int,
                        help="CPU that the driver and every implementation are pinned to "
                             "(default: the highest allowed one); -1 pins nothing")
    parser.add_argument("--tmpdir", help="where to make the temporary directory")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--json", metavar="FILE", help="also write all samples to FILE")
    args = parser.parse_args()
    if args.worker:
        worker_main(args.worker)
        return 0
    args.repeats = args.repeats or (3 if args.quick else 7)
    args.budget = args.budget or (2.0 if args.quick else 6.0)
    selected = {w.strip().upper() for w in args.workloads.split(",") if w.strip()}
    unknown = selected - {"W%d" % i for i in range(1, 13)}
    if unknown:
        parser.error("unknown workloads: %s" % ", ".join(sorted(unknown)))

    started = time.time()

    # Only one implementation runs at a time, so all of them share one CPU:
    # on a shared machine the cores differ in speed from moment to moment
    # (busy hyperthread siblings), and a worker that stays on a slow core
    # for its lifetime would skew every ratio.  BLAS threads, which NumPy
    # starts and which spin, would compete for that CPU; none is needed.
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    pinned = None
    allowed = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    if args.cpu != -1 and hasattr(os, "sched_setaffinity"):
        pinned = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {pinned})

    def log(msg):
        print("[%5.1fs] %s" % (time.time() - started, msg), file=sys.stderr, flush=True)

    tmp = tempfile.mkdtemp(prefix="vextrum-bench-", dir=args.tmpdir)
    impls = {}
    try:
        log("building the C floor in %s" % tmp)
        binary = build_c(tmp)
        c = CImpl(binary)
        impls["C"] = c
        impls["Cvars"] = c
        if selected & {"W1", "W2", "W3", "W4", "W8", "W12"}:
            log("writing the 256 MiB test grid")
            CImpl.parse(subprocess.run([binary, "make_grid", os.path.join(tmp, "grid.nc")],
                                       capture_output=True, text=True).stdout, "make_grid")
        if "W7" in selected:
            CImpl.parse(subprocess.run([binary, "make_attrs", os.path.join(tmp, "attrs.nc"), "2000", "20"],
                                       capture_output=True, text=True).stdout, "make_attrs")
        if "W11" in selected:
            CImpl.parse(subprocess.run([binary, "make_attrs", os.path.join(tmp, "attrs20k.nc"), "20000", "20"],
                                       capture_output=True, text=True).stdout, "make_attrs")
        log("computing expected results")
        rows = make_rows(args, tmp, selected)

        py = [PyImpl("module", "module", sys.executable, "module"),
              PyImpl("netcdf4", "netCDF4-python", sys.executable, "netcdf4"),
              PyImpl("numpy", "NumPy", sys.executable, "numpy")]
        if args.netcdf4_python:
            py.append(PyImpl("netcdf4sys", "netCDF4-python (system lib)", args.netcdf4_python, "netcdf4"))
        notes = []
        for impl in py:
            if impl.start():
                impls[impl.key] = impl
            else:
                notes.append("%s not available: %s" % (impl.label, impl.error))
        info = {k: impls[k].request({"op": "info"}) for k in ("netcdf4", "netcdf4sys", "module") if k in impls}

        for row in rows:
            log("running %s" % row.key)
            run_row(row, impls, args, log)
        for impl in list(impls.values()):
            impl.stop()

        if not args.no_memory:
            for row in rows:
                if row.mem_limit and (row.key != "W1" or "W8" in selected):
                    log("memory of %s" % row.key)
                    run_memory(row, impls, log)
        w9_lines, w9_verdicts, w9_notes, w9_saved = [], [], [], {}
        if "W9" in selected:
            w9_lines, w9_verdicts, w9_notes = run_w9(args, tmp, binary, allowed, log, w9_saved)
        log("done")

        columns = [k for k in ("module", "netcdf4", "netcdf4sys", "C", "Cvars", "numpy")
                   if any(k in r.samples for r in rows)]
        print()
        print("Vextrum_netcdf benchmark, %d cores, %s, load average %.1f at the end%s" % (
            os.cpu_count(), "all on CPU %d" % pinned if pinned is not None else "not pinned",
            os.getloadavg()[0], ", quick" if args.quick else ""))
        print("system libnetcdf %s (module, C floor)" % system_lib_version(), end="")
        if "netcdf4" in info:
            print("; netCDF4-python %s with its bundled libnetcdf %s" % (
                info["netcdf4"]["version"], info["netcdf4"]["libversion"]), end="")
        if "netcdf4sys" in info:
            print("; netCDF4-python (sys) %s on libnetcdf %s" % (
                info["netcdf4sys"]["version"], info["netcdf4sys"]["libversion"]), end="")
        print()
        print("medians of up to %d timed runs after a warm-up; C floor is the reference of mod/C "
              "(W2: rows read with nc_get_vara, picked in memory; 'C vars' is one nc_get_vars call);"
              % args.repeats)
        print("met: yes, NO, or ~ when the median misses but the quartiles overlap (noise)")
        print()
        verdicts = [v for v in report(rows, columns, {}) if "W1" != v[0] or "W1" in selected] if rows else []
        if not args.no_memory:
            verdicts += report_memory(rows, columns)
        if w9_lines:
            print()
            print("Reads in threads, on %d CPUs (not pinned); medians of %d rounds" % (
                len(allowed) if allowed else os.cpu_count(), args.repeats))
            for line in w9_lines:
                print(line)
            verdicts += w9_verdicts
        print()
        problems = []
        for row in rows:
            for key, status in row.verified.items():
                if status != "ok":
                    problems.append("%s %s: %s" % (row.key, LABELS[key], status))
            for n in row.notes:
                problems.append("%s %s" % (row.key, n))
            for key, xs in row.samples.items():
                if row.wanted.get(key, 0) < args.repeats and key in row.wanted and row.wanted[key]:
                    problems.append("%s %s: %d timed runs (slow)" % (row.key, LABELS[key], len(xs)))
        for line in notes + problems + w9_notes:
            print("note: " + line)
        missed = [k for k, m in verdicts if m.startswith("NO")]
        close = [k for k, m in verdicts if m == "~"]
        print("targets met: %d of %d%s%s" % (
            sum(1 for _, m in verdicts if m == "yes"), len(verdicts),
            "; within noise (~): " + ", ".join(close) if close else "",
            "; missed: " + ", ".join(missed) if missed else ""))
        if args.json:
            # Per workload its samples (seconds per run), what the table shows
            # of it, and under "_run" the machine and versions, which
            # bench/plot.py puts in its captions.
            saved = {r.key: {"samples": r.samples, "memory": r.memory, "verified": r.verified,
                             "title": r.title, "ref": r.ref, "judge": r.judge,
                             "ratio_limit": r.ratio_limit, "target": r.target}
                     for r in rows}
            if w9_saved:
                saved["W9"] = w9_saved
            saved["_run"] = {
                "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(started)),
                "cores": os.cpu_count(), "cpu": cpu_model(), "pinned": pinned,
                "load_average": round(os.getloadavg()[0], 1), "quick": args.quick,
                "libnetcdf": system_lib_version(),
                "netcdf4_python": info.get("netcdf4", {}).get("version"),
                "netcdf4_libnetcdf": info.get("netcdf4", {}).get("libversion")}
            with open(args.json, "w") as f:
                json.dump(saved, f, indent=1)
        return 0
    finally:
        for impl in impls.values():
            impl.stop()
        if args.keep:
            print("kept %s" % tmp, file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
