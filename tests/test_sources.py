"""Files read from memory and from file objects: each kind of source against
the same file opened by path, the modes they refuse, the buffer they hold, the
position of the caller's file object, threads, and bad or truncated bytes."""
import io
import mmap
import os
import random
import struct
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import ReadSeek, ncgen
from test_bad_files import classic_header, huge_claims, odd_files, truncations
from test_interop import CDL, build
from fuzz import make_seeds

FORMATS = ["classic", "64-bit offset", "cdf5"]


class ReadintoSeek(ReadSeek):
    """One with readinto that hands over a few bytes at a time."""

    def readinto(self, view):
        chunk = self._f.read(min(len(view), 7))
        view[:len(chunk)] = chunk
        return len(chunk)


def sources(path):
    """Every kind of source for the bytes at path, by name."""
    data = path.read_bytes()
    with open(path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if data else None
    kinds = {
        "memoryview": lambda: memoryview(data),
        "bytearray": lambda: bytearray(data),
        "numpy": lambda: np.frombuffer(data, np.uint8),
        "BytesIO": lambda: io.BytesIO(data),
        "buffered file": lambda: open(path, "rb"),
        "raw file": lambda: open(path, "rb", buffering=0),
        "read and seek": lambda: ReadSeek(data),
        "readinto and seek": lambda: ReadintoSeek(data),
    }
    if mapped is not None:
        kinds["mmap"] = lambda: mapped
    return kinds


SOURCE_KINDS = ["memoryview", "bytearray", "numpy", "mmap", "BytesIO", "buffered file", "raw file",
                "read and seek", "readinto and seek"]


def view(nc, source):
    """What a file shows: dimensions, attributes, and each variable's
    typecode, dimensions, shape, attributes and data (or the exception its
    read raises)."""
    try:
        f = nc.NetCDFFile(source, "r")
    except Exception as error:
        return ("open fails", type(error), str(error))
    try:
        variables = {}
        for name, v in f.variables.items():
            if np.prod([float(n) for n in v.shape]) * 8 > 1 << 28:
                # A claim far past any file here: not read (the allocation
                # alone would fail, and abort under the sanitizers).
                variables[name] = (v.typecode(), v.dimensions, v.shape, dict(v.__dict__), ("too big",))
                continue
            try:
                data = np.asarray(v.getValue())
                data = (data.dtype.str, data.shape, data.tobytes())
            except Exception as error:
                data = ("read fails", type(error))
            variables[name] = (v.typecode(), v.dimensions, v.shape, dict(v.__dict__), data)
        return (dict(f.dimensions), dict(f.__dict__), f.file_format, variables)
    finally:
        f.close()


def same_view(got, want):
    """Attributes may hold NaN: compared by their bytes."""
    def plain(value):
        if isinstance(value, tuple) and len(value) == 4 and isinstance(value[3], dict):
            dims, atts, fmt, variables = value
            return (dims, canonical(atts), fmt,
                    {n: (t, d, s, canonical(a), data) for n, (t, d, s, a, data) in variables.items()})
        return value
    assert plain(got) == plain(want)


def canonical(atts):
    return {k: (np.asarray(v).dtype.str, np.asarray(v).tobytes()) if not isinstance(v, str) else v
            for k, v in atts.items()}


@pytest.fixture(scope="module")
def corpus_files(tmp_path_factory):
    """The suite's CDL files in each classic-family format."""
    out = tmp_path_factory.mktemp("sources")
    files = []
    for cdl, kind in [("classic.cdl", "classic"), ("classic.cdl", "64-bit-offset"), ("classic.cdl", "cdf5"),
                      ("names.cdl", "classic"), ("names.cdl", "64-bit-offset"), ("names.cdl", "cdf5"),
                      ("wide.cdl", "cdf5")]:
        files.append(build(cdl, out / f"{cdl[:-4]}-{kind}.nc", kind))
    return files


@pytest.mark.parametrize("kind", SOURCE_KINDS)
def test_every_source_shows_what_the_path_shows(nc, corpus_files, kind):
    for path in corpus_files:
        source = sources(path)[kind]()
        try:
            same_view(view(nc, source), view(nc, str(path)))
        finally:
            if hasattr(source, "close") and not isinstance(source, mmap.mmap):
                source.close()


def record_file(path, fmt="classic", records=6):
    import netCDF4
    with netCDF4.Dataset(path, "w", format={"classic": "NETCDF3_CLASSIC", "64-bit offset": "NETCDF3_64BIT_OFFSET",
                                            "cdf5": "NETCDF3_64BIT_DATA"}[fmt]) as ds:
        ds.createDimension("t", None)
        ds.createDimension("x", 5)
        ds.createDimension("y", 3)
        v = ds.createVariable("v", "f4", ("t", "x", "y"))
        v[:] = np.arange(records * 15, dtype="f4").reshape(records, 5, 3)
        w = ds.createVariable("w", "i2", ("t",))
        w[:] = np.arange(records, dtype="i2")
        s = ds.createVariable("s", "S1", ("x",))
        s[:] = np.array(list("abcde"), "S1")
        c = ds.createVariable("c", "f8", ())
        c.assignValue(2.5)
        ds.title = "records"
        v.units = "K"
    return path


SUBSCRIPTS = [(), 0, -1, (slice(None), 1), (slice(1, 5, 2), slice(None, None, -1), 2), (Ellipsis, 1),
              (slice(None, None, 3),), (2, 4, 2), (np.int64(1), slice(0, 3)), ([0, 2],)]
ODD_SUBSCRIPTS = [100, (0, 0, 0, 0), (slice(None, None, 0),), "x", (0, 9, 0), (-100,), 1.5, (6,),
                  (slice(4, 100),), (slice(-100, 2),), (0, slice(3, 1)), (2**40,)]


def outcome(read):
    """A read's values, or the exception it raises."""
    try:
        value = np.asarray(read())
        return ("value", value.dtype.str, value.shape, value.tobytes())
    except Exception as error:
        return ("raises", type(error), str(error))


@pytest.mark.parametrize("fmt", FORMATS)
def test_reads_and_errors_match_the_path(nc, tmp_path, fmt):
    path = record_file(tmp_path / "r.nc", fmt)
    by_path = nc.NetCDFFile(str(path))
    try:
        for kind in SOURCE_KINDS:
            f = nc.NetCDFFile(sources(path)[kind]())
            try:
                for sub in SUBSCRIPTS + ODD_SUBSCRIPTS:
                    for name in ["v", "w"]:
                        want = outcome(lambda: by_path.variables[name][sub])
                        assert outcome(lambda: f.variables[name][sub]) == want, (kind, name, sub)
                for name in ["s", "c"]:
                    assert outcome(f.variables[name].getValue) == outcome(by_path.variables[name].getValue)
                assert f.variables["v"][2, 3, 1] == by_path.variables["v"][2, 3, 1]
                assert np.asarray(f.variables["v"]).tobytes() == np.asarray(by_path.variables["v"]).tobytes()
            finally:
                f.close()
    finally:
        by_path.close()


@pytest.mark.parametrize("mode", ["w", "a", "r+", "a+", "rs", "x", ""])
def test_sources_open_read_only_and_are_left_alone(nc, tmp_path, mode):
    path = record_file(tmp_path / "r.nc")
    data = path.read_bytes()
    buffer = bytearray(data)
    with pytest.raises(ValueError):
        nc.NetCDFFile(buffer, mode)
    assert buffer == data
    with open(path, "rb") as f:
        f.seek(11)
        with pytest.raises(ValueError):
            nc.NetCDFFile(f, mode)
        assert f.tell() == 11
    assert path.read_bytes() == data


def test_text_mode_file_objects_are_refused(nc, tmp_path):
    path = record_file(tmp_path / "r.nc")
    with open(path, "r", encoding="latin-1") as text:
        with pytest.raises(TypeError, match="binary mode"):
            nc.NetCDFFile(text)
    with pytest.raises(TypeError, match="binary mode"):
        nc.NetCDFFile(io.StringIO("CDF"))

    class TextReader:
        def read(self, n=-1):
            return ""

        def seek(self, *a):
            return 0

        def tell(self):
            return 0
    with pytest.raises(TypeError, match="binary mode"):
        nc.NetCDFFile(TextReader())
    with pytest.raises(TypeError, match="os.PathLike"):
        nc.NetCDFFile(12)


def test_the_file_holds_the_buffer_until_closed(nc, tmp_path):
    data = record_file(tmp_path / "r.nc").read_bytes()
    buffer = bytearray(data)
    f = nc.NetCDFFile(buffer)
    with pytest.raises(BufferError):
        buffer.extend(b"x")
    values = f.variables["v"][:]
    f.close()
    buffer.extend(b"x")  # released
    assert values.tobytes() == np.asarray(nc.NetCDFFile(memoryview(data)).variables["v"][:]).tobytes()
    stream = io.BytesIO(data)
    f = nc.NetCDFFile(stream)
    with pytest.raises(BufferError):
        stream.write(b"x")
    f.close()
    stream.write(b"x")


@pytest.mark.parametrize("kind", ["buffered file", "raw file", "read and seek", "readinto and seek", "BytesIO"])
def test_the_callers_position_is_kept(nc, tmp_path, kind):
    path = record_file(tmp_path / "r.nc")
    source = sources(path)[kind]()
    source.seek(23)
    f = nc.NetCDFFile(source)
    assert source.tell() == 23
    f.variables["v"][1:4]
    f.variables["w"][2]
    assert source.tell() == 23
    source.seek(5)
    f.variables["v"][:]
    assert source.tell() == 5
    f.close()
    # Reads from the caller's object still start where the caller left it.
    source.seek(0)
    assert source.read(4) == path.read_bytes()[:4]


@pytest.mark.parametrize("kind", ["memoryview", "buffered file", "read and seek", "readinto and seek"])
def test_threads_share_one_source(nc, tmp_path, kind):
    path = record_file(tmp_path / "r.nc", records=40)
    want = nc.NetCDFFile(str(path)).variables["v"][:]
    f = nc.NetCDFFile(sources(path)[kind]())
    failures = []
    start = threading.Barrier(8, timeout=10)

    def work(seed):
        rng = random.Random(seed)
        try:
            start.wait()
            for _ in range(60):
                t, x = rng.randrange(40), rng.randrange(5)
                got = f.variables["v"][t:t + 3, x]
                if got.tobytes() != want[t:t + 3, x].tobytes():
                    failures.append((seed, t, x))
        except Exception as error:  # collected and failed on below
            failures.append(repr(error))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    f.close()


def test_a_file_closed_while_a_thread_reads_stays_safe(nc, tmp_path):
    path = record_file(tmp_path / "r.nc", records=200)
    data = bytearray(path.read_bytes())
    failures = []
    for _ in range(5):
        f = nc.NetCDFFile(data)
        go = threading.Event()

        def read():
            go.wait(5)
            try:
                for _ in range(50):
                    f.variables["v"][:]
            except OSError:
                pass  # closed under it
            except Exception as error:
                failures.append(repr(error))

        t = threading.Thread(target=read)
        t.start()
        go.set()
        f.close()
        t.join(10)
        assert not t.is_alive()
    assert failures == []
    data.extend(b"x")  # every export given back


def test_netcdf4_contents(nc, tmp_path):
    path = ncgen("netcdf x { dimensions: x = 3 ; variables: int v(x) ; data: v = 1, 2, 3 ; }",
                 tmp_path / "n4.nc", "nc4")
    data = path.read_bytes()
    f = nc.NetCDFFile(memoryview(data))
    assert f.file_format == "NETCDF4"
    assert list(f.variables["v"][:]) == [1, 2, 3]
    f.close()
    for source in [open(path, "rb"), ReadSeek(data)]:
        with pytest.raises(OSError, match="netCDF-4"):
            nc.NetCDFFile(source)


def test_format_argument(nc, tmp_path):
    data = record_file(tmp_path / "r.nc", "cdf5").read_bytes()
    assert nc.NetCDFFile(memoryview(data), format="NETCDF3_64BIT_DATA").file_format == "NETCDF3_64BIT_DATA"
    with pytest.raises(ValueError, match="format"):
        nc.NetCDFFile(memoryview(data), format="NETCDF3_CLASSIC")


def streaming(data, version=1):
    """The same file with the streaming record count."""
    return data[:4] + b"\xff\xff\xff\xff" + data[8:]


@pytest.mark.parametrize("fmt", ["classic", "64-bit offset"])
def test_streaming_record_count(nc, tmp_path, fmt):
    data = record_file(tmp_path / "r.nc", fmt, records=7).read_bytes()
    for extra in [0, 3]:  # whole records, and part of one more
        path = tmp_path / f"s{extra}.nc"
        path.write_bytes(streaming(data) + b"\0" * extra)
        for kind in ["memoryview", "read and seek", "buffered file"]:
            same_view(view(nc, sources(path)[kind]()), view(nc, str(path)))


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """Cut, flipped and crafted files: the bad-file corpus, smaller."""
    out = tmp_path_factory.mktemp("damaged")
    seeds = make_seeds.write_seeds(out / "seeds")
    rng = random.Random(25)
    paths = []
    for kind, seed in seeds.items():
        if kind == "netcdf4":
            continue
        paths += truncations(seed, out)
        data = seed.read_bytes()
        for n in range(60):
            damaged = bytearray(data)
            for _ in range(rng.randint(1, 3)):
                damaged[rng.randrange(4, min(len(data), 400))] = rng.randrange(256)
            p = out / f"{seed.stem}-flip{n:03d}.nc"
            p.write_bytes(bytes(damaged))
            paths.append(p)
    paths += huge_claims(out)
    paths += [p for p in odd_files(out) if p.is_file()]
    return paths


def matches_path(got, want):
    """A source shows what the path shows; where the path reads a variable
    the source may instead refuse with OSError (its bytes end first), never
    give other values."""
    if want[0] == "open fails" or got[0] == "open fails":
        return got[:2] == want[:2]
    if (got[0], canonical(got[1]), got[2]) != (want[0], canonical(want[1]), want[2]):
        return False
    if list(got[3]) != list(want[3]):
        return False
    for name, (t, d, s, a, data) in want[3].items():
        gt, gd, gs, ga, gdata = got[3][name]
        if (gt, gd, gs) != (t, d, s) or canonical(ga) != canonical(a):
            return False
        if gdata != data and not (gdata[0] == "read fails" and gdata[1] is OSError):
            return False
    return True


@pytest.mark.parametrize("kind", ["memoryview", "read and seek"])
def test_damaged_bytes_show_what_the_path_shows_or_oserror(nc, damaged, kind):
    mismatches = []
    for path in damaged:
        if path.name == "huge-many-dims-per-var.nc":
            # More dimensions per variable than the walk keeps a layout for:
            # by path the library opens it (and the module reads none of its
            # data), from other sources it is refused at the open.
            with pytest.raises(OSError, match="past its limits"):
                nc.NetCDFFile(sources(path)[kind]())
            continue
        want = view(nc, str(path))
        got = view(nc, sources(path)[kind]())
        if not matches_path(got, want):
            mismatches.append((path.name, got, want))
    assert mismatches == []


def test_data_past_the_end_raise_oserror(nc, tmp_path):
    data = record_file(tmp_path / "r.nc", records=6).read_bytes()
    f = nc.NetCDFFile(memoryview(data))
    full = f.variables["v"][:]
    f.close()
    cut = data[:-30]  # part of the last record is gone
    path = tmp_path / "cut.nc"
    path.write_bytes(cut)
    by_path = nc.NetCDFFile(str(path))
    for source in [ReadSeek(cut), io.BytesIO(cut), memoryview(cut)]:
        f = nc.NetCDFFile(source)
        assert f.dimensions == by_path.dimensions
        assert f.variables["v"].shape == by_path.variables["v"].shape
        # Every record the file still holds whole reads as before.
        assert f.variables["v"][:5].tobytes() == full[:5].tobytes()
        try:
            last = f.variables["v"][5]
        except OSError:
            pass
        else:
            assert last.tobytes() == by_path.variables["v"][5].tobytes()
        f.close()


@st.composite
def classic_files(draw):
    """Small classic-family files: dimensions, variables of the format's
    types, attributes, some records."""
    version = draw(st.sampled_from([1, 2, 5]))
    types = [1, 2, 3, 4, 5, 6] + ([7, 8, 9, 10, 11] if version == 5 else [])
    ndims = draw(st.integers(0, 3))
    record = draw(st.booleans())
    dims = [(f"d{i}", draw(st.integers(1, 4))) for i in range(ndims)]
    if record:
        dims = [("t", 0)] + dims
    records = draw(st.integers(0, 3)) if record else 0
    names = st.text("abcxyz_", min_size=1, max_size=5)
    att = st.tuples(names, st.sampled_from(types), st.integers(0, 3))
    gatts = draw(st.lists(att, max_size=3, unique_by=lambda a: a[0]))
    nvars = draw(st.integers(0, 4))
    variables = []
    for i in range(nvars):
        dimids = draw(st.lists(st.integers(0, len(dims) - 1), max_size=3)) if dims else []
        if 0 in dimids and record:
            dimids = [0] + [d for d in dimids if d != 0]  # the record dimension first, once
        atts = draw(st.lists(att, max_size=2, unique_by=lambda a: a[0]))
        variables.append((f"v{i}", dimids, atts, draw(st.sampled_from(types))))
    seed = draw(st.integers(0, 2**32 - 1))
    return version, dims, records, gatts, variables, seed


SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 8}


