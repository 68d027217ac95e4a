"""Damaged, hostile and odd files: opening them never crashes or hangs.

Every file of a generated corpus is opened and read through completely in a
child process (many files per child, so the corpus runs in seconds). A file
must either read, or raise one of the expected exceptions; the child must
never die of a signal or stop answering. When a child dies, the file it was
reading is named and the rest of the batch goes on in a new child.
"""
import errno
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

from conftest import library_message, run_isolated

FUZZ_DIR = pathlib.Path(__file__).parent / "fuzz"
sys.path.insert(0, str(FUZZ_DIR))

import make_seeds  # noqa: E402

NC_ENOTNC = -51
NC_EBADTYPE = -45
NC_MAX_NAME = 256

# ---------------------------------------------------------------------------
# Header writer for the classic family, so that tests can state exactly what
# a header claims, including what no library would write.

_TYPE_FORMAT = {1: "b", 2: "c", 3: "h", 4: "i", 5: "f", 6: "d",
                7: "B", 8: "H", 9: "I", 10: "q", 11: "Q"}


def _number(value, width):
    return struct.pack(">Q" if width == 8 else ">I", value)


def _name(text, width):
    raw = text.encode() if isinstance(text, str) else text
    return _number(len(raw), width) + raw + b"\0" * (-len(raw) % 4)


def _attributes(atts, width):
    if not atts:
        return b"\0" * (4 + width)
    out = struct.pack(">I", 12) + _number(len(atts), width)
    for att in atts:
        name, nc_type, values = att[:3]
        if isinstance(values, bytes):
            raw = values
        else:
            raw = struct.pack(">%d%s" % (len(values), _TYPE_FORMAT[nc_type]), *values)
        size = struct.calcsize(">" + _TYPE_FORMAT.get(nc_type, "b"))
        count = att[3] if len(att) > 3 else len(raw) // size
        out += _name(name, width) + struct.pack(">I", nc_type) + _number(count, width)
        out += raw + b"\0" * (-len(raw) % 4)
    return out


def classic_header(version=1, dims=(), gatts=(), variables=(), numrecs=0):
    """Header bytes. dims: (name, length); gatts and variable attributes:
    (name, nc_type, values or raw bytes[, claimed count]); variables:
    (name, dimids, atts, nc_type, vsize, begin)."""
    width = 8 if version == 5 else 4
    begin_width = 4 if version == 1 else 8
    out = b"CDF" + bytes([version]) + _number(numrecs, width)
    out += (struct.pack(">I", 10) + _number(len(dims), width)) if dims else b"\0" * (4 + width)
    for name, length in dims:
        out += _name(name, width) + _number(length, width)
    out += _attributes(gatts, width)
    out += (struct.pack(">I", 11) + _number(len(variables), width)) if variables else b"\0" * (4 + width)
    for name, dimids, atts, nc_type, vsize, begin in variables:
        out += _name(name, width) + _number(len(dimids), width)
        for dimid in dimids:
            out += _number(dimid, width)
        out += _attributes(atts, width) + struct.pack(">I", nc_type)
        out += _number(vsize, width) + _number(begin, begin_width)
    return out


def one_variable_file(path, version=1, dim_name="x", var_name="v", var_type=4,
                      gatt_name="title", vatt_name="units", att_type=2):
    """A file with one dimension of 3, one int variable over it, one global
    and one variable attribute, and its data; names and types as given."""
    dims = [(dim_name, 3)]
    gatts = [(gatt_name, att_type, b"abc")]

    # Values of 8 bytes (CDF-5's int64 and uint64) need 24 bytes of data.
    data = struct.pack(">3q" if version == 5 and var_type in (10, 11) else ">3i", 10, 20, 30)

    def build(begin):
        variables = [(var_name, [0], [(vatt_name, att_type, b"m")], var_type, len(data), begin)]
        return classic_header(version, dims, gatts, variables)

    header = build(len(build(0)))
    path.write_bytes(header + data)
    return path


# ---------------------------------------------------------------------------
# Child-process runner.

