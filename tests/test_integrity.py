"""No read or write ever reaches the wrong file or the wrong positions.

The library gives a closed file's id to the next file opened, so every check
of a file's open state must happen in the same library bracket as the call it
guards. These tests race closes against reads, writes and other closes, let
Python code run by a conversion close the file, and check what reaches the
disk with netCDF4-python.
"""
import subprocess
import sys
import textwrap
import threading

import netCDF4
import numpy as np
import pytest

from conftest import THREAD_WAIT, join_all, on_disk

CLOSED = "netcdf: file has been closed"


def write_values(nc, path, value, length=64):
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("x", length)
        f.createVariable("v", "i", ("x",))[:] = np.full(length, value, "i4")
        f.label = f"file {value}"


@pytest.fixture
def switch_often():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(targets):
    """Runs the callables in threads and returns what they raised."""
    failures = []

    def guarded(fn):
        try:
            fn()
        except BaseException as error:  # noqa: BLE001 - collected and reported
            failures.append(error)

    threads = [threading.Thread(target=guarded, args=(fn,)) for fn in targets]
    for t in threads:
        t.start()
    join_all(threads)
    return failures


def test_reads_racing_a_close_never_see_the_next_file(nc, tmp_path, switch_often):
    a, b = tmp_path / "a.nc", tmp_path / "b.nc"
    write_values(nc, a, 1)
    write_values(nc, b, 2)
    wrong, unexpected = [], []
    closed_seen = 0
    for _ in range(150):
        f = nc.NetCDFFile(str(a))
        v = f.variables["v"]
        start = threading.Barrier(7, timeout=THREAD_WAIT)
        others = []

        def read():
            nonlocal closed_seen
            start.wait()
            for _ in range(40):
                try:
                    got = (v[:], v[3], v[1:5:2], v.getValue(), v.shape)
                except OSError as error:
                    if str(error) != CLOSED:
                        unexpected.append(str(error))
                    closed_seen += 1
                    return
                for values in got[:4]:
                    if not np.all(np.asarray(values) == 1):
                        wrong.append(values)

        def close_and_reopen():
            start.wait()
            f.close()
            # The library hands a.nc's id to this file at once.
            others.append(nc.NetCDFFile(str(b)))

        failures = run_threads([read] * 6 + [close_and_reopen])
        for g in others:
            g.close()
        assert not failures, failures
    assert not wrong, f"{len(wrong)} reads returned another file's values"
    assert not unexpected, sorted(set(unexpected))
    assert closed_seen > 0


def test_writes_racing_a_close_never_reach_the_next_file(nc, tmp_path, switch_often):
    a, b = tmp_path / "a.nc", tmp_path / "b.nc"
    write_values(nc, b, 2)
    unexpected = []
    for _ in range(60):
        write_values(nc, a, 1)
        f = nc.NetCDFFile(str(a), "a")
        v = f.variables["v"]
        start = threading.Barrier(5, timeout=THREAD_WAIT)
        others = []

        def write():
            start.wait()
            for _ in range(40):
                try:
                    v[0:8:1] = 9
                    v[10] = 9
                    v.units = "m"
                except OSError as error:
                    if str(error) != CLOSED:
                        unexpected.append(str(error))
                    return

        def close_and_reopen():
            start.wait()
            f.close()
            others.append(nc.NetCDFFile(str(b), "a"))

        failures = run_threads([write] * 4 + [close_and_reopen])
        for g in others:
            g.close()
        assert not failures, failures
    assert not unexpected, sorted(set(unexpected))
    assert on_disk(b, "v").tolist() == [2] * 64
    with netCDF4.Dataset(str(b)) as ds:
        assert "units" not in ds.variables["v"].ncattrs()


def test_exactly_one_of_two_racing_closes_closes(nc, tmp_path, switch_often):
    a, b = tmp_path / "a.nc", tmp_path / "b.nc"
    write_values(nc, a, 1)
    write_values(nc, b, 2)
    for _ in range(100):
        f = nc.NetCDFFile(str(a))
        start = threading.Barrier(3, timeout=THREAD_WAIT)
        results, others = [], []

        def close():
            start.wait()
            try:
                f.close()
                results.append("closed")
            except OSError as error:
                results.append(str(error))

        def open_other():
            start.wait()
            others.append(nc.NetCDFFile(str(b)))

        failures = run_threads([close, close, open_other])
        assert not failures, failures
        assert sorted(results) == ["closed", CLOSED]
        g = others[0]
        # The file opened meanwhile was not shut by the losing close.
        assert g.label == "file 2"
        assert g.variables["v"][:].tolist() == [2] * 64
        g.close()