def assemble(version, dims, records, gatts, variables, seed):
    rng = random.Random(seed)

    def atts(items):
        return [(n, t, bytes(rng.randrange(256) for _ in range(c * SIZES[t])), c) for n, t, c in items]

    def size(dimids, t):
        n = SIZES[t]
        for d in dimids:
            if dims[d][1]:
                n *= dims[d][1]
        return n

    def pad(n):
        return n + (-n % 4)

    is_record = [bool(ids) and dims[ids[0]][1] == 0 for _, ids, _, _ in variables]
    vsizes = [pad(size(ids, t)) for (_, ids, _, t) in variables]
    entries = [(n, ids, atts(a), t, vsizes[i], 0) for i, (n, ids, a, t) in enumerate(variables)]
    header = classic_header(version, dims, atts(gatts), entries, numrecs=records)
    begin = len(header)
    placed = []
    for i, e in enumerate(entries):
        if not is_record[i]:
            placed.append(e[:5] + (begin,))
            begin += vsizes[i]
        else:
            placed.append(None)
    record_vars = [i for i in range(len(entries)) if is_record[i]]
    recsize = sum(vsizes[i] for i in record_vars)
    if len(record_vars) == 1:
        recsize = size(variables[record_vars[0]][1], variables[record_vars[0]][3])
    for i in record_vars:
        placed[i] = entries[i][:5] + (begin,)
        begin += vsizes[i]
    header = classic_header(version, dims, atts(gatts), placed, numrecs=records)
    body_size = begin - len(header) + max(records - 1, 0) * recsize if record_vars else begin - len(header)
    return header + bytes(rng.randrange(256) for _ in range(max(body_size, 0)))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(spec=classic_files(), cut=st.one_of(st.none(), st.integers(0, 400)))
