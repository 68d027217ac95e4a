"""Subscripts as netCDF4-python takes them: the Ellipsis on its own, negative
steps, and integer sequences and boolean masks applied each on its own
dimension (outer indexing).

Reads are compared with netCDF4-python on the same file and between the
module's two read paths (the direct one and the library's, forced with
VEXTRUM_NETCDF_DIRECT=0): same values, same refusals. Writes are made on two
copies of one file, one through the module and one through netCDF4-python,
and the copies compared on disk. Random subscripts are checked against a
NumPy model of outer indexing.
"""
import shutil

import netCDF4
import numpy as np
import pytest
from packaging.version import Version
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import on_disk
from test_direct_read import both

SHAPE = (6, 5, 4)
DATA = np.arange(np.prod(SHAPE), dtype="i4").reshape(SHAPE) * 3 - 50


def make_file(path, record=True, fmt="NETCDF3_64BIT_OFFSET"):
    with netCDF4.Dataset(str(path), "w", format=fmt) as ds:
        ds.createDimension("t", None if record else SHAPE[0])
        ds.createDimension("y", SHAPE[1])
        ds.createDimension("x", SHAPE[2])
        ds.createVariable("v", "i4", ("t", "y", "x"))[:] = DATA
        ds.createVariable("line", "f8", ("x",))[:] = np.arange(SHAPE[2]) / 4
    return path


def outer(data, key):
    """The model: data[key] with every index array applied on its own
    dimension, as netCDF4-python and xarray's outer indexers apply them."""
    if not isinstance(key, tuple):
        key = (key,)
    if any(k is Ellipsis for k in key):
        at = next(i for i, k in enumerate(key) if k is Ellipsis)
        key = key[:at] + (slice(None),) * (data.ndim - len(key) + 1) + key[at + 1:]
    key = key + (slice(None),) * (data.ndim - len(key))
    result, axis = data, 0
    for k in key:
        if isinstance(k, (int, np.integer)):
            result = np.take(result, k, axis=axis)
            continue
        if isinstance(k, slice):
            result = result[(slice(None),) * axis + (k,)]
        else:
            k = np.asarray(k) if np.size(k) else np.zeros(0, dtype=np.intp)
            positions = np.flatnonzero(k) if k.dtype == bool else k
            result = np.take(result, positions, axis=axis)
        axis += 1
    return result


READS = [
    Ellipsis,
    (Ellipsis,),
    (0, Ellipsis),
    (Ellipsis, 1),
    (1, Ellipsis, slice(None, None, -1)),
    slice(None, None, -1),
    slice(4, 0, -2),
    slice(None, None, -4),
    (slice(None), slice(None, None, -2), slice(3, None, -3)),
    (slice(-1, -5, -1), 2),
    [0, 2, 5],
    [5, 0, 3, 3],
    [-1, -6],
    np.array([4, 1], dtype="i2"),
    [True, False, True, False, False, True],
    (slice(None), [4, 0]),
    (slice(None), [True, True, False, False, True]),
    (Ellipsis, [3, 0, 0]),
    ([1, 4], [0, 2, 3]),
    ([1, 4], slice(None, None, -1), [True, False, False, True]),
    ([0, 5], 3, slice(1, 3)),
    (2, [4, 1], [2]),
    ([3], [3], [3]),
    (slice(1, 2), [0, 1, 2, 3, 4]),
    list(range(6)),
    (slice(None), np.array([], dtype=int), slice(None)),
    ((4, 1), (0, 3), slice(None, None, -1)),
]


# netCDF4-python before 1.7.5 (the newest release for Python 3.10) reads an
# empty index array as one position and refuses a reversed stepped write
# with a dropped dimension; where it does, the module is held to the NumPy
# model alone.
OLD_PEER = Version(netCDF4.__version__) < Version("1.7.5")


def peer_is_sound(key):
    items = key if isinstance(key, tuple) else (key,)
    return not (OLD_PEER and any(isinstance(k, np.ndarray) and k.size == 0 for k in items))


@pytest.fixture(params=["record", "fixed"])
def shared(request, tmp_path):
    return make_file(tmp_path / "v.nc", record=request.param == "record")


