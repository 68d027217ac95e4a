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


# Python numbers and ready arrays skip NumPy's conversion; what reaches the
# file, and every error and warning on the way, must be as through it. A
# subclass of float or int takes the general path with the same value.
class FloatLike(float):
    pass


class IntLike(int):
    pass


NUMBERS = [1.5, -0.0, 0.0, float("inf"), float("nan"), 1e300, -1e300, 3.4028235e38, 3.4028236e38,
           1e-40, -1e-50, 1.2e-38, 2.0 ** -126, 7, -1, 0, 200, 255, 256, -128, -129, 32767, 32768, -32769,
           65535, 65536, 2 ** 31 - 1, 2 ** 31, -2 ** 31 - 1, 2 ** 32 - 1, 2 ** 32, 2 ** 53 + 1, 2 ** 63 - 1,
           2 ** 63, -2 ** 63, 2 ** 64 - 1, 2 ** 64, 2 ** 70]


def write_outcome(v, value, errstate):
    """The bytes stored by v[0] = value, or the error it raised; warnings are
    errors."""
    import warnings

    with warnings.catch_warnings(), np.errstate(**errstate):
        warnings.simplefilter("error")
        try:
            v[0] = value
        except Exception as error:
            return type(error), str(error)
    return v[0:1].tobytes()


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}], ids=["default", "raise"])
@pytest.mark.parametrize("typecode", ["1", "B", "s", "H", "i", "I", "q", "Q", "f", "d"])
def test_python_numbers_are_written_as_numpy_converts_them(tmp_path, typecode, errstate):
    with nc.NetCDFFile(str(tmp_path / "numbers.nc"), "w", format="NETCDF3_64BIT_DATA") as f:
        f.createDimension("x", 1)
        v = f.createVariable("v", typecode, ("x",))
        for value in NUMBERS:
            like = FloatLike(value) if isinstance(value, float) else IntLike(value)
            assert write_outcome(v, value, errstate) == write_outcome(v, like, errstate), value


@pytest.mark.parametrize("array", [
    np.arange(6, dtype="f4"),
    np.arange(6, dtype=">f4"),
    np.arange(12, dtype="f4")[::2],
    np.arange(6, dtype="f8"),
    np.ma.masked_array(np.arange(6, dtype="f4"), mask=[0, 1, 0, 0, 0, 0]),
    np.arange(6, dtype="i4"),
], ids=["native", "big-endian", "strided", "float64", "masked", "int32"])
def test_arrays_of_any_layout_write_the_same_values(tmp_path, array):
    with nc.NetCDFFile(str(tmp_path / "arrays.nc"), "w") as f:
        f.createDimension("t", None)
        f.createDimension("x", 6)
        v = f.createVariable("v", "f", ("t", "x"))
        v[0] = array
        v[1, :] = array
        expected = np.asarray(array).astype("f4")
        assert np.array_equal(v[0], expected) and np.array_equal(v[1], expected)


# A read or write leaves define mode before anything else, also when it then
# makes no library call at all (nothing selected, or refused); the header
# then reaches the disk. Skipping the switch when the file is in data mode
# already must not skip it here.
@pytest.mark.parametrize("operation", [
    lambda v: v[0:0], lambda v: v[3:1], lambda v: v[::0], lambda v: v[1],
    lambda v: v.__setitem__(slice(0, 0), []), lambda v: v.__setitem__(slice(None, None, 0), 1.0),
    lambda v: v.__setitem__(0, "not a number"), lambda v: v.__setitem__(slice(0, 2), [1.0, 2.0, 3.0]),
    lambda v: v.__setitem__(1, 1.5), lambda v: v.__setitem__(slice(None), np.arange(4.0)),
], ids=["empty read", "reversed read", "illegal read", "read", "empty write", "illegal write",
        "unconvertible write", "misshapen write", "number write", "array write"])
def test_reads_and_writes_leave_define_mode(tmp_path, operation):
    import subprocess

    path = tmp_path / "mode.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("x", 4)
        v = f.createVariable("v", "d", ("x",))
        try:
            operation(v)
        except (IndexError, ValueError):
            pass
        header = subprocess.run(["ncdump", "-h", str(path)], capture_output=True, text=True).stdout
        assert "double v(x)" in header
        f.createDimension("y", 2)  # and define mode is still there for the asking
