#!/usr/bin/env python3
"""xarray workload: open_mfdataset over many files plus a mean, with the
engine "vextrum" against engine="netcdf4", in one run.

    .venv/bin/python bench/xarray_workload.py              # 20 files of ~20 MiB, 9 rounds
    .venv/bin/python bench/xarray_workload.py --quick      # 8 files, 3 rounds
    .venv/bin/python bench/xarray_workload.py --settings threads

Each sample is ``xr.open_mfdataset(paths, engine=E, parallel=True,
chunks={}).mean().compute()`` in one of three settings:

  threads   dask's threaded scheduler with 8 workers
  dist-4x2  a distributed LocalCluster of 4 worker processes with 2 threads
  dist-8x1  a distributed LocalCluster of 8 worker processes with 1 thread

Both engines run with their defaults (netcdf4 with its lock, vextrum with
none). The samples of one setting are interleaved, one of each engine per
round; the first round is a warm-up whose result is checked against the
data, the figures are medians of the rounds after it, and the ratio is the
median of the rounds' own ratios (vextrum / netcdf4 within one round), which
drift on a busy machine touches least. Every failed run is
counted and reported (a distributed run that raises counts as failed).
The target is vextrum / netcdf4 <= 0.8 in every setting. The files are
written with netCDF4-python, in the 64-bit offset format, into a temporary
directory (removed at the end unless --keep is given).

Needs xarray, dask[distributed] and netCDF4 (requirements-dev.txt).
"""

import argparse
import logging
import os
import shutil
import statistics
import sys
import tempfile
import time
import traceback

import numpy as np

ENGINES = ("vextrum", "netcdf4")
SETTINGS = {"threads": None, "dist-4x2": (4, 2), "dist-8x1": (8, 1)}
TARGET = 0.8
NT, NY, NX = 10, 256, 512   # per file and variable: 10 records of 256 x 512 float32 (5 MiB)
VARIABLES = ("t2m", "u10", "v10", "precip")  # four record variables: ~20 MiB per file


def field(name, file_index):
    """Values of one variable of one file: cheap to make, exact in float32."""
    offset = VARIABLES.index(name) * 1000 + file_index * NT
    t = np.arange(NT, dtype=np.float32)[:, None, None] + offset
    y = np.arange(NY, dtype=np.float32)[None, :, None]
    x = np.arange(NX, dtype=np.float32)[None, None, :] % 97
    return (t + y * 0.25 + x * 0.5).astype(np.float32)


def write_files(folder, count):
    import netCDF4
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"part{i:02d}.nc")
        with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
            ds.createDimension("time", None)
            ds.createDimension("lat", NY)
            ds.createDimension("lon", NX)
            time_var = ds.createVariable("time", "f8", ("time",))
            time_var.units = "hours since 2024-01-01"
            time_var[:] = np.arange(i * NT, (i + 1) * NT)
            ds.createVariable("lat", "f4", ("lat",))[:] = np.linspace(-90, 90, NY)
            ds.createVariable("lon", "f4", ("lon",))[:] = np.linspace(0, 360, NX, endpoint=False)
            for name in VARIABLES:
                v = ds.createVariable(name, "f4", ("time", "lat", "lon"))
                v.units = "1"
                v[:] = field(name, i)
        paths.append(path)
    return paths


def expected_means(count):
    return {name: float(np.mean([field(name, i).astype(np.float64).mean() for i in range(count)]))
            for name in VARIABLES}


def one_sample(engine, paths):
    import xarray as xr
    start = time.perf_counter()
    with xr.open_mfdataset(paths, engine=engine, parallel=True, chunks={}, combine="by_coords") as ds:
        means = ds.mean().compute()
    elapsed = time.perf_counter() - start
    return elapsed, {name: float(means[name]) for name in VARIABLES}


