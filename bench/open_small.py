"""Open + every attribute + close of many small read-only CDF-1 files.

Three readers over the same 5,000 files (each: an unlimited and two fixed
dimensions, four variables, four global attributes and two to four per
variable, text and numbers), in the same run, interleaved round by round:

- the module (``NetCDFFile(path)``, every global and variable attribute read
  by name, ``close()``);
- the C library, through a C program compiled here against the library the
  module links (``nc_open``, every attribute by number: name, type and
  length, value; ``nc_close``), and in the same program the floor of that
  work without the library (open, one pread of the header, close);
- netCDF4-python (``Dataset``, ``ncattrs``/``getncattr`` on the file and each
  variable, ``close()``);
- the module again over the files' bytes in memory (``NetCDFFile(memoryview)``;
  the reading of the files into memory is not timed).

Per-file times are medians over the rounds. The file's pages are in the page
cache (warm). Target: the module at most 12 us per file and at most 0.5x the
C library. With VEXTRUM_NETCDF_LAZY_OPEN=0 the module opens every file in the
library at once (the earlier behaviour), for comparison.

    .venv/bin/python bench/open_small.py [--files 5000] [--rounds 7]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def make_files(folder, count):
    import Vextrum_netcdf as nc
    first = os.path.join(folder, "f00000.nc")
    with nc.NetCDFFile(first, "w") as f:
        f.title = "small file"
        f.Conventions = "CF-1.8"
        f.history = "made by bench/open_small.py"
        f.version = np.int32(3)
        f.createDimension("time", None)
        f.createDimension("lat", 4)
        f.createDimension("lon", 5)
        t = f.createVariable("time", "d", ("time",))
        t.units = "days since 2000-01-01"
        t.calendar = "standard"
        lat = f.createVariable("lat", "f", ("lat",))
        lat.units = "degrees_north"
        lat.valid_range = np.array([-90, 90], "f")
        lon = f.createVariable("lon", "f", ("lon",))
        lon.units = "degrees_east"
        lon.valid_range = np.array([-180, 180], "f")
        v = f.createVariable("temperature", "f", ("time", "lat", "lon"))
        v.units = "K"
        v.long_name = "air temperature"
        v.scale_factor = np.float32(0.01)
        v.add_offset = np.float32(273.15)
        lat[:] = np.arange(4, dtype="f")
        lon[:] = np.arange(5, dtype="f")
        for i in range(3):
            t[i] = float(i)
            v[i] = np.full((4, 5), i, "f")
    with open(first, "rb") as f:
        data = f.read()
    paths = [first]
    for i in range(1, count):
        path = os.path.join(folder, "f%05d.nc" % i)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    return paths


def build_c(folder):
    binary = os.path.join(folder, "open_small")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "netcdf"], check=True,
                           capture_output=True, text=True).stdout.split()
    compiler = os.environ.get("CC", "cc").split()
    subprocess.run(compiler + ["-O2", "-Wall", "-o", binary, os.path.join(HERE, "open_small.c")] + flags,
                   check=True)
    return binary


# Opens each file by its path, or from a memoryview of its bytes (read
# before the timing) when the listing's name is followed by "memory".
MODULE_LOOP = """
import sys, time, Vextrum_netcdf as nc
paths = open(sys.argv[1]).read().split()
rounds = int(sys.argv[2])
sources = paths
if sys.argv[3:] == ["memory"]:
    sources = []
    for p in paths:
        with open(p, "rb") as f:
            sources.append(memoryview(f.read()))
for _ in range(rounds):
    t0 = time.perf_counter()
    for source in sources:
        f = nc.NetCDFFile(source)
        for name in f.__dict__:
            getattr(f, name)
        for v in f.variables.values():
            for name in v.__dict__:
                getattr(v, name)
        f.close()
    print(time.perf_counter() - t0, flush=True)
"""

NETCDF4_LOOP = """
import sys, time, netCDF4
paths = open(sys.argv[1]).read().split()
rounds = int(sys.argv[2])
for _ in range(rounds):
    t0 = time.perf_counter()
    for p in paths:
        ds = netCDF4.Dataset(p)
        for name in ds.ncattrs():
            ds.getncattr(name)
        for v in ds.variables.values():
            for name in v.ncattrs():
                v.getncattr(name)
        ds.close()
    print(time.perf_counter() - t0, flush=True)
"""


def python_round(code, listing, env=None, *extra):
    out = subprocess.run([sys.executable, "-c", code, listing, "1", *extra], check=True, capture_output=True,
                         text=True, env=env).stdout.split()
    return float(out[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="open_small_")
    try:
        paths = make_files(folder, args.files)
        listing = os.path.join(folder, "paths.txt")
        with open(listing, "w") as f:
            f.write("\n".join(paths) + "\n")
        binary = build_c(folder)
        eager_env = dict(os.environ, VEXTRUM_NETCDF_LAZY_OPEN="0")
        times = {"module": [], "module, library at open": [], "module, from memoryviews": [],
                 "module, memoryviews, library at open": [], "C library": [], "floor": [], "netCDF4-python": []}
        load_before = os.getloadavg()
        for _ in range(args.rounds):
            times["module"].append(python_round(MODULE_LOOP, listing))
            times["module, library at open"].append(python_round(MODULE_LOOP, listing, eager_env))
            times["module, from memoryviews"].append(python_round(MODULE_LOOP, listing, None, "memory"))
            times["module, memoryviews, library at open"].append(python_round(MODULE_LOOP, listing, eager_env, "memory"))
            out = subprocess.run([binary, listing, "1"], check=True, capture_output=True, text=True).stdout.split()
            times["C library"].append(float(out[1]))
            times["floor"].append(float(out[3]))
            times["netCDF4-python"].append(python_round(NETCDF4_LOOP, listing))
        load_after = os.getloadavg()
        per_file = {k: statistics.median(v) / len(paths) * 1e6 for k, v in times.items()}
        print("open + every attribute + close, %d small CDF-1 files, %d rounds (medians, warm)"
              % (len(paths), args.rounds))
        print("machine: %d CPUs, load average %.1f before, %.1f after" % (os.cpu_count(), load_before[0],
                                                                          load_after[0]))
        c = per_file["C library"]
        for name, us in per_file.items():
            print("  %-37s %7.1f us/file   %5.2fx the C library" % (name, us, us / c))
        module = per_file["module"]
        print("target: module <= 12 us/file (%s) and <= 0.5x the C library (%s)"
              % ("met" if module <= 12 else "NOT met", "met" if module <= 0.5 * c else "NOT met"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