class ClosesItsFile:
    """A value whose conversion closes the file and opens another one, which
    the library gives the closed file's id."""

    def __init__(self, f, nc, other):
        self.f, self.nc, self.other, self.opened = f, nc, other, None

    def __array__(self, dtype=None, copy=None):
        self.f.close()
        self.opened = self.nc.NetCDFFile(str(self.other), "a")
        return np.array([5, 6, 7], dtype="i4")


@pytest.mark.parametrize("target", ["global", "variable", "data"])
def test_a_conversion_that_closes_the_file_writes_nowhere(nc, tmp_path, target):
    a, b = tmp_path / "a.nc", tmp_path / "b.nc"
    write_values(nc, a, 1)
    write_values(nc, b, 2)
    f = nc.NetCDFFile(str(a), "a")
    v = f.variables["v"]
    value = ClosesItsFile(f, nc, b)
    with pytest.raises(OSError, match=f"^{CLOSED}$"):
        if target == "global":
            f.sneaky = value
        elif target == "variable":
            v.sneaky = value
        else:
            v[0:3:1] = value
    value.opened.close()
    with netCDF4.Dataset(str(b)) as ds:
        assert "sneaky" not in ds.ncattrs()
        assert "sneaky" not in ds.variables["v"].ncattrs()
    assert on_disk(b, "v").tolist() == [2] * 64
    assert on_disk(a, "v").tolist() == [1] * 64


def test_a_closed_file_closes_once_at_exit(tmp_path):
    """A file closed by one object is not closed again, under its old id, by
    the exit pass, which would shut the file that now has that id."""
    script = textwrap.dedent("""
        import sys
        import numpy as np
        import Vextrum_netcdf as nc
        a, b = sys.argv[1], sys.argv[2]
        f = nc.NetCDFFile(a, "w")
        f.close()
        g = nc.NetCDFFile(b, "w")
        g.createDimension("x", 3)
        g.createVariable("v", "i", ("x",))[:] = [1, 2, 3]
        # g is left open: the exit pass must close it, and it alone.
    """)
    subprocess.run([sys.executable, "-c", script, str(tmp_path / "a.nc"), str(tmp_path / "b.nc")],
                   check=True, timeout=60)
    assert on_disk(tmp_path / "b.nc", "v").tolist() == [1, 2, 3]


# --- slice bounds below -length ---------------------------------------------

@pytest.mark.parametrize("subscript, expected", [
    (slice(-15, None), list(range(10))),
    (slice(-15, None, 1), list(range(10))),
    (slice(None, -15), []),
    (slice(None, -15, 1), []),
    (slice(-15, 3, 1), [0, 1, 2]),
    (slice(-12, -8), [0, 1]),
])
def test_slice_bounds_below_minus_length_select_like_python(nc, tmp_path, subscript, expected):
    path = tmp_path / "v.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("x", 10)
        v = f.createVariable("v", "i", ("x",))
        v[:] = np.arange(10)
        assert v[subscript].tolist() == list(range(10))[subscript] == expected
        v[subscript] = np.full(len(expected), 99)
    stored = np.arange(10)
    stored[expected] = 99
    assert on_disk(path, "v").tolist() == stored.tolist()


# --- values are never changed on the way in ---------------------------------

DATES = np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[D]")
REFUSED_VALUES = [
    pytest.param(DATES, id="datetime64"),
    pytest.param(DATES[0], id="datetime64-scalar"),
    pytest.param(np.array([1, 2], dtype="timedelta64[s]"), id="timedelta64"),
    pytest.param(np.array([DATES[0], 1.0], dtype=object), id="datetime64-in-object-array"),
    pytest.param(np.array([np.complex128(1 + 2j), 1.0], dtype=object), id="complex-in-object-array"),
    pytest.param(np.zeros(2, dtype="V4"), id="void"),
]


@pytest.mark.parametrize("typecode", ["i", "d"])
@pytest.mark.parametrize("value", REFUSED_VALUES)
def test_values_that_would_change_are_refused_before_writing(nc, tmp_path, typecode, value):
    path = tmp_path / "v.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("x", 2)
        v = f.createVariable("v", typecode, ("x",))
        v[:] = [7, 7]
        with pytest.raises(TypeError):
            v[:] = value
        with pytest.raises(TypeError):
            v[0] = value if np.ndim(value) == 0 else value[0]
    assert on_disk(path, "v").tolist() == [7, 7]


