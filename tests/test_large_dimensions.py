"""Dimensions and offsets past 2^31 and 4 GiB. The files are sparse: netCDF4-
python writes them without fill values, so only the few bytes written take
room on disk. (bench/large_files.py writes and reads such sizes in full.)"""
import os

import numpy as np
import pytest

from conftest import ncdump, ncgen

netCDF4 = pytest.importorskip("netCDF4")

BEYOND = 2 ** 31 + 10  # elements of the long dimension
INT32_MAX = 2 ** 31 - 1


def sparse_file(path, format, shape, dtype, values):
    """A file with one variable "v" of the given shape, written only at the
    positions of values, a list of (index, value)."""
    with netCDF4.Dataset(str(path), "w", format=format) as ds:
        ds.set_fill_off()
        names = []
        for k, length in enumerate(shape):
            ds.createDimension(f"d{k}", length)
            names.append(f"d{k}")
        v = ds.createVariable("v", dtype, tuple(names))
        v.set_auto_mask(False)
        for index, value in values:
            v[index] = value
    assert os.stat(path).st_blocks * 512 < 1 << 24, "the file system keeps no holes"
    return path


@pytest.fixture
def long_dimension(tmp_path):
    values = [(slice(2 ** 31 - 2, 2 ** 31 + 3), np.arange(1, 6, dtype=np.int8)), (BEYOND - 1, 9), (0, -1)]
    return sparse_file(tmp_path / "long.nc", "NETCDF3_64BIT_DATA", [BEYOND], "i1", values)


def test_a_dimension_longer_than_2_31(nc, long_dimension):
    with nc.NetCDFFile(str(long_dimension), "a") as f:
        assert f.dimensions == {"d0": BEYOND}
        v = f.variables["v"]
        assert len(v) == BEYOND and v.shape == (BEYOND,)
        assert v[2 ** 31 - 2:2 ** 31 + 3].tolist() == [1, 2, 3, 4, 5]
        assert v[2 ** 31 - 1:2 ** 31 + 3:2].tolist() == [2, 4]
        assert v[2 ** 31] == 3 and v[(2 ** 31 + 1,)] == 4 and v[-1] == 9 and v[BEYOND - 1] == 9
        assert v[-BEYOND] == -1 and v[2 ** 31:][:3].tolist() == [3, 4, 5]
        assert v[::2 ** 30].tolist() == [-1, 0, 3]
        assert v[-3:].tolist() == [0, 0, 9]
        assert v[2 ** 40:].shape == (0,)
        with pytest.raises(OSError):
            v[BEYOND]
        v[2 ** 31 + 5] = 7
        v[2 ** 31 + 6:2 ** 31 + 8] = [3, 4]
        v[2 ** 31 + 4:2 ** 31 + 9:4] = np.array([5, 6], dtype=np.int8)
        assert v[2 ** 31 + 4:].tolist() == [5, 7, 3, 4, 6, 9]
    with netCDF4.Dataset(str(long_dimension)) as ds:
        assert ds.variables["v"][2 ** 31 + 4:].tolist() == [5, 7, 3, 4, 6, 9]
    assert f"d0 = {BEYOND} ;" in ncdump(long_dimension, "-h")


def test_iteration_and_numpy_scalars_as_positions(nc, long_dimension):
    with nc.NetCDFFile(str(long_dimension)) as f:
        v = f.variables["v"]
        assert v[np.int64(2 ** 31)] == 3 and v[np.uint32(2 ** 31 + 1)] == 4
        assert v[np.int64(2 ** 31 - 2):np.int64(2 ** 31)].tolist() == [1, 2]
        first = []
        for value in v:
            first.append(int(value))
            if len(first) == 3:
                break
        assert first == [-1, 0, 0]


def test_asarray_reads_a_dimension_longer_than_2_31_whole(nc, long_dimension, tmp_path):
    # As getValue does: numpy.asarray does not stop at 2^31 - 1 positions.
    with nc.NetCDFFile(str(long_dimension)) as f:
        v = f.variables["v"]
        whole = np.asarray(v)
        assert whole.shape == (BEYOND,) and whole.dtype == np.int8
        assert whole[2 ** 31 - 2:2 ** 31 + 3].tolist() == [1, 2, 3, 4, 5]
        assert whole[0] == -1 and whole[-1] == 9 and whole[-2] == 0
        del whole
    # The same shape rule with nothing to read: no records along a long row.
    path = tmp_path / "empty.nc"
    with netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_DATA") as ds:
        ds.createDimension("t", None)
        ds.createDimension("x", BEYOND)
        ds.createVariable("v", "f4", ("t", "x"))
    with nc.NetCDFFile(str(path)) as f:
        v = f.variables["v"]
        assert np.asarray(v).shape == v.getValue().shape == v.shape == (0, BEYOND)
        assert np.asarray(v, dtype="f8").shape == (0, BEYOND)


