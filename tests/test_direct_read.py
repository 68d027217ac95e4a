"""The direct read path against the library path.

Read-only classic-family files are read without the library (pread into
the result); VEXTRUM_NETCDF_DIRECT=0, read at each open, sends a file's reads
through the library. Every comparison here opens the same file both ways and
asks both handles the same thing: the results must be byte-identical (dtype,
shape, bytes) and the refusals the same exceptions with the same texts.
"""
import contextlib
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import threading

import netCDF4
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import THREAD_WAIT, join_all
from test_bad_files import classic_header
from test_interop import build

DIRECT_KINDS = ["classic", "64-bit-offset", "cdf5"]
DATA_MODELS = {"classic": "NETCDF3_CLASSIC", "64-bit-offset": "NETCDF3_64BIT_OFFSET",
               "cdf5": "NETCDF3_64BIT_DATA"}
ILLEGAL = "Index exceeds dimension bound"


@contextlib.contextmanager
def library_path():
    """Files opened inside read through the library."""
    old = os.environ.get("VEXTRUM_NETCDF_DIRECT")
    os.environ["VEXTRUM_NETCDF_DIRECT"] = "0"
    try:
        yield
    finally:
        if old is None:
            del os.environ["VEXTRUM_NETCDF_DIRECT"]
        else:
            os.environ["VEXTRUM_NETCDF_DIRECT"] = old


@contextlib.contextmanager
def both(nc, path, mode="r"):
    """(direct handle, library handle) of one file."""
    direct = nc.NetCDFFile(str(path), mode)
    try:
        with library_path():
            library = nc.NetCDFFile(str(path), mode)
        try:
            yield direct, library
        finally:
            library.close()
    finally:
        direct.close()


def outcome(read):
    """What a read gives, in a form that compares byte for byte."""
    try:
        value = read()
    except Exception as exc:  # the refusal itself is what is compared
        return ("raised", type(exc), str(exc))
    array = np.asarray(value)
    return ("value", type(value), array.dtype, array.shape, array.tobytes())


def same_on_both(direct, library, name, subscripts):
    for key in subscripts:
        got = outcome(lambda: direct.variables[name][key])
        want = outcome(lambda: library.variables[name][key])
        assert got == want, (name, key, got[:4], want[:4])
    assert outcome(direct.variables[name].getValue) == outcome(library.variables[name].getValue), name


def direct_reads(nc):
    return nc._direct_path_info()["reads"]


def subscripts_for(shape):
    if not shape:
        return [()]
    n = shape[0]
    keys = [slice(None), slice(None, None, 2), 0, -1, n, n - 1, slice(1, 3), slice(n, n + 2),
            slice(None, None, 0), (Ellipsis, 0)]
    if len(shape) > 1:
        m = shape[1]
        keys += [(0, slice(None)), (slice(None), m - 1), (slice(None), m), (slice(None, None, 3), slice(1, None, 2)),
                 (n - 1, m - 1), (0, -1)]
    return keys


# --------------------------------------------------------------------------
# Every file the interoperability tests read.

@pytest.mark.parametrize("cdl_name,kind", [
    *[("classic.cdl", kind) for kind in DIRECT_KINDS + ["nc4"]],
    *[("names.cdl", kind) for kind in DIRECT_KINDS],
    ("wide.cdl", "cdf5"), ("wide.cdl", "nc4"), ("strings.cdl", "nc4"),
])
def test_interop_files_read_the_same_on_both_paths(nc, tmp_path, cdl_name, kind):
    path = build(cdl_name, tmp_path / "f.nc", kind)
    before = direct_reads(nc)
    with both(nc, path) as (direct, library):
        for name, v in direct.variables.items():
            same_on_both(direct, library, name, subscripts_for(v.shape))
    if kind == "nc4":
        assert direct_reads(nc) == before  # netCDF-4 files go to the library
    else:
        assert direct_reads(nc) > before


# --------------------------------------------------------------------------
# Random files and random hyperslabs.

