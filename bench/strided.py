#!/usr/bin/env python3
"""Strided selections of a (T, Y, X) float32 variable, read locally.

    .venv/bin/python bench/strided.py [--shape 64,512,512] [--samples 15] [--rounds 3]

Times each selection on the module's direct path, on its library path
(VEXTRUM_NETCDF_DIRECT=0), with the direct path in one thread
(VEXTRUM_NETCDF_THREADS=1) and with netCDF4-python (masking and scaling
off), warm (the file in the page cache). Each selection in each
configuration is read in a process of its own (what the allocator holds
from earlier reads changes their cost); the configurations take turns for
--rounds rounds and the figure of each is the median of its rounds'
medians, so that drift on a shared machine hits them alike. Only the ratios, taken in one run, mean anything. The
values of every configuration are checked against netCDF4-python's.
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

SELECTIONS = {
    "v[:16, ::2, :]": np.s_[:16, ::2, :],
    "v[:, ::2, :]": np.s_[:, ::2, :],
    "v[:16, :, ::2]": np.s_[:16, :, ::2],
    "v[::2, ::2, ::2]": np.s_[::2, ::2, ::2],
    "v[:, ::4, ::4]": np.s_[:, ::4, ::4],
    "v[::4]": np.s_[::4],
    "v[:8, 1::3, 5:300:7]": np.s_[:8, 1::3, 5:300:7],
}

CONFIGURATIONS = {
    "direct": ("module", {}),
    "direct, 1 thread": ("module", {"VEXTRUM_NETCDF_THREADS": "1"}),
    "library": ("module", {"VEXTRUM_NETCDF_DIRECT": "0"}),
    "netCDF4-python": ("netcdf4", {}),
}


def make(path, shape):
    import netCDF4
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        for name, n in zip("tyx", shape):
            ds.createDimension(name, n)
        v = ds.createVariable("v", "f4", ("t", "y", "x"))
        plane = int(np.prod(shape[1:]))
        for t in range(shape[0]):
            v[t] = (np.arange(plane, dtype="f8") / 3 + t).astype("f4").reshape(shape[1:])


def worker(kind, path, samples, name):
    if kind == "module":
        import Vextrum_netcdf as nc
        f = nc.NetCDFFile(path)
        v = f.variables["v"]
    else:
        import netCDF4
        f = netCDF4.Dataset(path)
        v = f.variables["v"]
        v.set_auto_maskandscale(False)
    key = SELECTIONS[name]
    digest = float(v[key].sum(dtype="f8"))
    times = []
    for _ in range(samples):
        start = time.perf_counter()
        v[key]
        times.append(time.perf_counter() - start)
    f.close()
    print(json.dumps([statistics.median(times), digest]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shape", default="64,512,512")
    parser.add_argument("--samples", type=int, default=11)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        kind, path, samples, name = args.worker
        return worker(kind, path, int(samples), name)
    shape = tuple(int(n) for n in args.shape.split(","))
    folder = tempfile.mkdtemp(prefix="vextrum-strided-")
    path = os.path.join(folder, "strided.nc")
    try:
        make(path, shape)
        times = {c: {s: [] for s in SELECTIONS} for c in CONFIGURATIONS}
        digests = {}
        load = [os.getloadavg()[0]]
        for _ in range(args.rounds):
            for config, (kind, env) in CONFIGURATIONS.items():
                for name in SELECTIONS:
                    out = subprocess.run([sys.executable, __file__, "--worker", kind, path, str(args.samples), name],
                                         env=dict(os.environ, **env), capture_output=True, text=True,
                                         check=True, timeout=600).stdout
                    median, digest = json.loads(out)
                    times[config][name].append(median)
                    digests.setdefault(name, {})[config] = digest
            load.append(os.getloadavg()[0])
    finally:
        if os.path.exists(path):
            os.remove(path)
        os.rmdir(folder)
    for name, by_config in digests.items():
        if len(set(by_config.values())) != 1:
            sys.exit(f"{name}: the configurations read different values: {by_config}")
    mib = int(np.prod(shape)) * 4 / 2**20
    print(f"machine: {os.cpu_count()} cores (shared, noisy), load average {min(load):.1f}-{max(load):.1f}; "
          f"float32 {shape} ({mib:.0f} MiB), warm; medians of {args.samples} x {args.rounds} rounds")
    configs = list(CONFIGURATIONS)
    print("| selection | " + " | ".join(f"{c} ms" for c in configs)
          + " | direct / library | direct / netCDF4-python |")
    print("|---" * (len(configs) + 3) + "|")
    for name in SELECTIONS:
        m = {c: statistics.median(times[c][name]) for c in configs}
        print(f"| {name} | " + " | ".join(f"{m[c] * 1e3:.2f}" for c in configs)
              + f" | {m['direct'] / m['library']:.2f} | {m['direct'] / m['netCDF4-python']:.2f} |")


if __name__ == "__main__":
    sys.exit(main())