@pytest.mark.parametrize("value", [DATES, DATES[0], np.timedelta64(3, "h")])
def test_date_attributes_are_refused(nc, tmp_path, value):
    path = tmp_path / "a.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("x", 1)
        v = f.createVariable("v", "d", ("x",))
        with pytest.raises(TypeError, match="datetime64 and timedelta64"):
            f.when = value
        with pytest.raises(TypeError, match="datetime64 and timedelta64"):
            v.when = value
        assert "when" not in f.__dict__ and "when" not in v.__dict__
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.ncattrs() == [] and ds.variables["v"].ncattrs() == []


def test_strings_and_objects_that_hold_numbers_are_stored_unchanged(nc, tmp_path):
    path = tmp_path / "v.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("x", 3)
        f.createVariable("d", "d", ("x",))[:] = np.array(["1.5", "-2", "1e3"])
        f.createVariable("i", "i", ("x",))[:] = np.array([7, 2**31 - 1, -3], dtype=object)
    assert on_disk(path, "d").tolist() == [1.5, -2.0, 1000.0]
    assert on_disk(path, "i").tolist() == [7, 2**31 - 1, -3]


# --- writing nothing changes nothing ----------------------------------------

@pytest.mark.parametrize("subscript", [slice(5, 5, 1), slice(1, None), slice(3, 3), slice(7, 2, 1)])
def test_an_empty_write_adds_no_records(nc, tmp_path, subscript):
    path = tmp_path / "r.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("t", None)
        f.createDimension("x", 2)
        r = f.createVariable("r", "i", ("t",))
        m = f.createVariable("m", "i", ("t", "x"))
        r[subscript] = []
        m[subscript] = np.zeros((0, 2))
        m[(subscript, slice(None))] = [1, 2]
        assert len(r) == 0 and r.shape == (0,) and m.shape == (0, 2)
    with netCDF4.Dataset(str(path)) as ds:
        assert len(ds.dimensions["t"]) == 0


def test_an_empty_write_to_a_grown_variable_changes_nothing(nc, tmp_path):
    path = tmp_path / "r.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("t", None)
        r = f.createVariable("r", "i", ("t",))
        r[0:3:1] = [1, 2, 3]
        r[10:10:1] = []
        r[3:] = []
        assert len(r) == 3
    assert on_disk(path, "r").tolist() == [1, 2, 3]


# --- what a read gives back can be written back ----------------------------

def test_character_elements_copy_one_by_one(nc, tmp_path):
    path = tmp_path / "c.nc"
    text = b"ab\0d\0"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("n", 5)
        src = f.createVariable("src", "c", ("n",))
        dst = f.createVariable("dst", "c", ("n",))
        src[:] = text
        dst[:] = b"zzzzz"
        for i in range(5):
            dst[i] = src[i]
        assert src[1 + 1] == b""
        dst[0] = b""
        dst[1] = ""
        scalar = f.createVariable("scalar", "c", ())
        scalar.assignValue(b"")
    assert on_disk(path, "dst").tobytes() == b"\0\0\0d\0"
    assert on_disk(path, "scalar").tobytes() == b"\0"


# --- resources and errors on the edges ---------------------------------------

def test_a_selection_whose_element_count_wraps_is_out_of_memory(nc, tmp_path):
    # 2**30 along each of three dimensions: 2**90 elements, which a 64-bit
    # product would wrap to 0. netCDF-4 storage keeps the file tiny.
    path = tmp_path / "huge.nc"
    with netCDF4.Dataset(str(path), "w", format="NETCDF4_CLASSIC") as ds:
        for name in "xyz":
            ds.createDimension(name, 2**30)
        ds.createVariable("v", "i1", ("x", "y", "z"), chunksizes=(1, 1, 1024), fill_value=False)
    with nc.NetCDFFile(str(path)) as f:
        v = f.variables["v"]
        for subscript in [(slice(None),) * 3, (slice(None, None, 2),) * 3]:
            with pytest.raises(MemoryError, match="^out of memory$"):
                v[subscript]
        assert v[:, :, 0:0].shape == (2**30, 2**30, 0)