TYPES = ["i1", "S1", "i2", "i4", "f4", "f8"]
CDF5_TYPES = TYPES + ["u1", "u2", "u4", "i8", "u8"]


@st.composite
def files(draw):
    kind = draw(st.sampled_from(DIRECT_KINDS))
    fill = draw(st.booleans())
    nrecs = draw(st.integers(0, 4))
    lengths = draw(st.lists(st.integers(1, 5), min_size=1, max_size=3))
    variables = []
    for i in range(draw(st.integers(1, 4))):
        record = draw(st.booleans())
        dims = draw(st.lists(st.integers(0, len(lengths) - 1), max_size=2, unique=True))
        types = CDF5_TYPES if kind == "cdf5" else TYPES
        variables.append((f"v{i}", draw(st.sampled_from(types)), record, dims))
    written = draw(st.floats(0, 1))  # share of the values written
    return kind, fill, nrecs, lengths, variables, written


@st.composite
def subscripts(draw, rank):
    def item(n):
        return st.one_of(st.integers(-n - 2, n + 1),
                         st.builds(slice, st.none() | st.integers(-n - 2, n + 2),
                                   st.none() | st.integers(-n - 2, n + 2),
                                   st.none() | st.integers(-1, 4)))
    n = 6
    if rank == 0:
        return draw(st.just(()))
    return draw(st.one_of(item(n), st.tuples(*[item(n) for _ in range(draw(st.integers(1, rank)))])))


def write_file(path, kind, fill, nrecs, lengths, variables, written, seed):
    rng = np.random.default_rng(seed)
    with netCDF4.Dataset(path, "w", format=DATA_MODELS[kind]) as ds:
        if not fill:
            ds.set_fill_off()
        ds.createDimension("rec", None)
        for k, n in enumerate(lengths):
            ds.createDimension(f"d{k}", n)
        for name, dtype, record, dims in variables:
            names = (("rec",) if record else ()) + tuple(f"d{k}" for k in dims)
            ds.createVariable(name, dtype, names)
        ds.set_auto_maskandscale(False)
        for name, dtype, record, dims in variables:
            v = ds.variables[name]
            shape = ((nrecs,) if record else ()) + tuple(lengths[k] for k in dims)
            if 0 in shape:
                continue
            values = rng.integers(0 if dtype.startswith("u") else -100, 100, size=shape)
            values = values.astype("i1" if dtype == "S1" else dtype)
            if dtype == "S1":
                values = values.view("S1")
            if not shape:
                if rng.random() < written:
                    v.assignValue(values)
                continue
            for index in zip(*np.nonzero(rng.random(shape) < written)):
                v[index] = values[index]


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(spec=files(), data=st.data())
def test_random_hyperslabs_read_the_same_on_both_paths(nc, tmp_path, spec, data):
    path = tmp_path / "random.nc"
    write_file(path, *spec, seed=data.draw(st.integers(0, 2**32 - 1)))
    with both(nc, path) as (direct, library):
        for name, v in direct.variables.items():
            keys = [data.draw(subscripts(len(v.shape))) for _ in range(4)]
            same_on_both(direct, library, name, keys)


# --------------------------------------------------------------------------
# Layouts the direct path computes for itself.