@pytest.mark.parametrize("key", READS, ids=repr)
def test_reads_match_netcdf4_python_on_both_paths(nc, shared, key):
    with netCDF4.Dataset(str(shared)) as ds, both(nc, shared) as (direct, library):
        want = outer(DATA, key)
        if peer_is_sound(key):
            peer = np.asarray(ds.variables["v"][key])
            np.testing.assert_array_equal(peer, want)  # the model agrees with the peer
        for f in (direct, library):
            got = f.variables["v"][key]
            assert np.shape(got) == want.shape, key
            assert np.asarray(got).dtype == np.int32
            np.testing.assert_array_equal(got, want)


REFUSED = [
    ([6], "index 6 is out of bounds for dimension 0 of length 6"),
    ([0, -7], "index -7 is out of bounds for dimension 0 of length 6"),
    ((slice(None), [True, False]), "boolean index of length 2 does not match dimension 1 of length 5"),
    ((Ellipsis, np.array([[1]])), "index arrays must have one dimension"),
    (([0, 1], slice(None), [9]), "index 9 is out of bounds for dimension 2 of length 4"),
]


@pytest.mark.parametrize("key, message", REFUSED, ids=lambda k: repr(k)[:40])
def test_refusals_are_index_errors_like_netcdf4_pythons(nc, shared, key, message):
    with netCDF4.Dataset(str(shared)) as ds, both(nc, shared) as (direct, library):
        with pytest.raises(IndexError):
            ds.variables["v"][key]
        for f in (direct, library):
            with pytest.raises(IndexError) as info:
                f.variables["v"][key]
            assert str(info.value) == message


def test_unchanged_refusals(nc, shared):
    """What was refused before and is no index array stays refused as it was."""
    with both(nc, shared) as (direct, library):
        for f in (direct, library):
            v = f.variables["v"]
            for key, exc, message in [([0.5], TypeError, "illegal subscript type"),
                                      ((0, ["a"]), TypeError, "illegal subscript type"),
                                      (slice(None, None, 0), IndexError, "illegal index"),
                                      (([0], slice(None, None, 0)), IndexError, "illegal index"),
                                      ((0, 0, 0, [0]), IndexError, "too many subscripts")]:
                with pytest.raises(exc) as info:
                    v[key]
                assert str(info.value) == message


@pytest.mark.parametrize("source", ["buffer", "file object"])
def test_outer_reads_from_other_sources(nc, shared, source):
    """Memory and file-object sources are read by the direct path alone; an
    outer read takes its regions from them the same way."""
    data = shared.read_bytes()
    with open(shared, "rb") as stream:
        f = nc.NetCDFFile(memoryview(data) if source == "buffer" else stream)
        try:
            v = f.variables["v"]
            for key in READS:
                np.testing.assert_array_equal(v[key], outer(DATA, key), err_msg=repr(key))
            with pytest.raises(IndexError):
                v[[6]]
        finally:
            f.close()


# Writes: (subscript, value) pairs, made in order on a fresh copy.
WRITES = [
    pytest.param([(Ellipsis, 7)], id="ellipsis"),
    pytest.param([(slice(None, None, -1), DATA + 1)], id="reversed"),
    pytest.param([((slice(None), slice(None, None, -2), 0), np.arange(18).reshape(6, 3))], id="reversed-stride",
                 marks=pytest.mark.peer_faulty if OLD_PEER else ()),
    pytest.param([([4, 1], np.ones((2, 5, 4)) * 9)], id="list-rows"),
    pytest.param([((slice(None), [3, 0]), np.arange(6 * 2 * 4).reshape(6, 2, 4))], id="list-middle"),
    pytest.param([(([1, 1], 0, 0), [100, 200])], id="repeated-last-wins"),
    pytest.param([(([0, 5], [True, False, True, False, True], [3, 1]), np.arange(12).reshape(2, 3, 2))],
                 id="lists-and-mask"),
    pytest.param([(([2, 3], slice(None), [0]), 5)], id="scalar-repeated"),
    pytest.param([((Ellipsis, [2, 0]), np.arange(60).reshape(6, 5, 2))], id="ellipsis-list"),
    pytest.param([(np.array([], dtype=int), np.zeros((0, 5, 4)))], id="empty-list"),
]


