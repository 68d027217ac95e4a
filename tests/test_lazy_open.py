"""A read-only classic-family file opened by path answers from the module's
header walk and opens in the C library only when a call needs it. Opened
that way (the default) and with the library at once
(VEXTRUM_NETCDF_LAZY_OPEN=0, read at each open), the same bytes show the same
dimensions, variables, attributes, data and exceptions, or both refuse the
file alike: on the interop corpus, on generated files and on damaged ones."""
import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_interop import CDL, build
from test_sources import assemble, canonical, classic_files, damaged, sources  # noqa: F401 (a fixture)

INHERITED = "netcdf: file opened before a fork, for writing or since replaced: open it again in this process"


def outcome(action):
    try:
        value = np.asarray(action())
        return ("value", value.dtype.str, value.shape, value.tobytes())
    except Exception as error:
        return ("raised", type(error), str(error))


def bad_subscripts(shape):
    """Subscripts past a variable's ends, and ones of the wrong rank."""
    if not shape:
        return [0, (0, 0)]
    n = shape[0]
    return [n, -n - 1, (0,) * (len(shape) + 1), slice(n + 2, n + 5), slice(0, n + 3, n + 7)]


def view(nc, path, kind=None):
    """Everything a file shows, exceptions (type and text) included; from
    the path, or from a source of that kind over its bytes."""
    try:
        f = nc.NetCDFFile(str(path) if kind is None else sources(path)[kind](), "r")
    except Exception as error:
        return ("open fails", type(error), str(error))
    try:
        variables = {}
        for name, v in f.variables.items():
            if np.prod([float(n) for n in v.shape]) * 8 > 1 << 26:
                data = ("too big",)
            else:
                data = outcome(v.getValue)
            bad = [outcome(lambda key=key: v[key]) for key in bad_subscripts(v.shape)]
            variables[name] = (v.typecode(), v.dimensions, v.shape, canonical(v.__dict__), data, bad)
        return (dict(f.dimensions), canonical(f.__dict__), f.file_format, list(f.variables), variables)
    finally:
        f.close()


def both_ways(nc, path, monkeypatch, kind=None):
    monkeypatch.setenv("VEXTRUM_NETCDF_LAZY_OPEN", "0")
    library = view(nc, path, kind)
    monkeypatch.delenv("VEXTRUM_NETCDF_LAZY_OPEN")
    return view(nc, path, kind), library