@pytest.mark.parametrize("how", ["direct", "library", "r+"])
def test_strides_the_library_refuses_are_refused_on_every_path(nc, long_dimension, monkeypatch, how):
    # The library refuses a step of 2^31 - 1 or more between two positions it
    # reads; the direct path, which could read them, refuses them alike.
    if how == "library":
        monkeypatch.setenv("VEXTRUM_NETCDF_DIRECT", "0")
    before = nc._direct_path_info()["reads"]
    with nc.NetCDFFile(str(long_dimension), "r+" if how == "r+" else "r") as f:
        v = f.variables["v"]
        for key in [np.s_[::INT32_MAX], np.s_[1::INT32_MAX], np.s_[::2 ** 31], np.s_[::BEYOND - 1],
                    np.s_[10::INT32_MAX], (np.s_[:2 ** 31 + 1:INT32_MAX],)]:
            with pytest.raises(OSError) as info:
                v[key]
            assert str(info.value) == "Illegal stride", key
        # One position per dimension needs no step; a step below the limit reads.
        assert v[::2 ** 40].tolist() == [-1] and v[11::INT32_MAX].tolist() == [0]
        assert v[::INT32_MAX - 1].tolist() == [-1, 1] and v[1::INT32_MAX - 1].tolist() == [0, 2]
        if how == "r+":
            with pytest.raises(OSError, match="Illegal stride"):
                v[::INT32_MAX] = [1, 2]
            v[::INT32_MAX - 1] = [-1, 1]
    assert (nc._direct_path_info()["reads"] > before) == (how == "direct")


def test_more_than_2_31_elements_in_two_dimensions(nc, tmp_path):
    # Every dimension below 2^31, the element count above it.
    path = sparse_file(tmp_path / "wide.nc", "NETCDF3_64BIT_DATA", [3, 2 ** 30], "u1",
                       [((2, 2 ** 30 - 1), 200), ((1, 5), 7)])
    with nc.NetCDFFile(str(path)) as f:
        v = f.variables["v"]
        assert v.shape == (3, 2 ** 30) and len(v) == 3 and v.typecode() == "B"
        assert v[2, -1] == 200 and v[1, 5] == 7
        assert v[:, 2 ** 30 - 1].tolist() == [0, 0, 200]
        assert v[1:3, 4:6].tolist() == [[0, 7], [0, 0]]


def test_data_past_4_gib_in_a_64_bit_offset_file(nc, tmp_path):
    # Two fixed variables of 3 GiB: the second begins past 3 GiB and ends
    # near 6 GiB, offsets only the 64-bit offset format can hold. ncgen -x
    # defines both at once and writes no fill values.
    n = 3 * 2 ** 27  # float64 elements in 3 GiB
    path = ncgen(f"netcdf offsets {{ dimensions: n = {n} ; variables: double a(n) ; double b(n) ; }}",
                 tmp_path / "offsets.nc", kind="64-bit-offset", no_fill=True)
    assert os.stat(path).st_blocks * 512 < 1 << 24, "the file system keeps no holes"
    with nc.NetCDFFile(str(path), "a") as f:
        assert f.file_format == "NETCDF3_64BIT_OFFSET"
        b = f.variables["b"]
        assert b.shape == (n,)
        b[n - 3:] = [0.5, 1.5, 2.5]
        f.variables["a"][n - 1] = -1.0
        assert b[-3:].tolist() == [0.5, 1.5, 2.5] and b[n - 1] == 2.5
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.variables["b"][n - 3:].tolist() == [0.5, 1.5, 2.5]
        assert ds.variables["a"][n - 1] == -1.0
    assert os.path.getsize(path) > 6 * 2 ** 30


def test_dimension_lengths_past_2_31_are_created_and_scanned(nc, tmp_path):
    path = tmp_path / "dims.nc"
    with nc.NetCDFFile(str(path), "w", format="NETCDF3_64BIT_DATA") as f:
        f.createDimension("x", BEYOND)
        f.createDimension("t", None)
        f.createVariable("r", "d", ("t",))  # only a record variable: no fill to write
        assert f.dimensions == {"x": BEYOND, "t": None}
    with nc.NetCDFFile(str(path)) as f:
        assert f.dimensions == {"x": BEYOND, "t": None}
    with netCDF4.Dataset(str(path)) as ds:
        assert len(ds.dimensions["x"]) == BEYOND