def test_generated_files_from_memory_and_file_objects(nc, tmp_path, spec, cut):
    data = assemble(*spec)
    if cut is not None:
        data = data[:cut]
    path = tmp_path / "g.nc"
    path.write_bytes(data)
    want = view(nc, str(path))
    for kind in ["memoryview", "readinto and seek"]:
        got = view(nc, sources(path)[kind]())
        assert matches_path(got, want), (kind, got, want)


# --- The collector sees what a file holds of its source -------------------

class LoopingReader(ReadSeek):
    """A file object that refers to the file read from it."""


class LoopingBytes(bytearray):
    """A buffer that refers to the file read from it."""


class LoopingBytesIO(io.BytesIO):
    pass


LOOPS = {
    "file object": lambda data: LoopingReader(data),
    "buffer": lambda data: LoopingBytes(data),
    "BytesIO": lambda data: LoopingBytesIO(data),
}


@pytest.mark.parametrize("kind", LOOPS)
def test_a_cycle_through_the_source_is_collected(nc, tmp_path, kind):
    import gc
    import weakref
    path = record_file(tmp_path / "r.nc")
    want = nc.NetCDFFile(str(path)).variables["v"][:]
    source = LOOPS[kind](path.read_bytes())
    source.file = nc.NetCDFFile(source)
    variable = source.file.variables["v"]
    gone = weakref.ref(source)
    del source
    gc.collect()
    # The variable holds the file, which holds the source: nothing goes yet,
    # and reads go on.
    assert gone() is not None
    assert variable[:].tobytes() == want.tobytes()
    del variable
    gc.collect()
    assert gone() is None