def run_setting(setting, paths, rounds, expected, log):
    import dask
    client = cluster = None
    if SETTINGS[setting] is None:
        context = dask.config.set(scheduler="threads", num_workers=8)
    else:
        from dask.distributed import Client, LocalCluster
        workers, threads = SETTINGS[setting]
        # Workers that lose the scheduler while the cluster shuts down log
        # errors that say nothing about the runs.
        cluster = LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                               dashboard_address=None, silence_logs=logging.CRITICAL)
        client = Client(cluster)
        context = dask.config.set(scheduler=client.get)
    samples = {engine: [] for engine in ENGINES}
    failures = {engine: [] for engine in ENGINES}
    try:
        with context:
            for r in range(rounds + 1):
                for engine in ENGINES if r % 2 == 0 else ENGINES[::-1]:
                    try:
                        elapsed, means = one_sample(engine, paths)
                    except Exception as error:  # a failed run is a result too
                        failures[engine].append(f"{type(error).__name__}: {error}")
                        log(f"  {setting} {engine} round {r}: FAILED {type(error).__name__}: {error}")
                        if os.environ.get("XARRAY_BENCH_TRACEBACK"):
                            traceback.print_exc()
                        continue
                    wrong = [n for n in VARIABLES if not np.isclose(means[n], expected[n], rtol=1e-6)]
                    if wrong:
                        failures[engine].append(f"wrong means of {wrong}")
                        log(f"  {setting} {engine} round {r}: WRONG {wrong}")
                        continue
                    if r > 0:
                        samples[engine].append((r, elapsed))
                    log(f"  {setting} {engine} round {r}: {elapsed:.3f} s" + (" (warm-up)" if r == 0 else ""))
    finally:
        if client is not None:
            client.close()
            cluster.close()
    return samples, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="8 files and 3 rounds")
    parser.add_argument("--files", type=int, help="number of files (default 20, 8 with --quick)")
    parser.add_argument("--rounds", type=int, help="timed rounds per setting (default 9, 3 with --quick)")
    parser.add_argument("--settings", default=",".join(SETTINGS), help="comma-separated: " + ", ".join(SETTINGS))
    parser.add_argument("--tmpdir", help="folder for the data (default: a new temporary folder)")
    parser.add_argument("--keep", action="store_true", help="keep the data folder")
    args = parser.parse_args()
    count = args.files or (8 if args.quick else 20)
    rounds = args.rounds or (3 if args.quick else 9)
    settings = [s.strip() for s in args.settings.split(",") if s.strip()]
    unknown = [s for s in settings if s not in SETTINGS]
    if unknown:
        parser.error(f"unknown settings {unknown}")

    import dask
    import netCDF4
    import xarray as xr

    def log(text):
        print(text, file=sys.stderr, flush=True)

    folder = tempfile.mkdtemp(prefix="vextrum-xarray-", dir=args.tmpdir)
    try:
        paths = write_files(folder, count)
        size = sum(os.path.getsize(p) for p in paths) / (1 << 20)
        print(f"{count} files, {size / count:.1f} MiB each ({size:.0f} MiB), {rounds} timed rounds; "
              f"xarray {xr.__version__}, dask {dask.__version__}, netCDF4 {netCDF4.__version__} "
              f"(libnetcdf {netCDF4.__netcdf4libversion__}), {os.cpu_count()} CPUs")
        expected = expected_means(count)
        rows, missed = [], False
        for setting in settings:
            samples, failures = run_setting(setting, paths, rounds, expected, log)
            medians = {e: statistics.median(t for _, t in samples[e]) if samples[e] else float("nan")
                       for e in ENGINES}
            theirs = dict(samples["netcdf4"])
            paired = [t / theirs[r] for r, t in samples["vextrum"] if r in theirs]
            ratio = statistics.median(paired) if paired else float("nan")
            ok = ratio <= TARGET and not failures["vextrum"]
            missed = missed or not ok
            rows.append((setting, medians, ratio, failures, ok))
        print(f"\n{'setting':10} {'vextrum s':>10} {'netcdf4 s':>10} {'ratio':>7}  failed runs (vextrum / netcdf4)")
        for setting, medians, ratio, failures, ok in rows:
            runs = rounds + 1
            print(f"{setting:10} {medians['vextrum']:10.3f} {medians['netcdf4']:10.3f} {ratio:7.2f}"
                  f"{'' if ok else ' MISS'}  {len(failures['vextrum'])}/{runs} / {len(failures['netcdf4'])}/{runs}")
            for engine in ENGINES:
                for text in sorted(set(failures[engine])):
                    print(f"{'':10} {engine}: {text[:200]}")
        print(f"\ntarget: vextrum / netcdf4 <= {TARGET} in every setting, no failed vextrum run: "
              + ("met" if not missed else "MISSED"))
        return 1 if missed else 0
    finally:
        if args.keep:
            print(f"data kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