@pytest.mark.parametrize("kind", DIRECT_KINDS)
@pytest.mark.parametrize("layout", [
    [("s", "i2", True, (3,))],                        # one record variable: records packed
    [("b", "i1", True, (3,))],
    [("b", "i1", True, (3,)), ("d", "f8", True, (2,)), ("s", "i2", True, ())],  # interleaved
    [("t", "f8", True, ()), ("x", "i1", False, (5,)), ("y", "i2", True, (5,))],
])
def test_record_layouts_match_an_independent_reader(nc, tmp_path, kind, layout):
    path = tmp_path / "records.nc"
    expected = {}
    with netCDF4.Dataset(path, "w", format=DATA_MODELS[kind]) as ds:
        ds.createDimension("rec", None)
        ds.createDimension("n3", 3)
        ds.createDimension("n2", 2)
        ds.createDimension("n5", 5)
        by_length = {3: "n3", 2: "n2", 5: "n5"}
        for name, dtype, record, inner in layout:
            dims = (("rec",) if record else ()) + tuple(by_length[n] for n in inner)
            ds.createVariable(name, dtype, dims)
        for i, (name, dtype, record, inner) in enumerate(layout):
            shape = ((7,) if record else ()) + inner
            values = (np.arange(int(np.prod(shape))) * (i + 3) - 50).reshape(shape).astype(dtype)
            ds.variables[name][...] = values
            expected[name] = values
    before = direct_reads(nc)
    with both(nc, path) as (direct, library):
        for name, values in expected.items():
            v = direct.variables[name]
            assert v.getValue().tobytes() == values.tobytes()
            same_on_both(direct, library, name, subscripts_for(v.shape))
    assert direct_reads(nc) > before


def test_header_ending_inside_a_library_block_reads_the_same(nc, tmp_path):
    for extra in (8185, 8190, 8192, 8199):
        path = tmp_path / f"long_header_{extra}.nc"
        with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
            ds.note = "n" * extra
            ds.createDimension("x", 1000)
            ds.createVariable("v", "f8", ("x",))[:] = np.arange(1000) / 7
        with both(nc, path) as (direct, library):
            same_on_both(direct, library, "v", [slice(None), 999, slice(3, 900, 7)])


# --------------------------------------------------------------------------
# Files that lie about themselves or change under the reader.

def records_file(path, nrecs=3, numrecs=None):
    """A classic file with a record variable v(t, x=5) of floats holding
    nrecs records and a fixed w(x) of shorts; numrecs overrides the count the
    header states. Returns the record values."""
    def header(begin_w, begin_v, stated):
        return classic_header(1, [("t", 0), ("x", 5)], (), [
            ("v", [0, 1], (), 5, 20, begin_v), ("w", [1], (), 3, 12, begin_w)], numrecs=stated)
    size = len(header(0, 0, 0))
    stated = nrecs if numrecs is None else numrecs
    values = np.arange(nrecs * 5, dtype=">f4").reshape(nrecs, 5)
    shorts = np.arange(5, dtype=">i2").tobytes() + b"\x80\x01"
    path.write_bytes(header(size, size + 12, stated) + shorts + values.tobytes())
    return values.astype("f4")


@pytest.mark.parametrize("direct_allowed", [True, False])
def test_streaming_record_count_is_what_the_file_holds(nc, tmp_path, direct_allowed):
    path = tmp_path / "streaming.nc"
    values = records_file(path, 3, numrecs=0xFFFFFFFF)
    with open(path, "ab") as f:
        f.write(b"\0" * 7)  # a partial record is not a record
    context = contextlib.nullcontext() if direct_allowed else library_path()
    with context:
        f = nc.NetCDFFile(str(path), "r")
    try:
        v = f.variables["v"]
        assert v.shape == (3, 5) and len(v) == 3
        assert v[:].tobytes() == values.tobytes()
        assert v[-1].tobytes() == values[-1].tobytes()
        for key in [3, (3, 0), np.s_[3:4, 0]]:
            got = outcome(lambda: v[key])
            if isinstance(key, tuple) and isinstance(key[0], slice):
                assert got[3] == (0,)  # empty, as past any end
            else:
                assert got[:3] == ("raised", OSError, ILLEGAL), key
    finally:
        f.close()


def test_truncated_file_shows_the_records_that_begin_in_it(nc, tmp_path):
    path = tmp_path / "truncated.nc"
    values = records_file(path, 4)
    os.truncate(path, os.path.getsize(path) - 30)  # record 3 is gone, 2 ends early
    with both(nc, path) as (direct, library):
        assert direct.variables["v"].shape == library.variables["v"].shape == (3, 5)
        same_on_both(direct, library, "v", subscripts_for((3, 5)))
        assert direct.variables["v"][1].tobytes() == values[1].tobytes()
        # The library reads what is missing as zeros, and so does the direct
        # path, which leaves a short read to it.
        assert list(direct.variables["v"][2]) == [10.0, 11.0, 12.0, 0.0, 0.0]