@pytest.mark.parametrize("writes", WRITES)
@pytest.mark.parametrize("record", [True, False], ids=["record", "fixed"])
def test_writes_match_netcdf4_python(nc, tmp_path, writes, record, request):
    ours = make_file(tmp_path / "ours.nc", record=record)
    peer = tmp_path / "peer.nc"
    shutil.copy(ours, peer)
    f = nc.NetCDFFile(str(ours), "a")
    model = DATA.copy()
    for key, value in writes:
        f.variables["v"][key] = value
        model = write_model(model, key, value, record=False)
    f.close()
    np.testing.assert_array_equal(on_disk(ours, "v"), model)
    assert not np.array_equal(model, DATA) or np.size(writes[0][0]) == 0
    if request.node.get_closest_marker("peer_faulty") is None:
        with netCDF4.Dataset(str(peer), "a") as ds:
            for key, value in writes:
                ds.variables["v"][key] = value
        np.testing.assert_array_equal(on_disk(ours, "v"), on_disk(peer, "v"))



@pytest.mark.parametrize("record", [True, False], ids=["record", "fixed"])
def test_a_value_repeats_over_the_leading_dimensions_it_lacks(nc, tmp_path, record):
    # netCDF4-python writes only as many records as the value has rows here;
    # the module repeats the value over every selected record, as NumPy does.
    path = make_file(tmp_path / "v.nc", record=record)
    f = nc.NetCDFFile(str(path), "a")
    f.variables["v"][..., [2, 0]] = [10, 20]
    f.variables["v"][[5, 1], ::-1, 3] = np.arange(5)
    f.close()
    want = DATA.copy()
    want[..., [2, 0]] = [10, 20]
    want[np.ix_([5, 1], range(4, -1, -1), [3])] = np.arange(5).reshape(5, 1)
    np.testing.assert_array_equal(on_disk(path, "v"), want)


@pytest.mark.parametrize("key, rows", [
    ([8, 6], 9),
    (([7], slice(None), [1, 2]), 8),
    ([True] * 6 + [False, True], 8),
])
def test_writes_past_the_records_grow_the_file_as_netcdf4_python_does(nc, tmp_path, key, rows):
    ours = make_file(tmp_path / "ours.nc")
    peer = tmp_path / "peer.nc"
    shutil.copy(ours, peer)
    f = nc.NetCDFFile(str(ours), "a")
    v = f.variables["v"]
    shape = np.shape(outer(np.zeros((rows,) + SHAPE[1:]), key))
    value = np.arange(np.prod(shape)).reshape(shape) + 1000
    v[key] = value
    assert v.shape == (rows,) + SHAPE[1:] and len(v) == rows
    f.close()
    with netCDF4.Dataset(str(peer), "a") as ds:
        ds.variables["v"][key] = value
    np.testing.assert_array_equal(on_disk(ours, "v"), on_disk(peer, "v"))


def test_a_negative_step_past_the_records_grows_the_file(nc, tmp_path):
    # As a slice with a positive step inside a tuple does; netCDF4-python
    # bounds this one by the records it has and then finds no room for the value.
    path = make_file(tmp_path / "v.nc")
    f = nc.NetCDFFile(str(path), "a")
    f.variables["v"][9:5:-2, 0, 0] = [90, 70]
    assert len(f.variables["v"]) == 10
    f.close()
    got = on_disk(path, "v")
    assert got[[9, 7], 0, 0].tolist() == [90, 70]
    assert (got[6:, 1:] == netCDF4.default_fillvals["i4"]).all()
    np.testing.assert_array_equal(got[:6], DATA)


@pytest.mark.parametrize("key, rows", [
    (([0, 2], slice(3, 5)), 5),    # a range on it, an index array before
    ((1, slice(6, 3, -1)), 7),     # a negative step
    ((0, [8, 7]), 9),              # an index array on it
], ids=["range", "negative step", "index array"])
def test_outer_writes_grow_a_record_dimension_that_is_not_first(nc, tmp_path, key, rows):
    # netCDF-4 files may put the record dimension anywhere; outer writes grow
    # it as the plain write v[0, 3:5] = ... does. (One index array at most:
    # NumPy's assignment is then the model.)
    path = tmp_path / "v4.nc"
    with netCDF4.Dataset(str(path), "w", format="NETCDF4") as ds:
        ds.createDimension("y", 3)
        ds.createDimension("t", None)
        ds.createVariable("v", "i4", ("y", "t"))[:, 0:3] = np.arange(9).reshape(3, 3)
    expected = np.full((3, rows), netCDF4.default_fillvals["i4"], dtype="i4")
    expected[:, :3] = np.arange(9).reshape(3, 3)
    value = np.arange(expected[key].size, dtype="i4").reshape(expected[key].shape) + 100
    expected[key] = value
    f = nc.NetCDFFile(str(path), "a")
    v = f.variables["v"]
    v[key] = value
    assert v.shape == (3, rows)
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), expected)


