"""Strided reads through the run planner, on both read paths, against
netCDF4-python.

One planner (format/run_plan.cpp) picks the runs a selection is read in: on
the direct path contiguous ranges of the file, on the library path slabs
(bounding boxes in memory) or the library's strided request. Whatever it
picks, each run must bring exactly the selected elements to their places.
Each selection is read from a path, through the library, and from a file
object (the direct path fetching its runs as byte ranges). The variables
hold distinct values, so an element read from the wrong place or put in the
wrong place shows; shapes and element sizes are chosen so that every kind of
plan wins somewhere: single elements, dense runs of one position or of every
position, covering runs of one position or of as many as the work memory
takes, and the library's strided request.
"""
import netCDF4
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_direct_read import both

# name: (dtype, dimensions); "t" is the record dimension, shared by two
# variables so that a record is more than one variable's slab.
DIMENSIONS = {"t": None, "r": 9, "y": 37, "x": 53, "c": 3, "big_y": 1024, "big_x": 1024, "z": 5}
VARIABLES = {
    "rec": ("f8", ("t", "y", "x")),
    "rec_small": ("i2", ("t", "c")),
    "fixed": ("f4", ("r", "y", "x", "c")),
    "bytes": ("i1", ("y", "x")),
    # 20 MiB: spans past the direct path's 256 KiB work buffer and the
    # library's 16 MiB slab limit.
    "big": ("f4", ("z", "big_y", "big_x")),
}
RECORDS = 11


def values(name, shape):
    dtype = VARIABLES[name][0]
    n = int(np.prod(shape))
    if dtype == "i1":
        return np.random.default_rng(3).integers(-128, 128, n, dtype="i1").reshape(shape)
    if dtype == "i2":
        return (np.arange(n) % 30000 - 15000).astype("i2").reshape(shape)
    return (np.arange(n, dtype="f8") / 7 + 1).astype(dtype).reshape(shape)


@pytest.fixture(scope="module")
def planned(tmp_path_factory):
    """The file and netCDF4-python's reading of each whole variable."""
    path = tmp_path_factory.mktemp("plans") / "plans.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        for name, length in DIMENSIONS.items():
            ds.createDimension(name, length)
        for name, (dtype, dims) in VARIABLES.items():
            ds.createVariable(name, dtype, dims)
        for name, (dtype, dims) in VARIABLES.items():
            shape = tuple(RECORDS if d == "t" else DIMENSIONS[d] for d in dims)
            ds.variables[name][:] = values(name, shape)
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_maskandscale(False)
        whole = {name: ds.variables[name][:] for name in VARIABLES}
    return path, whole


def check(nc, path, whole, name, key):
    expected = whole[name][key]
    # A file object is read by the direct path alone, its runs fetched as a
    # list of byte ranges first (another reading of the same plan).
    with both(nc, path) as (direct, library), open(path, "rb") as stream:
        streamed = nc.NetCDFFile(stream)
        try:
            for handle in (direct, library, streamed):
                got = handle.variables[name][key]
                assert got.dtype == expected.dtype and got.shape == expected.shape, (name, key)
                assert got.tobytes() == expected.tobytes(), (name, key)
        finally:
            streamed.close()
    if expected.size <= 20000:
        # netCDF4-python's own strided request, element by element.
        with netCDF4.Dataset(path) as ds:
            ds.set_auto_maskandscale(False)
            assert np.asarray(ds.variables[name][key]).tobytes() == expected.tobytes(), (name, key)


# A selection for each kind of plan, on a variable where it wins.
CASES = [
    ("rec", np.s_[::5, 3, 7]),              # few elements: the strided request, single elements
    ("rec", np.s_[::2, :, :]),              # dense runs of whole records
    ("rec", np.s_[:, ::3, :]),              # dense runs of one row
    ("rec", np.s_[1:10:4, 2:30:2, ::3]),    # covering runs
    ("rec", np.s_[:, :, ::2]),              # covering runs of many positions
    ("rec_small", np.s_[::3, ::2]),         # records larger than the variable's slab
    ("fixed", np.s_[::2, ::3, 5:40, 1]),
    ("fixed", np.s_[:, :, ::4, :]),
    ("bytes", np.s_[::2, ::5]),
    ("bytes", np.s_[1:2, ::52]),
    ("big", np.s_[:, ::2, :]),              # runs limited by the work memory
    ("big", np.s_[::2, ::3, ::2]),
    ("big", np.s_[:, 1000:1024:3, ::1023]),
    ("big", np.s_[4, ::511, 3:1000:7]),
]


@pytest.mark.parametrize("name, key", CASES, ids=lambda c: str(c))
def test_each_kind_of_plan_reads_the_selected_elements(nc, planned, name, key):
    path, whole = planned
    check(nc, path, whole, name, key)


@st.composite
def strided_keys(draw, shape):
    key = []
    for n in shape:
        if draw(st.integers(0, 5)) == 0:
            key.append(draw(st.integers(0, n - 1)))
            continue
        start = draw(st.integers(0, n - 1))
        stop = draw(st.integers(start + 1, n))
        step = draw(st.one_of(st.integers(1, 4), st.integers(1, max(1, n))))
        key.append(slice(start, stop, step))
    return tuple(key)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_random_strided_selections_read_the_selected_elements(nc, planned, data):
    path, whole = planned
    name = data.draw(st.sampled_from(sorted(VARIABLES)))
    key = data.draw(strided_keys(whole[name].shape))
    check(nc, path, whole, name, key)