def descriptors_on(path):
    """How many of this process's descriptors are open on the file."""
    target = os.stat(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            info = os.stat("/proc/self/fd/" + fd)
        except OSError:
            continue
        count += (info.st_dev, info.st_ino) == (target.st_dev, target.st_ino)
    return count


@pytest.fixture(scope="module")
def interop_files(tmp_path_factory):
    out = tmp_path_factory.mktemp("lazy")
    files = []
    # The corpus's classic-family files (strings.cdl needs netCDF-4).
    for cdl, kinds in [("classic.cdl", ["classic", "64-bit-offset", "cdf5"]),
                       ("names.cdl", ["classic", "64-bit-offset", "cdf5"]), ("wide.cdl", ["cdf5"])]:
        assert (CDL / cdl).exists()
        files += [build(cdl, out / f"{cdl[:-4]}-{kind}.nc", kind) for kind in kinds]
    return files


def record_file(nc, path, records=4):
    with nc.NetCDFFile(str(path), "w") as f:
        f.title = "records"
        f.createDimension("t", None)
        f.createDimension("x", 3)
        v = f.createVariable("v", "d", ("t", "x"))
        v.units = "m"
        for i in range(records):
            v[i] = np.arange(3) + 10 * i
    return path


def test_interop_corpus_shows_the_same_both_ways(nc, interop_files, monkeypatch):
    answered = []
    for path in interop_files:
        with nc.NetCDFFile(str(path)):
            if descriptors_on(path) == 1:
                answered.append(path.name)
        lazy, library = both_ways(nc, path, monkeypatch)
        assert lazy[0] != "open fails", path
        assert lazy == library, path
    # The files with plain names open without the library.
    assert {"classic-classic.nc", "classic-64-bit-offset.nc", "classic-cdf5.nc", "wide-cdf5.nc"} <= set(answered)


def test_damaged_files_show_the_same_or_are_refused_alike(nc, damaged, monkeypatch):
    differ = []
    for path in damaged:
        lazy, library = both_ways(nc, path, monkeypatch)
        if lazy != library:
            differ.append((path.name, lazy, library))
    assert differ == []


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(spec=classic_files(), cut=st.one_of(st.none(), st.integers(0, 400)))
def test_generated_files_show_the_same_both_ways(nc, tmp_path, monkeypatch, spec, cut):
    data = assemble(*spec)
    path = tmp_path / "g.nc"
    path.write_bytes(data if cut is None else data[:cut])
    lazy, library = both_ways(nc, path, monkeypatch)
    assert lazy == library


def test_the_library_opens_only_when_a_call_needs_it(nc, tmp_path):
    path = str(record_file(nc, tmp_path / "r.nc"))
    f = nc.NetCDFFile(path)
    assert descriptors_on(path) == 1  # the walk's, which the direct reads use
    v = f.variables["v"]
    assert (f.title, v.units, v.shape, v.dimensions, f.dimensions) == ("records", "m", (4, 3), ("t", "x"),
                                                                     {"t": None, "x": 3})
    assert v[2].tolist() == [20, 21, 22] and v[1, 2] == 12
    assert descriptors_on(path) == 1
    with pytest.raises(OSError, match="Index exceeds dimension bound"):
        v[7]  # past the records the file showed: refused as the library would
    assert descriptors_on(path) == 1
    with pytest.raises(OSError, match="Index exceeds dimension bound"):
        v[0, 5]
    assert descriptors_on(path) == 2  # now the library's too, once
    with pytest.raises(OSError, match="Index exceeds dimension bound"):
        v[1, 7]
    assert descriptors_on(path) == 2
    f.close()
    assert descriptors_on(path) == 0


@pytest.mark.parametrize("mode, env", [("rs", {}), ("r", {"VEXTRUM_NETCDF_DIRECT": "0"}),
                                       ("r", {"VEXTRUM_NETCDF_LAZY_OPEN": "0"}), ("r+", {})])
def test_modes_and_settings_that_open_the_library_at_once(nc, tmp_path, monkeypatch, mode, env):
    path = str(record_file(nc, tmp_path / "r.nc"))
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    f = nc.NetCDFFile(path, mode)
    assert descriptors_on(path) >= 1 + (mode != "r+" and env.get("VEXTRUM_NETCDF_DIRECT") != "0")
    assert f.variables["v"][3].tolist() == [30, 31, 32]
    f.close()


def test_unknown_lazy_setting_warns_and_counts_as_unset(nc, tmp_path, monkeypatch):
    path = str(record_file(nc, tmp_path / "r.nc"))
    monkeypatch.setenv("VEXTRUM_NETCDF_LAZY_OPEN", "yes")
    with pytest.warns(RuntimeWarning, match="VEXTRUM_NETCDF_LAZY_OPEN=yes is not understood"):
        f = nc.NetCDFFile(path)
    assert descriptors_on(path) == 1
    f.close()


def test_sync_and_write_attempts_get_the_library_answer(nc, tmp_path, monkeypatch):
    path = str(record_file(nc, tmp_path / "r.nc"))
    answers = []
    for lazy in ("1", "0"):
        monkeypatch.setenv("VEXTRUM_NETCDF_LAZY_OPEN", lazy)
        f = nc.NetCDFFile(path)
        got = [outcome(f.sync),
               outcome(lambda: f.createDimension("y", 2)),
               outcome(lambda: setattr(f, "new", "x")),
               outcome(lambda: f.variables["v"].assignValue(np.zeros((4, 3))))]
        f.close()
        answers.append(got)
    assert answers[0] == answers[1]


@pytest.mark.parametrize("first", ["sync", "bad subscript"])
def test_a_file_that_grows_is_followed_as_when_the_library_opened_it(nc, tmp_path, monkeypatch, first):
    """A reader of a file another writer appends to: the records written since
    the open are the same file, not a replaced one, once the library opens."""
    answers = []
    for lazy in ("1", "0"):
        path = str(record_file(nc, tmp_path / f"grow{lazy}.nc", records=2))
        monkeypatch.setenv("VEXTRUM_NETCDF_LAZY_OPEN", lazy)
        f = nc.NetCDFFile(path)
        v = f.variables["v"]
        got = [v.shape, outcome(lambda: v[:])]
        with nc.NetCDFFile(path, "a") as writer:
            for i in range(2, 5):
                writer.variables["v"][i] = np.arange(3) + 10 * i
        got.append(outcome(lambda: v[3]))  # not yet seen: refused, never another record
        got.append(outcome(f.sync) if first == "sync" else outcome(lambda: v[9]))
        got.append(outcome(f.sync))
        got += [v.shape, outcome(lambda: v[:]), outcome(lambda: v[3]), outcome(lambda: v[-1]),
                outcome(lambda: v[5]), f.dimensions["t"]]
        f.close()
        answers.append(got)
    assert answers[0] == answers[1]
    records = (np.arange(3)[None, :] + 10 * np.arange(5)[:, None]).astype("f8")
    assert answers[0][2] == ("raised", OSError, "Index exceeds dimension bound")
    assert answers[0][5] == (5, 3)
    assert answers[0][6][3] == records.tobytes()
    assert answers[0][7][3] == records[3].tobytes() and answers[0][8][3] == records[4].tobytes()
    assert answers[0][9] == ("raised", OSError, "Index exceeds dimension bound")


def test_a_header_rewritten_in_place_is_not_read_through_the_library(nc, tmp_path):
    path = tmp_path / "r.nc"
    record_file(nc, path)
    f = nc.NetCDFFile(str(path))
    # The same inode with another header: a variable more.
    other = tmp_path / "other.nc"
    with nc.NetCDFFile(str(other), "w") as g:
        g.createDimension("t", None)
        g.createDimension("x", 3)
        g.createVariable("v", "d", ("t", "x"))[0] = [1, 2, 3]
        g.createVariable("w", "i", ("x",))
    with open(path, "r+b") as out:
        out.write(other.read_bytes())
    with pytest.raises(OSError) as raised:
        f.variables["v"][0, 9]
    assert str(raised.value) == INHERITED
    assert f.variables["v"].shape == (4, 3)  # what the file showed at its open
    f.close()


def test_threads_meet_one_library_open(nc, tmp_path):
    path = str(record_file(nc, tmp_path / "r.nc"))
    f = nc.NetCDFFile(path)
    v = f.variables["v"]
    barrier = threading.Barrier(8, timeout=20)
    failures = []

    def work():
        try:
            barrier.wait()
            for _ in range(50):
                try:
                    v[0, 4]
                    failures.append("no error")
                except OSError as error:
                    if str(error) != "Index exceeds dimension bound":
                        failures.append(str(error))
                if v[1].tolist() != [10, 11, 12]:
                    failures.append("wrong data")
        except Exception as error:
            failures.append(repr(error))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert descriptors_on(path) == 2
    f.close()


def _child(inherited, results):
    try:
        v = inherited.variables["v"]
        got = [v[:].tolist(), list(outcome(lambda: v[0, 9])[1:])]
        inherited.close()
        results.put(("ok", got))
    except Exception as error:
        results.put(("failed", repr(error)))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_child_of_a_fork_opens_the_library_itself(nc, tmp_path):
    path = str(record_file(nc, tmp_path / "r.nc"))
    f = nc.NetCDFFile(path)
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    child = context.Process(target=_child, args=(f, results))
    child.start()
    try:
        status, got = results.get(timeout=60)
    finally:
        child.join(timeout=60)
    assert status == "ok", got
    assert got == [[[0, 1, 2], [10, 11, 12], [20, 21, 22], [30, 31, 32]],
                   [OSError, "Index exceeds dimension bound"]]
    assert child.exitcode == 0
    # The parent's file is untouched and still answers without the library.
    assert descriptors_on(path) == 1
    assert f.variables["v"][3].tolist() == [30, 31, 32]
    f.close()


def test_files_left_open_at_exit_close_quietly(nc, tmp_path):
    path = str(record_file(nc, tmp_path / "r.nc"))
    script = textwrap.dedent("""
        import sys, Vextrum_netcdf as nc
        kept = [nc.NetCDFFile(sys.argv[1]) for _ in range(3)]
        try:
            kept[1].variables["v"][0, 9]
        except OSError:
            pass
        print(kept[0].variables["v"][2].tolist())
    """)
    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[20.0, 21.0, 22.0]"
    assert "Traceback" not in done.stderr


SOURCE_KINDS = ["memoryview", "read and seek"]


def test_sources_of_the_interop_corpus_open_from_the_walk(nc, interop_files, monkeypatch):
    for path in interop_files:
        for kind in SOURCE_KINDS:
            before = nc._direct_path_info()["walked_opens"]
            lazy, library = both_ways(nc, path, monkeypatch, kind)
            assert lazy == library, (path, kind)
            if path.name.startswith(("classic-", "wide-")):
                assert nc._direct_path_info()["walked_opens"] > before, (path, kind)
            # Out-of-range subscripts raise as by path.
            by_path = view(nc, path)
            assert {n: v[5] for n, v in lazy[4].items()} == {n: v[5] for n, v in by_path[4].items()}


@pytest.mark.parametrize("kind", SOURCE_KINDS)
def test_damaged_sources_show_the_same_both_ways(nc, damaged, monkeypatch, kind):
    differ = []
    for path in damaged:
        if path.name == "huge-many-dims-per-var.nc":
            continue  # refused from sources either way (test_sources)
        lazy, library = both_ways(nc, path, monkeypatch, kind)
        if lazy != library:
            differ.append((path.name, lazy, library))
    assert differ == []


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(spec=classic_files(), cut=st.one_of(st.none(), st.integers(0, 400)))
def test_generated_sources_show_the_same_both_ways(nc, tmp_path, monkeypatch, spec, cut):
    data = assemble(*spec)
    path = tmp_path / "g.nc"
    path.write_bytes(data if cut is None else data[:cut])
    for kind in SOURCE_KINDS:
        lazy, library = both_ways(nc, path, monkeypatch, kind)
        assert lazy == library, kind


def test_a_source_opens_the_library_only_when_a_call_needs_it(nc, tmp_path):
    path = record_file(nc, tmp_path / "r.nc")
    info = nc._direct_path_info
    before = info()
    f = nc.NetCDFFile(memoryview(path.read_bytes()))
    v = f.variables["v"]
    assert (f.title, v.units, v.shape, v[3].tolist()) == ("records", "m", (4, 3), [30, 31, 32])
    assert info()["walked_opens"] == before["walked_opens"] + 1
    assert info()["late_library_opens"] == before["late_library_opens"]
    for key in (4, (0, 3)):
        with pytest.raises(OSError, match="Index exceeds dimension bound"):
            v[key]
    assert info()["late_library_opens"] == before["late_library_opens"] + 1
    f.close()