def test_positions_past_a_fixed_dimension_are_refused_in_writes(nc, tmp_path):
    path = make_file(tmp_path / "v.nc")
    f = nc.NetCDFFile(str(path), "a")
    v = f.variables["v"]
    for key, message in [((0, [5]), "index 5 is out of bounds for dimension 1 of length 5"),
                         ((0, 0, [True] * 5), "boolean index of length 5 does not match dimension 2 of length 4")]:
        with pytest.raises(IndexError) as info:
            v[key] = 1
        assert str(info.value) == message
    with pytest.raises(ValueError, match="^shapes are not aligned$"):
        v[[0, 1], 0, 0] = [1, 2, 3]
    with pytest.raises(ValueError, match="^shapes are not aligned$"):
        v[[0, 0], 0, 0] = [1]  # a length-1 value does not stretch
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), DATA)


def test_scattered_rows_are_read_by_runs_not_by_elements(nc, tmp_path):
    """One direct read per run of rows that are far apart, never one per
    element: the counter of the direct path counts the regions read."""
    path = tmp_path / "wide.nc"
    with netCDF4.Dataset(str(path), "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("t", 1000)
        ds.createDimension("x", 4096)
        ds.createVariable("w", "f4", ("t", "x"))[:] = np.arange(1000 * 4096, dtype="f4").reshape(1000, 4096)
    rows = np.sort(np.random.default_rng(5).choice(1000, 100, replace=False))
    f = nc.NetCDFFile(str(path), "r")
    before = nc._direct_path_info()["reads"]
    got = f.variables["w"][rows]
    reads = nc._direct_path_info()["reads"] - before
    f.close()
    assert got.shape == (100, 4096)
    np.testing.assert_array_equal(got[:, 0], rows * 4096.0)
    assert 1 <= reads <= 100
    # Neighbouring positions along the last dimension share one region.
    f = nc.NetCDFFile(str(path), "r")
    before = nc._direct_path_info()["reads"]
    got = f.variables["w"][3, [4000, 7, 9, 4090, 8]]
    assert nc._direct_path_info()["reads"] - before <= 2
    f.close()
    np.testing.assert_array_equal(got, 3 * 4096.0 + np.array([4000, 7, 9, 4090, 8]))


# --------------------------------------------------------------------------
# Random subscripts against the model.

def index_item(n, grow=0):
    """One item for a dimension of length n: an integer, a slice with any
    step but 0, an integer list (unsorted, repeated, negative) or a mask.
    `grow` lets list positions reach past the end (a record dimension)."""
    integer = st.integers(-n, n - 1)
    bound = st.none() | st.integers(-n - 3, n + 3)
    step = st.none() | st.sampled_from([-3, -2, -1, 1, 2, 3])
    positions = st.lists(st.integers(-n, n - 1 + grow), max_size=6)
    return st.one_of(
        integer,
        st.builds(slice, bound, bound, step),
        positions,
        positions.map(lambda p: np.array(p, dtype=np.int64)),
        st.lists(st.booleans(), min_size=n, max_size=n),
    )


@st.composite
def outer_keys(draw, shape, grow=0):
    """Items for the first dimensions, or for the first and the last ones
    around an Ellipsis (which takes a place of its own in the module's
    subscripts, so it covers at least one dimension)."""
    nd = len(shape)
    item = [index_item(n, grow if d == 0 else 0) for d, n in enumerate(shape)]
    if draw(st.booleans()):
        lead = draw(st.integers(0, nd - 1))
        trail = draw(st.integers(0, nd - 1 - lead))
        key = tuple(draw(item[d]) for d in range(lead)) + (Ellipsis,) + \
            tuple(draw(item[d]) for d in range(nd - trail, nd))
    else:
        key = tuple(draw(item[d]) for d in range(draw(st.integers(0, nd))))
    if len(key) == 1 and draw(st.booleans()):
        return key[0]
    return key


@st.composite
def read_cases(draw):
    shape = tuple(draw(st.lists(st.integers(1, 5), min_size=1, max_size=3)))
    record = draw(st.booleans())
    return shape, record, [draw(outer_keys(shape)) for _ in range(4)]


def write_shape(path, shape, record):
    data = (np.arange(int(np.prod(shape)), dtype="i2") * 7 - 40).reshape(shape)
    with netCDF4.Dataset(str(path), "w", format="NETCDF3_CLASSIC") as ds:
        names = []
        for k, n in enumerate(shape):
            ds.createDimension(f"d{k}", None if (k == 0 and record) else n)
            names.append(f"d{k}")
        ds.createVariable("v", "i2", tuple(names))[:] = data
    return data


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=read_cases())
def test_random_outer_reads_follow_the_model_on_both_paths(nc, tmp_path, case):
    shape, record, keys = case
    path = tmp_path / "r.nc"
    data = write_shape(path, shape, record)
    with both(nc, path) as (direct, library):
        for key in keys:
            want = outer(data, key)
            for f in (direct, library):
                got = f.variables["v"][key]
                assert np.shape(got) == want.shape, key
                np.testing.assert_array_equal(got, want, err_msg=repr(key))