def truncated_fixed_file(path):
    """A classic file of two fixed int variables a(4096), b(4096) written by
    netCDF4-python, cut so that only b[0:25] is left. Returns the size the
    header needs."""
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("x", 4096)
        ds.createVariable("a", "i4", ("x",))[:] = np.arange(4096) + 1
        ds.createVariable("b", "i4", ("x",))[:] = -1
    needed = os.path.getsize(path)
    os.truncate(path, needed - 4 * 4096 + 100)
    return needed


def test_fixed_data_past_the_end_of_a_truncated_file_is_refused_on_both_paths(nc, tmp_path):
    # Decided from the file's size, the same on both paths and on every call:
    # the library would fill the missing part from whatever its buffer held.
    path = tmp_path / "cut.nc"
    needed = truncated_fixed_file(path)
    short = (f"netcdf: the file is shorter than its header says: it ends at byte {os.path.getsize(path)}, "
             f"the variable needs {needed}")
    rng = np.random.default_rng(5)
    with both(nc, path) as (direct, library):
        for handle in (direct, library):
            a, b = handle.variables["a"], handle.variables["b"]
            for _ in range(300):
                start = int(rng.integers(4096))
                stop = int(rng.integers(start, 4097))
                # Reads of a fill the library's buffer with a's values first.
                assert a[start:stop].tolist() == list(range(start + 1, stop + 1))
                if stop <= 25 or stop == start:  # held, or nothing to read
                    assert b[start:stop].tolist() == [-1] * (stop - start)
                else:
                    assert outcome(lambda: b[start:stop]) == ("raised", OSError, short), (start, stop)
        held = [slice(0, 25), 24, -4072, slice(0, 25, 6), slice(-4096, -4071)]
        refused = [slice(1395, 1400), 25, -1, slice(None), slice(0, 26), slice(None, None, 1000), (Ellipsis,),
                   slice(24, None, 4000)]
        same_on_both(direct, library, "b", held + refused)
        for key in refused:
            assert outcome(lambda: direct.variables["b"][key]) == ("raised", OSError, short), key
        for handle in (direct, library):
            b = handle.variables["b"]
            for read in (b.getValue, lambda: np.asarray(b)):
                assert outcome(read) == ("raised", OSError, short)
            assert b[0:25].tolist() == [-1] * 25


def test_partial_last_record_reads_zeros_past_the_end_on_every_call(nc, tmp_path):
    # The records that begin in the file are shown; what a partial last
    # record lacks reads as zeros, whatever was read before.
    path = tmp_path / "cut_records.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("x", 4096)
        ds.createDimension("t", None)
        ds.createDimension("y", 1000)
        ds.createVariable("a", "i4", ("x",))[:] = np.arange(4096) + 1
        ds.createVariable("r", "i4", ("t", "y"))[0:2] = -np.ones((2, 1000))
    os.truncate(path, os.path.getsize(path) - 2002)  # record 1 holds 499.5 values
    expected = np.full(1000, -1, dtype="i4")
    expected[500:] = 0
    expected[499] = np.frombuffer(b"\xff\xff\x00\x00", ">i4")[0]
    rng = np.random.default_rng(7)
    with both(nc, path) as (direct, library):
        for handle in (direct, library):
            a, r = handle.variables["a"], handle.variables["r"]
            assert r.shape == (2, 1000)
            for _ in range(100):
                start = int(rng.integers(4096))
                a[start:]
                assert r[1].tolist() == expected.tolist()
                position = int(rng.integers(1000))
                assert r[1, position] == expected[position] and r[-1, position] == expected[position]
                stop = int(rng.integers(position, 1001))
                assert r[:, position:stop].tolist() == [[-1] * (stop - position), expected[position:stop].tolist()]
        same_on_both(direct, library, "r", [slice(None), (1, slice(None, None, 7)), (slice(None), 499), (1, 500)])


