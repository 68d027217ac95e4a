#!/usr/bin/env python3
"""Files past 2 and 4 GiB, written and read back in full through the module.

    .venv/bin/python bench/large_files.py              # both cases
    .venv/bin/python bench/large_files.py --tmpdir DIR --keep

Case 1, 64-bit offset: a NETCDF3_64BIT_OFFSET file with two fixed float64
variables of 3 GiB each, so that the second one lies at offsets past 4 GiB.
Case 2, CDF-5: a NETCDF3_64BIT_DATA file with one int16 variable of 5.03 GiB
over a single dimension of 2.7e9 (> 2^31) elements.

Each variable is written with one assignment and read back with one
subscript; the values are compared element by element with what was written,
by the module and by netCDF4-python (masking off) as an independent reader.
len(), the shape, single elements, slices and strided reads and writes past
position 2^31 are checked against the same data. The figures are wall-clock
times of this one run (the library writes fill values before the data, so a
write costs about twice its size); they are not a benchmark against a peer.

It needs about 11.5 GiB of disk (checked first) and about 12 GiB of memory;
the files are removed at the end unless --keep is given. Not part of the
test suite.
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time

import numpy as np

import Vextrum_netcdf as nc

GiB = 1 << 30
CHUNK = 1 << 27  # elements compared at a time, to keep temporaries small


def report(text):
    print(text, flush=True)


def timed(label, nbytes, fn):
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    report(f"  {label:<44} {seconds:7.2f} s  {nbytes / GiB / seconds:6.2f} GiB/s")
    return result


def same_in_chunks(got, want):
    """Element-by-element equality without a full-size boolean temporary."""
    assert got.shape == want.shape and got.dtype == want.dtype, (got.shape, got.dtype, want.shape, want.dtype)
    for lo in range(0, want.size, CHUNK):
        if not np.array_equal(got[lo:lo + CHUNK], want[lo:lo + CHUNK]):
            bad = lo + int(np.flatnonzero(got[lo:lo + CHUNK] != want[lo:lo + CHUNK])[0])
            raise AssertionError(f"element {bad}: {got[bad]} != {want[bad]}")


def netcdf4_matches(path, name, want):
    """netCDF4-python reads the variable back, chunk by chunk, as written."""
    import netCDF4
    with netCDF4.Dataset(path) as ds:
        var = ds.variables[name]
        var.set_auto_mask(False)
        for lo in range(0, want.size, CHUNK):
            got = var[lo:lo + CHUNK]
            if not np.array_equal(got, want[lo:lo + CHUNK]):
                raise AssertionError(f"netCDF4-python differs in {name}[{lo}:{lo + CHUNK}]")
        return ds.file_format


def case_64bit_offset(path):
    n = 3 * GiB // 8
    report(f"64-bit offset: two float64 variables of {n} elements (3 GiB each), {path}")
    f = nc.NetCDFFile(path, "w", format="NETCDF3_64BIT_OFFSET")
    f.createDimension("n", n)
    a, b = f.createVariable("a", "d", ("n",)), f.createVariable("b", "d", ("n",))
    data = np.arange(n, dtype=np.float64) * 0.5
    timed("write a[:] (3 GiB)", data.nbytes, lambda: a.__setitem__(slice(None), data))
    data *= -1.0
    data -= 1.0
    timed("write b[:] (3 GiB, at offsets 3..6 GiB)", data.nbytes, lambda: b.__setitem__(slice(None), data))
    f.close()
    size = os.path.getsize(path)
    report(f"  file size {size} bytes ({size / GiB:.2f} GiB)")
    assert size > 6 * GiB

    with nc.NetCDFFile(path) as f:
        assert f.file_format == "NETCDF3_64BIT_OFFSET"
        b = f.variables["b"]
        assert len(b) == n and b.shape == (n,)
        got = timed("read b[:] (3 GiB)", data.nbytes, lambda: b[:])
        same_in_chunks(got, data)
        del got
        assert b[-1] == data[-1] and b[n // 2] == data[n // 2]
        same_in_chunks(b[::1001], data[::1001])
        a = f.variables["a"]
        got = timed("read a[:] (3 GiB)", data.nbytes, lambda: a[:])
        same_in_chunks(got, np.arange(n, dtype=np.float64) * 0.5)
        del got
    timed("netCDF4-python reads b back", data.nbytes, lambda: netcdf4_matches(path, "b", data))
    report("  64-bit offset: every value read back exactly")


def case_cdf5(path):
    n = 2_700_000_000
    period = 65521  # a prime: a misplaced block shows unless it moved by a multiple of it
    report(f"CDF-5: one int16 variable of {n} elements ({n * 2 / GiB:.2f} GiB), {path}")
    base = (np.arange(period, dtype=np.int32) - 32760).astype(np.int16)
    data = np.resize(base, n)

    def expected(i):
        return base[i % period]

    f = nc.NetCDFFile(path, "w", format="NETCDF3_64BIT_DATA")
    f.createDimension("x", n)
    v = f.createVariable("v", "s", ("x",))
    timed("write v[:] (5.03 GiB, one assignment)", data.nbytes, lambda: v.__setitem__(slice(None), data))
    f.close()
    size = os.path.getsize(path)
    report(f"  file size {size} bytes ({size / GiB:.2f} GiB)")

    with nc.NetCDFFile(path, "a") as f:
        v = f.variables["v"]
        assert len(v) == n and v.shape == (n,) and f.dimensions == {"x": n}
        got = timed("read v[:] (5.03 GiB, one subscript)", data.nbytes, lambda: v[:])
        same_in_chunks(got, data)
        del got
        edge = 2 ** 31
        for i in (edge - 1, edge, edge + 1, n - 1, -1, -n):
            assert v[i] == expected(i % n), i
        same_in_chunks(v[edge - 5:edge + 5], data[edge - 5:edge + 5])
        same_in_chunks(v[-7:], data[-7:])
        same_in_chunks(v[::2 ** 30], data[::2 ** 30])
        same_in_chunks(v[edge - 3000:n:977], data[edge - 3000:n:977])
        # Strided and single writes past 2^31, read back through both readers.
        patch = np.arange(1, 101, dtype=np.int16)
        v[edge + 7:edge + 707:7] = patch
        v[n - 1] = -5
        data[edge + 7:edge + 707:7] = patch
        data[n - 1] = -5
        same_in_chunks(v[edge:edge + 800], data[edge:edge + 800])
    timed("netCDF4-python reads v back", data.nbytes, lambda: netcdf4_matches(path, "v", data))
    report("  CDF-5: every value read back exactly, positions past 2^31 included")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tmpdir", default=None, help="where the files go (default: the system's temp dir)")
    parser.add_argument("--keep", action="store_true", help="keep the files")
    parser.add_argument("--case", choices=["offset", "cdf5", "both"], default="both")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vextrum-large-", dir=args.tmpdir)
    need = {"offset": 6.1, "cdf5": 5.1, "both": 11.3}[args.case] * GiB
    free = shutil.disk_usage(work).free
    report(f"work directory {work}: {free / GiB:.1f} GiB free, {need / GiB:.1f} GiB needed")
    if free < need + GiB:
        os.rmdir(work)
        sys.exit("not enough free disk space")
    started = time.perf_counter()
    try:
        if args.case in ("offset", "both"):
            case_64bit_offset(os.path.join(work, "offset.nc"))
        if args.case in ("cdf5", "both"):
            case_cdf5(os.path.join(work, "cdf5.nc"))
    finally:
        if args.keep:
            report(f"files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / (1 << 20)
    report(f"all checks passed in {time.perf_counter() - started:.0f} s; peak memory {peak:.1f} GiB")


if __name__ == "__main__":
    main()
