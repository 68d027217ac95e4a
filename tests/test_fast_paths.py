"""Strided reads and repeated writes give the same values and errors whichever
way the module chooses to make the library calls (one strided request, slabs
picked in memory, one-element calls, or a value tiled over several positions)."""
import numpy as np
import netCDF4
import pytest

import Vextrum_netcdf as nc


@pytest.fixture(scope="module")
def cube(tmp_path_factory):
    """A record variable large enough that strided reads go through slabs."""
    path = tmp_path_factory.mktemp("fast") / "cube.nc"
    data = np.random.default_rng(7).standard_normal((40, 96, 160)).astype("f4")
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as d:
        d.createDimension("t", None)
        d.createDimension("y", 96)
        d.createDimension("x", 160)
        d.createVariable("v", "f4", ("t", "y", "x"))[:] = data
        d.createVariable("s", "i2", ("t", "y", "x"))[:] = (data * 1000).astype("i2")
    f = nc.NetCDFFile(str(path))
    yield f, data
    f.close()


READS = [
    np.s_[::2, ::2, ::2],
    np.s_[:, ::4, ::4],
    np.s_[::3, 1::5, 7::2],
    np.s_[5, ::7, :],
    np.s_[::13, ::95, ::159],
    np.s_[1:39:9, 3, 2::11],
    np.s_[..., ::3],
    np.s_[::2, 4:90:2, 10],
    np.s_[0, 0, ::2],
    np.s_[7, 8, 9],
    np.s_[::39, ::95, ::159],
    np.s_[:, :, :],
]


@pytest.mark.parametrize("name", ["v", "s"])
@pytest.mark.parametrize("key", READS, ids=str)
def test_strided_reads_match_numpy(cube, name, key):
    f, data = cube
    expected = data if name == "v" else (data * 1000).astype("i2")
    got = f.variables[name][key]
    assert got.dtype == expected.dtype
    assert np.shape(got) == expected[key].shape
    assert np.array_equal(got, expected[key])


@pytest.mark.parametrize("key", [np.s_[::2, 96, ::2], np.s_[::2, 5, 160], np.s_[40, ::2, ::3]], ids=str)
def test_strided_read_past_a_fixed_length_fails_like_the_library(cube, key):
    f, _ = cube
    # The record dimension too: position 40 lies past the stored records.
    with pytest.raises(OSError) as info:
        f.variables["v"][key]
    assert str(info.value) == "Index exceeds dimension bound"


@pytest.fixture
def empty_file(tmp_path):
    path = tmp_path / "w.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("t", None)
    f.createDimension("y", 3000)
    f.createDimension("x", 1000)
    yield f, path
    try:
        f.close()
    except OSError:  # already closed by the test
        pass


def read_back(path, name):
    with netCDF4.Dataset(path) as d:
        d.set_auto_maskandscale(False)
        return d[name][:]


@pytest.mark.parametrize("value, key, shape", [
    (0.5, np.s_[:], (3000, 1000)),                       # a scalar over everything
    (np.arange(1000, dtype="f4"), np.s_[:], (3000, 1000)),  # a row over all rows, in blocks
    (np.arange(1000, dtype="f4"), np.s_[5:2999:3], (3000, 1000)),  # strided leading dimension
    (np.arange(500, dtype="f4"), np.s_[::7, ::2], (3000, 1000)),   # strided both ways
    (np.float32(3), np.s_[::1000, 999], (3000, 1000)),   # one column element per block
])
def test_repeated_writes_match_numpy(empty_file, value, key, shape):
    f, path = empty_file
    v = f.createVariable("v", "f", ("y", "x"))
    v[key] = value
    f.close()
    expected = np.full(shape, netCDF4.default_fillvals["f4"], dtype="f4")
    expected[key] = value
    assert np.array_equal(read_back(path, "v"), expected)


def test_repeated_write_over_record_dimension_grows_it(empty_file):
    f, path = empty_file
    v = f.createVariable("r", "s", ("t", "x"))
    row = np.arange(1000, dtype="i2")
    v[0:2500:1] = row
    assert len(v) == 2500
    f.close()
    assert np.array_equal(read_back(path, "r"), np.tile(row, (2500, 1)))


def test_repeated_write_failing_part_way_reports_the_library_text(empty_file):
    f, path = empty_file
    from conftest import library_message
    v = f.createVariable("v", "f", ("y", "x"))
    with pytest.raises(OSError) as info:
        v[::2, 1000] = 1.0  # a single index at the fixed length
    assert str(info.value) == library_message(-40)


def test_shapes_not_aligned_writes_nothing(empty_file):
    f, path = empty_file
    v = f.createVariable("v", "i", ("y", "x"))
    with pytest.raises(ValueError, match="shapes are not aligned"):
        v[:] = np.arange(999, dtype="i4")
    f.close()
    assert (read_back(path, "v") == netCDF4.default_fillvals["i4"]).all()
