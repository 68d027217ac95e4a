#!/usr/bin/env python3
"""A point series across many records, read locally: one pread per record.

    .venv/bin/python bench/local_runs.py [--records 20000] [--samples 21]

Times v[:, j, i] over every record of a CDF-2 file with the direct path
splitting the runs over threads (VEXTRUM_NETCDF_THREADS, default 4) and
with it never splitting (VEXTRUM_NETCDF_THREADS=1), warm (page cache) and
cold (the file's pages dropped with posix_fadvise before each sample), each
configuration in a process of its own; and the same preads made by
bench/pread_floor.c (compiled here) in 1 and 8 threads, the limit of the
read. Medians; only ratios from one run mean anything. Also the open + every attribute + close of a small CDF-1
file, against netCDF4-python's, as a reference for the open's cost.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def make(path, records, side):
    import Vextrum_netcdf as nc
    f = nc.NetCDFFile(path, "w", format="NETCDF3_64BIT_OFFSET")
    f.createDimension("t", None)
    f.createDimension("y", side)
    f.createDimension("x", side)
    v = f.createVariable("v", "f", ("t", "y", "x"))
    for first in range(0, records, 1000):
        n = min(1000, records - first)
        v[first:first + n, :, :] = np.ones((n, side, side), "f4")
    f.close()


def worker(path, samples, cold):
    import Vextrum_netcdf as nc
    f = nc.NetCDFFile(path)
    v = f.variables["v"]
    v[:, 5, 7]
    times = []
    fd = os.open(path, os.O_RDONLY)
    for _ in range(samples):
        if cold:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        start = time.perf_counter()
        v[:, 5, 7]
        times.append(time.perf_counter() - start)
    os.close(fd)
    print(json.dumps([statistics.median(times), nc._direct_path_info()["split"]]))


def open_attributes(folder, n):
    import netCDF4
    import Vextrum_netcdf as nc
    paths = []
    for i in range(n):
        p = os.path.join(folder, f"small{i}.nc")
        f = nc.NetCDFFile(p, "w")
        f.createDimension("x", 3)
        f.createVariable("v", "i", ("x",)).units = "m"
        f.title = "small"
        f.close()
        paths.append(p)

    def module():
        for p in paths:
            f = nc.NetCDFFile(p)
            dict(f.__dict__), {k: dict(v.__dict__) for k, v in f.variables.items()}
            f.close()

    def peer():
        for p in paths:
            with netCDF4.Dataset(p) as d:
                d.__dict__, {k: v.__dict__ for k, v in d.variables.items()}

    out = {}
    for name, fn in [("module", module), ("netCDF4-python", peer)]:
        fn()
        out[name] = statistics.median(timeit(fn) for _ in range(5)) / n
    return out


def timeit(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def pread_floor(folder, path, args):
    """The C floor's medians: {(threads, warm/cold): seconds}."""
    binary = os.path.join(folder, "pread_floor")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pread_floor.c")
    subprocess.run(["cc", "-O2", "-pthread", "-o", binary, source], check=True)
    record = args.side * args.side * 4
    # The only variable is the record variable: its data ends the file.
    begin = os.path.getsize(path) - args.records * record
    # The point v[:, 5, 7] of each record.
    begin += (5 * args.side + 7) * 4
    out = {}
    for threads in ["1", "8"]:
        for cold in ["warm", "cold"]:
            samples = args.samples if cold == "warm" else max(5, args.samples // 4)
            result = subprocess.run([binary, path, str(begin), str(record), str(args.records), threads,
                                     str(samples), "1" if cold == "cold" else "0"],
                                    capture_output=True, text=True, check=True, timeout=600)
            out[threads, cold] = float(result.stdout)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=20000)
    parser.add_argument("--samples", type=int, default=21)
    parser.add_argument("--side", type=int, default=32, help="a record is side x side float32")
    parser.add_argument("--worker", nargs=3)
    args = parser.parse_args()
    if args.worker:
        path, samples, cold = args.worker
        return worker(path, int(samples), cold == "cold")
    folder = tempfile.mkdtemp(prefix="vextrum-runs-")
    path = os.path.join(folder, "series.nc")
    make(path, args.records, args.side)
    print(f"machine: {os.cpu_count()} cores (shared, noisy); {args.records} records of "
          f"{args.side * args.side * 4 >> 10} KiB, "
          f"a point series = {args.records} runs of 4 bytes; medians of {args.samples}")
    results = {}
    for threads in ["1", os.environ.get("VEXTRUM_NETCDF_THREADS", "4")]:
        for cold in ["warm", "cold"]:
            env = dict(os.environ, VEXTRUM_NETCDF_THREADS=threads)
            out = subprocess.run([sys.executable, __file__, "--worker", path, str(args.samples if cold == "warm"
                                                                                  else max(5, args.samples // 4)),
                                  cold], env=env, capture_output=True, text=True, check=True).stdout
            results[threads, cold], splits = json.loads(out)
            print(f"threads {threads:>2} {cold}: {results[threads, cold] * 1e3:8.2f} ms ({splits} reads split)")
    many = os.environ.get("VEXTRUM_NETCDF_THREADS", "4")
    floor = pread_floor(folder, path, args)
    for (threads, cold), seconds in floor.items():
        print(f"pread floor, {threads} threads {cold}: {seconds * 1e3:8.2f} ms")
    for cold in ["warm", "cold"]:
        print(f"{cold}: split / one thread = {results[many, cold] / results['1', cold]:.2f}, "
              f"split / 8-thread pread floor = {results[many, cold] / floor['8', cold]:.2f}")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")
    per_file = open_attributes(folder, 2000)
    print("open + every attribute + close of a small CDF-1 file: " +
          ", ".join(f"{k} {v * 1e6:.1f} us" for k, v in per_file.items()))
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(main())
