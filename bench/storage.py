#!/usr/bin/env python3
"""Benchmark of the storage options against netCDF4-python, and of the fill
mode against the default.

    .venv/bin/python bench/storage.py            # 5 rounds
    .venv/bin/python bench/storage.py --rounds 9

Workloads:
  Z-write   a 64 MiB float32 variable (4096 x 4096) written whole into a new
            NETCDF4_CLASSIC file, zlib level 4 with shuffle, chunks of
            256 x 4096 (4 MiB), on both sides
  Z-read    the same variable read whole
  W6        a 4096 x 4096 float32 variable of a new classic file written
            whole from a ready array (bench/run.py's W6), with the library's
            default fill mode and after set_fill(False); netCDF4-python's
            set_fill_off() for reference

Every sample runs in a process of its own (the module and netCDF4-python
bring different builds of the netCDF and HDF5 libraries, which must not meet
in one process); the samples of a workload are interleaved, one of each
implementation per round, and the figures are medians. Only ratios taken
from one run mean anything; the data are smooth values with a little noise,
the same bytes for both.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile

N = 4096
CHUNKS = (256, 4096)

WORKER = r"""
import json, os, sys, time
import numpy as np

impl, task, path = sys.argv[1], sys.argv[2], sys.argv[3]
n, chunks = int(sys.argv[4]), tuple(json.loads(sys.argv[5]))

def data():
    y, x = np.mgrid[0:n, 0:n].astype(np.float32)
    rng = np.random.default_rng(0)
    return (np.sin(y / 97.0) * np.cos(x / 61.0) * 100 + rng.normal(0, 0.01, (n, n))).astype(np.float32)

if impl == "module":
    import Vextrum_netcdf as nc
    def create(fmt, **kw):
        f = nc.NetCDFFile(path, "w", format=fmt)
        f.createDimension("y", n); f.createDimension("x", n)
        return f, f.createVariable("v", "f4", ("y", "x"), **kw)
    def open_read():
        f = nc.NetCDFFile(path)
        return f, f.variables["v"]
    def no_fill(f): f.set_fill(False)
else:
    import netCDF4
    def create(fmt, **kw):
        f = netCDF4.Dataset(path, "w", format=fmt)
        f.createDimension("y", n); f.createDimension("x", n)
        v = f.createVariable("v", "f4", ("y", "x"), **kw)
        v.set_auto_maskandscale(False)
        return f, v
    def open_read():
        f = netCDF4.Dataset(path)
        f.set_auto_maskandscale(False)
        return f, f.variables["v"]
    def no_fill(f): f.set_fill_off()

values = data()
if task == "zwrite":
    t = time.perf_counter()
    f, v = create("NETCDF4_CLASSIC", zlib=True, complevel=4, shuffle=True, chunksizes=chunks)
    v[:] = values
    f.close()
    seconds = time.perf_counter() - t
    result = os.path.getsize(path)
elif task == "zread":
    t = time.perf_counter()
    f, v = open_read()
    got = v[:]
    f.close()
    seconds = time.perf_counter() - t
    result = bool(np.array_equal(np.asarray(got), values))
else:  # w6 or w6nofill
    t = time.perf_counter()
    f, v = create("NETCDF3_CLASSIC")
    if task == "w6nofill":
        no_fill(f)
    v[:] = values
    f.close()
    seconds = time.perf_counter() - t
    result = os.path.getsize(path)
print(json.dumps({"seconds": seconds, "result": result}))
"""


def sample(impl, task, path, python):
    out = subprocess.run([python, "-c", WORKER, impl, task, path, str(N), json.dumps(CHUNKS)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"{impl} {task} failed:\n{out.stderr}")
    return json.loads(out.stdout)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def system_library_version():
    import ctypes
    import ctypes.util
    library = ctypes.CDLL(ctypes.util.find_library("netcdf"))
    library.nc_inq_libvers.restype = ctypes.c_char_p
    return library.nc_inq_libvers().decode().split()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    python = sys.executable
    import netCDF4
    import Vextrum_netcdf
    print(f"machine: {cpu_model()}, {os.cpu_count()} CPUs (shared: ratios only)")
    print(f"module {Vextrum_netcdf.__version__} on the system's netCDF {system_library_version()}; "
          f"netCDF4-python {netCDF4.__version__} with its own netCDF {netCDF4.__netcdf4libversion__}")
    tmp = tempfile.mkdtemp(prefix="vextrum-storage-")
    rows = [
        ("Z-write", [("module", "zwrite"), ("netcdf4", "zwrite")]),
        ("Z-read", [("module", "zread"), ("netcdf4", "zread")]),
        ("W6", [("module", "w6"), ("module", "w6nofill"), ("netcdf4", "w6"), ("netcdf4", "w6nofill")]),
    ]
    figures = {}
    try:
        for label, impls in rows:
            times = {key: [] for key in impls}
            results = {}
            for key in impls:  # a warm-up each, and the file the reads read
                path = os.path.join(tmp, f"{key[0]}.nc" if key[1] != "zread" else f"{key[0]}-z.nc")
                if key[1] == "zread":
                    sample(key[0], "zwrite", path, python)
                results[key] = sample(key[0], key[1], path, python)["result"]
            for _ in range(args.rounds):
                for key in impls:
                    path = os.path.join(tmp, f"{key[0]}.nc" if key[1] != "zread" else f"{key[0]}-z.nc")
                    times[key].append(sample(key[0], key[1], path, python)["seconds"])
            medians = {key: statistics.median(t) for key, t in times.items()}
            figures[label] = {f"{k[0]}:{k[1]}": v for k, v in medians.items()}
            print(f"\n{label}")
            for key, seconds in medians.items():
                print(f"  {key[0]:8} {key[1]:9} {seconds * 1000:9.1f} ms   ({results[key]})")
            if label in ("Z-write", "Z-read"):
                ratio = medians[impls[0]] / medians[impls[1]]
                figures[label]["ratio"] = ratio
                print(f"  module / netCDF4-python = {ratio:.2f} x (target <= 1.0)")
            else:
                ours = medians[("module", "w6nofill")] / medians[("module", "w6")]
                theirs = medians[("netcdf4", "w6nofill")] / medians[("netcdf4", "w6")]
                figures[label]["nofill_ratio"] = ours
                print(f"  module: set_fill(False) / default = {ours:.2f} x; "
                      f"netCDF4-python: set_fill_off() / default = {theirs:.2f} x")
                print(f"  module set_fill(False) / netCDF4-python set_fill_off() = "
                      f"{medians[('module', 'w6nofill')] / medians[('netcdf4', 'w6nofill')]:.2f} x")
    finally:
        for name in os.listdir(tmp):
            os.remove(os.path.join(tmp, name))
        os.rmdir(tmp)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": cpu_model(), "cpus": os.cpu_count(), "figures": figures}, f, indent=2)


if __name__ == "__main__":
    main()