def test_file_truncated_under_the_reader_gives_the_library_answer(nc, tmp_path):
    path = tmp_path / "shrinking.nc"
    records_file(path, 6)
    with both(nc, path) as (direct, library):
        for size in (os.path.getsize(path) - 30, 200, 0):
            os.truncate(path, size)
            same_on_both(direct, library, "v", subscripts_for((6, 5)))
            same_on_both(direct, library, "w", subscripts_for((5,)))


def test_file_replaced_under_the_reader_reads_the_file_opened(nc, tmp_path):
    path = tmp_path / "replaced.nc"
    values = records_file(path, 3)
    with both(nc, path) as (direct, library):
        other = tmp_path / "other.nc"
        records_file(other, 5)
        with open(other, "r+b") as f:
            f.seek(-4, os.SEEK_END)
            f.write(b"\x7f\x7f\x7f\x7f")
        os.replace(other, path)
        same_on_both(direct, library, "v", subscripts_for((3, 5)))
        assert direct.variables["v"][:].tobytes() == values.tobytes()


def test_header_the_walk_does_not_vouch_for_goes_to_the_library(nc, tmp_path):
    # Two record dimensions: the library takes the first; the direct path
    # does not follow such a file and leaves it to the library.
    path = tmp_path / "two_unlimited.nc"

    def header(begin):
        return classic_header(1, [("t", 0), ("u", 0), ("x", 2)], (),
                              [("v", [0, 2], (), 4, 8, begin)], numrecs=2)
    path.write_bytes(header(len(header(0))) + struct.pack(">4i", 1, 2, 3, 4))
    before = nc._direct_path_info()
    with both(nc, path) as (direct, library):
        same_on_both(direct, library, "v", subscripts_for((2, 2)))
        assert list(direct.variables["v"][1]) == [3, 4]
    after = nc._direct_path_info()
    assert (after["reads"], after["declined"]) == (before["reads"], before["declined"])


# --------------------------------------------------------------------------
# When the path is used.

def small_file(path, kind="classic"):
    with netCDF4.Dataset(path, "w", format=DATA_MODELS.get(kind, "NETCDF4")) as ds:
        ds.createDimension("x", 4)
        ds.createVariable("v", "i4", ("x",))[:] = [1, 2, 3, 4]
    return path


@pytest.mark.parametrize("mode,kind,direct", [
    ("r", "classic", True), ("rs", "classic", True), ("r", "cdf5", True),
    ("r+", "classic", False), ("a", "classic", False), ("r", "nc4", False),
])
def test_which_files_are_read_directly(nc, tmp_path, mode, kind, direct):
    path = small_file(tmp_path / "small.nc", kind)
    f = nc.NetCDFFile(str(path), mode)
    try:
        before = direct_reads(nc)
        assert list(f.variables["v"][:]) == [1, 2, 3, 4]
        assert f.variables["v"][2] == 3
        assert direct_reads(nc) - before == (2 if direct else 0)
    finally:
        f.close()


def test_environment_turns_the_path_off_at_each_open(nc, tmp_path):
    path = small_file(tmp_path / "small.nc")
    with library_path():
        off = nc.NetCDFFile(str(path), "r")
    on = nc.NetCDFFile(str(path), "r")
    try:
        before = direct_reads(nc)
        off.variables["v"][:]
        assert direct_reads(nc) == before
        on.variables["v"][:]
        assert direct_reads(nc) == before + 1
    finally:
        on.close()
        off.close()


# --------------------------------------------------------------------------
# Byte swapping: every variant gives the library's bytes.