def expand(key, nd):
    """The key as one item per dimension (an Ellipsis stands for the rest)."""
    bare = not isinstance(key, tuple)
    key = (key,) if bare else key
    if any(k is Ellipsis for k in key):
        at = next(i for i, k in enumerate(key) if k is Ellipsis)
        key = key[:at] + (slice(None),) * (nd - len(key) + 1) + key[at + 1:]
    return key + (slice(None),) * (nd - len(key)), bare


def written_positions(key, shape, record):
    """Per dimension the positions a write names, in the order of the value's
    places (None for an integer, whose dimension the value lacks). On the
    record dimension a write keeps positions past the end: listed ones, and
    the bounds of a slice with a step or inside a tuple; a bare slice without
    a step stays within the records."""
    items, bare = expand(key, len(shape))
    result = []
    for d, k in enumerate(items):
        n = shape[d]
        grow = record and d == 0
        if isinstance(k, (int, np.integer)):
            result.append((None, [k % n]))
        elif isinstance(k, slice) and (not grow or (bare and k.step is None)):
            result.append((True, list(range(*k.indices(n)))))
        elif isinstance(k, slice):
            step = k.step or 1
            if step > 0:
                first = 0 if k.start is None else max(k.start + n, 0) if k.start < 0 else k.start
                last = n if k.stop is None else max(k.stop + n, 0) if k.stop < 0 else k.stop
            else:
                def bound(v):
                    return v if v >= 0 else max(v + n, -1)
                first = n - 1 if k.start is None else bound(k.start)
                last = -1 if k.stop is None else bound(k.stop)
            result.append((True, list(range(first, last, step))))
        else:
            k = np.asarray(k) if np.size(k) else np.zeros(0, dtype=np.intp)
            p = np.flatnonzero(k) if k.dtype == bool else np.where(k < 0, k + n, k)
            result.append((True, [int(x) for x in p]))
    return result


def write_model(data, key, value, record):
    """data after data[key] = value under outer indexing, the record
    dimension growing to positions past its end (fill values between) when
    the selection holds elements."""
    named = written_positions(key, data.shape, record)
    positions = [p for _, p in named]
    if not all(positions):
        return data  # nothing selected: nothing written, no record added
    rows = max([data.shape[0]] + [p + 1 for p in positions[0]]) if record else data.shape[0]
    grown = np.full((rows,) + data.shape[1:], netCDF4.default_fillvals["i2"], dtype=data.dtype)
    grown[:data.shape[0]] = data
    kept = tuple(len(p) for k, p in named if k)
    full = np.broadcast_to(value, kept).reshape(tuple(len(p) for p in positions))
    # In order: the last place that names a position wins.
    for place in np.ndindex(*full.shape):
        grown[tuple(positions[d][place[d]] for d in range(len(positions)))] = full[place]
    return grown


@st.composite
def write_cases(draw):
    shape = tuple(draw(st.lists(st.integers(1, 4), min_size=1, max_size=3)))
    record = draw(st.booleans())
    key = draw(outer_keys(shape, grow=2 if record else 0))
    return shape, record, key, draw(st.integers(0, 2**31))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=write_cases())
def test_random_outer_writes_follow_the_model(nc, tmp_path, case):
    shape, record, key, seed = case
    path = tmp_path / "w.nc"
    data = write_shape(path, shape, record)
    dims = [len(p) for kept, p in written_positions(key, shape, record) if kept]
    value = np.random.default_rng(seed).integers(-1000, 1000, size=dims).astype("i2")
    want = write_model(data, key, value, record)
    f = nc.NetCDFFile(str(path), "a")
    f.variables["v"][key] = value
    assert f.variables["v"].shape == want.shape
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), want, err_msg=repr(key))