_CHILD = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, sys.argv[1])
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        import resource
        # A header may claim gigantic variables; an allocation that large
        # must fail cleanly rather than take the machine's memory.
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    import scan_file
    import Vextrum_netcdf as nc
    jobs = json.loads(open(sys.argv[2]).read())
    for index, path, mode in jobs:
        print(json.dumps([index, "start"]), flush=True)
        try:
            f = nc.NetCDFFile(path, mode)
        except scan_file.EXPECTED_ERRORS as e:
            print(json.dumps([index, "refused", type(e).__name__, str(e)]), flush=True)
            continue
        except Exception as e:
            print(json.dumps([index, "unexpected", type(e).__name__, str(e)]), flush=True)
            continue
        try:
            scan_file.read_all(f)
        except scan_file.EXPECTED_ERRORS as e:
            print(json.dumps([index, "error", type(e).__name__, str(e)]), flush=True)
        except Exception as e:
            print(json.dumps([index, "unexpected", type(e).__name__, str(e)]), flush=True)
        else:
            print(json.dumps([index, "read"]), flush=True)
""")


def run_batch(paths, tmp_path, mode="r", timeout_per_file=0.5):
    """Scans every path in children (an item may also be a (path, mode)
    pair); returns one outcome per item:
    ("read",), ("refused", type, message) when the open failed,
    ("error", type, message) when reading failed, ("unexpected", type, message),
    ("crash", returncode, stderr tail) or ("hang",)."""
    child = tmp_path / "scan_child.py"
    child.write_text(_CHILD)
    jobs = [[i, str(p), m] for i, item in enumerate(paths)
            for p, m in [item if isinstance(item, tuple) else (item, mode)]]
    return run_isolated([sys.executable, str(child), str(FUZZ_DIR)], jobs, tmp_path / "jobs.json",
                        timeout=lambda left: 20 + timeout_per_file * left)


def assert_no_faults(paths, outcomes):
    faults = ["%s: %s" % (paths[i], o) for i, o in enumerate(outcomes)
              if o is None or o[0] not in ("read", "refused", "error")]
    assert not faults, "%d of %d files: %s" % (len(faults), len(paths), "\n".join(faults[:20]))


# ---------------------------------------------------------------------------
# The corpus.

@pytest.fixture(scope="module")
def seeds(tmp_path_factory):
    return make_seeds.write_seeds(tmp_path_factory.mktemp("seeds"))


def truncations(seed, out_dir):
    data = seed.read_bytes()
    # Every cut through the first 400 bytes (all of each classic header) and
    # every 7th byte beyond.
    cuts = list(range(0, min(len(data), 400))) + list(range(400, len(data), 7))
    paths = []
    for cut in cuts:
        path = out_dir / ("%s-cut%05d.nc" % (seed.stem, cut))
        path.write_bytes(data[:cut])
        paths.append(path)
    return paths


def byte_flips(seed, out_dir, count, rng):
    data = seed.read_bytes()
    header_end = min(len(data), 400)
    paths = []
    for n in range(count):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            offset = rng.randrange(4, header_end)
            if rng.random() < 0.5:
                damaged[offset] ^= 1 << rng.randrange(8)
            else:
                damaged[offset] = rng.choice([0x00, 0x7F, 0x80, 0xFF, rng.randrange(256)])
        path = out_dir / ("%s-flip%04d.nc" % (seed.stem, n))
        path.write_bytes(bytes(damaged))
        paths.append(path)
    return paths


def huge_claims(out_dir):
    """Headers whose counts and lengths claim far more than the file holds."""
    files = {}
    big = [0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
    for value in big:
        files["dimlen-%x" % value] = classic_header(1, [("x", value)], [], [("v", [0], [], 4, 4, 64)])
        files["recdim-numrecs-%x" % value] = classic_header(
            1, [("t", 0)], [], [("v", [0], [], 6, 8, 64)], numrecs=value)
        files["gatt-count-%x" % value] = classic_header(1, [], [("a", 2, b"abc", value)])
        files["gatt-double-count-%x" % value] = classic_header(1, [], [("a", 6, b"", value)])
        files["vatt-count-%x" % value] = classic_header(
            1, [("x", 2)], [], [("v", [0], [("a", 4, b"", value)], 4, 8, 80)])
        raw = classic_header(1, [("x", 2)], [], [])
        # The dimension list's count and the first name's length.
        files["dim-count-%x" % value] = raw[:12] + struct.pack(">I", value) + raw[16:]
        files["name-length-%x" % value] = raw[:16] + struct.pack(">I", value) + raw[20:]
        raw = classic_header(1, [("x", 2)], [], [("v", [0], [], 4, 8, 64)])
        at = raw.index(b"\0\0\0\x0b") + 4
        files["var-count-%x" % value] = raw[:at] + struct.pack(">I", value) + raw[at + 4:]
        # ndims of the variable: after the count, the name's length and "v\0\0\0".
        files["var-ndims-%x" % value] = raw[:at + 12] + struct.pack(">I", value) + raw[at + 16:]
        files["dimid-%x" % value] = classic_header(1, [("x", 2)], [], [("v", [value], [], 4, 8, 64)])
        files["begin-%x" % value] = classic_header(1, [("x", 2)], [], [("v", [0], [], 4, 8, value)])
        files["vsize-%x" % value] = classic_header(1, [("x", 2)], [], [("v", [0], [], 4, value, 64)])
    for value in [1 << 40, (1 << 63) - 1, 1 << 63, (1 << 64) - 1]:
        files["cdf5-dimlen-%x" % value] = classic_header(5, [("x", value)], [], [("v", [0], [], 4, 4, 128)])
        files["cdf5-two-dims-%x" % value] = classic_header(
            5, [("x", value), ("y", value)], [], [("v", [0, 1], [], 6, 8, 200)])
        files["cdf5-begin-%x" % value] = classic_header(5, [("x", 2)], [], [("v", [0], [], 4, 8, value)])
        files["cdf5-gatt-count-%x" % value] = classic_header(5, [], [("a", 2, b"abc", value)])
    for version, value in [(1, 0xFFFFFFFF), (1, 0x80000000), (5, (1 << 63) - 1), (5, 1 << 63), (5, (1 << 64) - 1)]:
        # A record count far past the data, the streaming marker among them.
        files["v%d-numrecs-%x" % (version, value)] = classic_header(
            version, [("t", 0)], [], [("v", [0], [], 4, 4, 200)], numrecs=value) + b"\0" * 200
    files["many-dims-per-var"] = classic_header(1, [("x", 1)], [], [("v", [0] * 1500, [], 4, 4, 6100)])
    files["two-unlimited"] = classic_header(1, [("t", 0), ("u", 0)], [], [("v", [0, 1], [], 4, 4, 80)])
    files["unlimited-not-first"] = classic_header(1, [("x", 2), ("t", 0)], [], [("v", [0, 1], [], 4, 8, 80)])
    files["wrong-list-tag"] = classic_header(1, [("x", 2)])[:8] + struct.pack(">I", 12) + \
        classic_header(1, [("x", 2)])[12:]
    paths = []
    for name, data in files.items():
        path = out_dir / ("huge-%s.nc" % name)
        path.write_bytes(data)
        paths.append(path)
    return paths


def odd_files(out_dir):
    paths = []
    for name, data in [("empty", b""), ("magic-only", b"CDF\x01"), ("three-bytes", b"CDF"),
                       ("version-3", b"CDF\x03" + b"\0" * 28), ("version-0", b"CDF\x00" + b"\0" * 28),
                       ("text", b"netcdf x {\ndimensions:\n x = 3 ;\n}\n" * 10),
                       ("hdf5-signature", b"\x89HDF\r\n\x1a\n" + b"\xff" * 200),
                       ("zeros", b"\0" * 4096), ("ones", b"\xff" * 4096)]:
        path = out_dir / ("odd-%s.nc" % name)
        path.write_bytes(data)
        paths.append(path)
    directory = out_dir / "odd-directory.nc"
    directory.mkdir()
    paths.append(directory)
    return paths


@pytest.fixture(scope="module")
def corpus(seeds, tmp_path_factory):
    out = tmp_path_factory.mktemp("corpus")
    rng = random.Random(20240611)
    paths = []
    for kind, seed in seeds.items():
        if kind == "netcdf4":
            data = seed.read_bytes()
            # The HDF5 library reads these; a cut is all that is tried on them.
            for cut in sorted({0, 8, 64, 512, 1024, 2048, len(data) // 2, len(data) - 1}):
                path = out / ("%s-cut%05d.nc" % (seed.stem, cut))
                path.write_bytes(data[:cut])
                paths.append(path)
            continue
        paths += truncations(seed, out)
        paths += byte_flips(seed, out, 300, rng)
    paths += huge_claims(out)
    paths += odd_files(out)
    return paths


def test_corpus_never_crashes_or_hangs(corpus, tmp_path):
    outcomes = run_batch(corpus, tmp_path)
    assert_no_faults(corpus, outcomes)
    # The corpus must exercise both sides: files that read and files refused.
    kinds = [o[0] for o in outcomes]
    assert kinds.count("read") > 50 and kinds.count("refused") > 500
    # A truncated header is refused as damage, not read as a shorter file.
    for path, outcome in zip(corpus, outcomes):
        if "-cut" in path.name and path.name.startswith("seed-classic") and \
                int(path.stem.rsplit("cut", 1)[1]) < 100:
            assert outcome[:2] == ("refused", "OSError"), (path, outcome)


@pytest.mark.parametrize("mode", ["r+", "a"])
def test_damaged_files_refused_for_writing_and_left_alone(corpus, tmp_path, mode):
    sample = [p for p in corpus if p.is_file()][::25]
    copies = []
    for n, path in enumerate(sample):
        copy = tmp_path / ("%04d-%s" % (n, path.name))
        shutil.copyfile(path, copy)
        copies.append(copy)
    outcomes = run_batch(copies, tmp_path, mode=mode)
    assert_no_faults(copies, outcomes)
    # A file the open refused is left as it was ('a' creates nothing over it).
    changed = [(o, c) for o, c, outcome in zip(sample, copies, outcomes)
               if outcome[0] == "refused" and c.read_bytes() != o.read_bytes()]
    assert not changed
    assert sum(o[0] == "refused" for o in outcomes) > 20


def test_missing_directory_and_fifo(tmp_path):
    fifo = tmp_path / "fifo.nc"
    os.mkfifo(fifo)
    missing = tmp_path / "missing.nc"
    paths = [missing, tmp_path, fifo]
    outcomes = run_batch(paths, tmp_path, timeout_per_file=5)
    assert_no_faults(paths, outcomes)
    # A system error is raised as Python's own class for it; a directory is
    # reported as the system reports one where a file is wanted.
    assert outcomes[0] == ("refused", "FileNotFoundError", library_message(errno.ENOENT))
    assert outcomes[1] == ("refused", "IsADirectoryError", library_message(errno.EISDIR))
    assert outcomes[2] == ("refused", "OSError", library_message(NC_ENOTNC))
    assert not missing.exists()


# ---------------------------------------------------------------------------
# Names at and past the longest the library allows, and type codes the
# format does not have.

_NAME_ROLES = ["dim_name", "var_name", "gatt_name", "vatt_name"]


@pytest.mark.parametrize("version", [1, 2, 5])
def test_names_of_the_longest_length_read(tmp_path, version, nc):
    names = {role: chr(ord("a") + n) * NC_MAX_NAME for n, role in enumerate(_NAME_ROLES)}
    path = one_variable_file(tmp_path / "long.nc", version, **names)
    outcomes = run_batch([path], tmp_path)
    assert outcomes == [("read",)]
    f = nc.NetCDFFile(str(path), "r")
    try:
        assert list(f.dimensions) == [names["dim_name"]]
        var = f.variables[names["var_name"]]
        assert list(var.getValue()) == [10, 20, 30]
        assert getattr(f, names["gatt_name"]) == "abc"
        assert var.__dict__ == {names["vatt_name"]: "m"}
    finally:
        f.close()
    import netCDF4
    with netCDF4.Dataset(path) as ds:
        assert list(ds.dimensions) == [names["dim_name"]]
        assert list(ds.variables) == [names["var_name"]]


def test_names_past_the_longest_are_refused(tmp_path):
    # Every kind of name, in each format, at several lengths past the
    # longest, opened for reading, for update and for appending.
    jobs = []
    for version in [1, 2, 5]:
        for length in [NC_MAX_NAME + 1, NC_MAX_NAME + 4, 1000, 70000]:
            for role in _NAME_ROLES:
                path = one_variable_file(tmp_path / ("%s-%d-%d.nc" % (role, version, length)),
                                         version, **{role: "n" * length})
                jobs += [(path, mode) for mode in ["r", "r+", "a"]]
    outcomes = run_batch(jobs, tmp_path)
    expected = ("refused", "OSError", library_message(NC_ENOTNC))
    wrong = [(job, outcome) for job, outcome in zip(jobs, outcomes) if outcome != expected]
    assert not wrong


def test_a_longer_name_patched_into_a_valid_file_is_refused(tmp_path, nc):
    path = one_variable_file(tmp_path / "patched.nc", dim_name="d" * NC_MAX_NAME)
    data = path.read_bytes()
    length_at = 16  # magic, numrecs, the dimension list's tag and count
    assert data[length_at:length_at + 4] == struct.pack(">I", NC_MAX_NAME)
    # One more character in the name: length 257 and the name grows into
    # its padding, which now takes four bytes more; the offsets of the data
    # move with it.
    patched = (data[:length_at] + struct.pack(">I", NC_MAX_NAME + 1) + b"d" * (NC_MAX_NAME + 1)
               + b"\0\0\0" + data[length_at + 4 + NC_MAX_NAME:])
    path.write_bytes(patched)
    assert run_batch([path], tmp_path) == [("refused", "OSError", library_message(NC_ENOTNC))]


_FOREIGN_TYPES = [
    # (version, variable type, attribute type)
    (1, 12, 2), (2, 12, 2), (5, 12, 2),      # a string variable: not in these formats
    (1, 0, 2), (1, 13, 2), (1, 0xFFFFFFFF, 2), (5, 0, 2), (5, 100, 2),
    (1, 7, 2), (2, 11, 2),                   # CDF-5's types in a classic file
    (1, 4, 12), (5, 4, 12), (1, 4, 0),       # the same for an attribute
]


def test_types_outside_the_format_are_refused(tmp_path):
    jobs = []
    for n, (version, var_type, att_type) in enumerate(_FOREIGN_TYPES):
        path = one_variable_file(tmp_path / ("type%02d.nc" % n), version,
                                 var_type=var_type, att_type=att_type)
        jobs += [(path, mode) for mode in ["r", "r+", "a"]]
    outcomes = run_batch(jobs, tmp_path)
    expected = ("refused", "OSError", library_message(NC_EBADTYPE))
    wrong = [(job, outcome) for job, outcome in zip(jobs, outcomes) if outcome != expected]
    assert not wrong


def test_cdf5_types_open(tmp_path):
    # The types that CDF-5 adds pass the header check in a CDF-5 header, for
    # variables and attributes alike, and their data read.
    paths = [one_variable_file(tmp_path / ("cdf5-%d.nc" % t), 5, var_type=t) for t in range(7, 12)]
    for t in range(7, 12):
        path = tmp_path / ("cdf5-att-%d.nc" % t)
        path.write_bytes(classic_header(5, [("x", 3)], [("g", t, [1, 2, 3])], []))
        paths.append(path)
    outcomes = run_batch(paths, tmp_path)
    assert_no_faults(paths, outcomes)
    assert outcomes == [("read",)] * len(paths)


def test_record_counts_past_what_lengths_can_hold_are_refused(tmp_path):
    # CDF-5 counts its records in 8 bytes; the library takes one past
    # INT64_MAX, the streaming marker included, for that many records.
    paths = []
    for value in [1 << 63, (1 << 64) - 1]:
        path = tmp_path / ("numrecs-%x.nc" % value)
        path.write_bytes(classic_header(5, [("t", 0)], [], [("v", [0], [], 4, 4, 128)], numrecs=value)
                         + b"\0" * 128)
        paths.append(path)
    assert run_batch(paths, tmp_path) == [("refused", "OSError", library_message(NC_ENOTNC))] * 2


def test_header_check_leaves_valid_files_of_every_format_alone(seeds, tmp_path):
    paths = list(seeds.values())
    assert run_batch(paths, tmp_path) == [("read",)] * len(paths)


# ---------------------------------------------------------------------------
# The fuzz target, for a short bounded run when atheris is installed.

def test_fuzz_target_runs_clean(seeds, tmp_path):
    pytest.importorskip("atheris")
    corpus = tmp_path / "fuzz-corpus"
    corpus.mkdir()
    for seed in seeds.values():
        if seed.stat().st_size < 4096:
            shutil.copy(seed, corpus)
    seconds = int(os.environ.get("VEXTRUM_FUZZ_SECONDS", "10"))
    proc = subprocess.run(
        [sys.executable, str(FUZZ_DIR / "fuzz_open.py"), str(corpus),
         "-max_total_time=%d" % seconds, "-rss_limit_mb=4096", "-timeout=10",
         "-artifact_prefix=%s/" % tmp_path, "-seed=1"],
        capture_output=True, text=True, timeout=seconds + 120, cwd=tmp_path,
        # The target's scratch folder goes under tmp_path, which pytest removes.
        env={**os.environ, "TMPDIR": str(tmp_path)})
    tail = proc.stderr[-3000:]
    assert proc.returncode == 0, tail
    assert "Done" in proc.stderr, tail