SWAP_CHILD = textwrap.dedent("""
    import os, sys
    import numpy as np
    import Vextrum_netcdf as nc
    path, wanted = sys.argv[1], sys.argv[2]
    f = nc.NetCDFFile(path, "r")
    os.environ["VEXTRUM_NETCDF_DIRECT"] = "0"
    g = nc.NetCDFFile(path, "r")
    for name in f.variables:
        for start in range(0, 9):
            for stop in (start + 1, start + 31, start + 129, 1000):
                a, b = f.variables[name][start:stop], g.variables[name][start:stop]
                assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), (name, start, stop)
    print(nc._direct_path_info()["swap"])
""")


@pytest.mark.parametrize("variant", ["avx2", "ssse3", "portable"])
def test_every_swap_variant_gives_the_library_bytes(tmp_path, variant):
    path = tmp_path / "swap.nc"
    rng = np.random.default_rng(7)
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        ds.createDimension("x", 1000)
        for dtype in ("i2", "i4", "f4", "f8"):
            raw = rng.integers(0, 256, size=1000 * np.dtype(dtype).itemsize, dtype=np.uint8)
            ds.createVariable("v" + dtype, dtype, ("x",))[:] = raw.view(dtype)
    env = dict(os.environ, VEXTRUM_NETCDF_SIMD=variant)
    env.pop("VEXTRUM_NETCDF_DIRECT", None)
    result = subprocess.run([sys.executable, "-c", SWAP_CHILD, str(path), variant],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    used = result.stdout.strip()
    # The variant asked for, or a lower one where the processor lacks it.
    order = ["portable", "ssse3", "avx2"]
    assert order.index(used) <= order.index(variant)
    if variant == "portable":
        assert used == "portable"


# --------------------------------------------------------------------------
# Threads.

def test_threads_reading_their_own_variables_read_the_right_data(nc, tmp_path):
    path = tmp_path / "eight.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        ds.createDimension("t", None)
        ds.createDimension("x", 4096)
        for i in range(8):
            ds.createVariable(f"v{i}", "f8", ("t", "x"))[:40] = np.full((40, 4096), float(i)) + np.arange(4096)
    f = nc.NetCDFFile(str(path), "r")
    failures = []
    start = threading.Barrier(8, timeout=THREAD_WAIT)

    def reader(i):
        try:
            v = f.variables[f"v{i}"]
            want = np.full((40, 4096), float(i)) + np.arange(4096)
            start.wait()
            for round in range(30):
                assert np.array_equal(v[:], want)
                assert np.array_equal(v[round % 40, ::7], want[round % 40, ::7])
                assert v[round, 5] == want[round, 5]
        except Exception as exc:
            failures.append((i, repr(exc)))

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    join_all(threads)
    f.close()
    assert failures == []


CLOSE_RACE_CHILD = textwrap.dedent("""
    import sys, threading
    import numpy as np
    import Vextrum_netcdf as nc
    paths = sys.argv[1:3]
    failures, closed = [], [0]
    for round in range(60):
        # Each file holds its own number everywhere; a read that reached the
        # other file (through a reused descriptor) would show it.
        which = round % 2
        f = nc.NetCDFFile(paths[which], "r")
        v = f.variables["v"]
        start = threading.Barrier(5, timeout=60)
        def use(which=which, v=v):
            try:
                start.wait()
                for _ in range(300):
                    try:
                        values = [v[:], v[3, ::5], np.asarray(v[7, 9])]
                    except OSError as e:
                        if str(e) != "netcdf: file has been closed":
                            failures.append(repr(e))
                        closed[0] += 1
                        return
                    for value in values:
                        if not np.all(value == which + 1):
                            failures.append("read the other file: %r" % value)
                            return
            except Exception as e:
                failures.append(repr(e))
        threads = [threading.Thread(target=use) for _ in range(4)]
        for t in threads:
            t.start()
        start.wait()
        f.close()
        # The descriptors just freed are reused by the next opens.
        g = nc.NetCDFFile(paths[1 - which], "r")
        for t in threads:
            t.join(60)
            if t.is_alive():
                sys.exit("a reader is still running")
        if not np.all(g.variables["v"][:] == 2 - which):
            failures.append("reopened file reads wrong data")
        g.close()
    print("failures", len(failures), failures[:3])
    print("closed", closed[0] > 0)
""")


def test_reads_racing_a_close_never_read_another_file(tmp_path):
    paths = []
    for value in (1, 2):
        path = tmp_path / f"f{value}.nc"
        with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
            ds.createDimension("t", None)
            ds.createDimension("x", 2000)
            ds.createVariable("v", "i4", ("t", "x"))[:50] = np.full((50, 2000), value)
        paths.append(str(path))
    env = dict(os.environ)
    env.pop("VEXTRUM_NETCDF_DIRECT", None)
    result = subprocess.run([sys.executable, "-c", CLOSE_RACE_CHILD, *paths], capture_output=True, text=True,
                            env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "failures 0 []", lines
    assert lines[1] == "closed True"


def test_large_read_alone_splits_and_reads_the_library_bytes(nc, tmp_path):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU: a read is never split")
    path = tmp_path / "large.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        ds.createDimension("t", None)
        ds.createDimension("x", 1 << 20)
        v = ds.createVariable("v", "f4", ("t", "x"))
        for t in range(40):
            v[t] = np.arange(1 << 20, dtype="f4") * (t + 1)
    before = nc._direct_path_info()["split"]
    with both(nc, path) as (direct, library):
        got = direct.variables["v"][:]
        assert nc._direct_path_info()["split"] == before + 1
        assert got.tobytes() == library.variables["v"][:].tobytes()
        assert direct.variables["v"][:, ::3].tobytes() == library.variables["v"][:, ::3].tobytes()


@pytest.mark.parametrize("mode", ["r", "rs"])
def test_data_rewritten_in_place_by_another_writer(nc, tmp_path, mode):
    # What holds while another writer rewrites data of an open file: the
    # direct path reads what is on disk; the library path keeps what it has
    # buffered in mode 'r' (old or new bytes), and reads the disk in 'rs'.
    path = tmp_path / "rewritten.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("x", 1000)
        ds.createVariable("v", "i4", ("x",))[:] = np.arange(1000)
    with both(nc, path, mode) as (direct, library):
        for handle in (direct, library):
            assert handle.variables["v"][:].tolist() == list(range(1000))
        with netCDF4.Dataset(path, "a") as ds:  # a writer of its own, with its own library
            ds.variables["v"][:] = -np.arange(1000)
        new, old = (-np.arange(1000)).tolist(), list(range(1000))
        assert direct.variables["v"][:].tolist() == new and direct.variables["v"][7] == -7
        got = library.variables["v"][:].tolist()
        if mode == "rs":
            assert got == new and library.variables["v"][7] == -7
        else:
            assert got in (old, new)


@pytest.mark.parametrize("key", [np.s_[:], np.s_[:, ::2, :], np.s_[:, :, ::3], np.s_[1:7, 3::5, 2::7],
                                 np.s_[::3, 1:, 5:1000]])
def test_split_reads_put_every_part_in_its_place(nc, tmp_path, key):
    # A split read is cut in many more parts than threads, taken by whichever
    # thread is free: parts of dense and of covering runs must each land at
    # their own place (distinct values show a part read twice or missed).
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU: a read is never split")
    path = tmp_path / "split.nc"
    values = np.arange(8 * 512 * 1024, dtype="f4").reshape(8, 512, 1024)
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        ds.createDimension("t", None)
        ds.createDimension("y", 512)
        ds.createDimension("x", 1024)
        ds.createVariable("v", "f4", ("t", "y", "x"))[:] = values
    with nc.NetCDFFile(str(path)) as f:
        v = f.variables["v"]
        before = nc._direct_path_info()["split"]
        got = v[key]
        if key in (np.s_[:], np.s_[:, ::2, :]):  # 16 MiB read: split
            assert nc._direct_path_info()["split"] == before + 1
    np.testing.assert_array_equal(got, values[key])
