"""The xarray writer's netCDF-4 encodings (against engine="netcdf4" on the same
dataset) and appending records along the unlimited dimension, with the
datasets of xarray's own append tests."""
import os

import numpy as np
import pandas as pd
import pytest

xr = pytest.importorskip("xarray")
netCDF4 = pytest.importorskip("netCDF4")

import Vextrum_netcdf_xarray as vx  # noqa: E402

try:
    from xarray.tests.test_dataset import create_append_string_length_mismatch_test_data, create_append_test_data
except ImportError:  # an xarray without its tests
    create_append_test_data = create_append_string_length_mismatch_test_data = None

needs_xarray_tests = pytest.mark.skipif(create_append_test_data is None, reason="this xarray ships without its tests")


def field():
    rng = np.random.default_rng(5)
    return xr.Dataset({"v": (("t", "y", "x"), (rng.normal(size=(4, 30, 40)) * 10).astype("f4")),
                       "z": (("y", "x"), np.zeros((30, 40)))},
                      coords={"x": np.arange(40.0), "y": np.arange(30.0)})


ENCODINGS = [
    {"zlib": True}, {"zlib": True, "complevel": 9, "shuffle": False}, {"compression": "zlib", "complevel": 1},
    {"fletcher32": True}, {"chunksizes": (1, 10, 40)}, {"zlib": True, "chunksizes": (2, 30, 20)},
    {"contiguous": True}, {"endian": "big"}, {"significant_digits": 3}, {"significant_digits": 8,
                                                                          "quantize_mode": "BitRound"},
    {"least_significant_digit": 1}, {"chunksizes": (1, 100, 40)},  # too big, given: refused by both
]


def only_v(ds):
    # The netCDF library 4.9.0 fails (HDF error) to write a float variable
    # defined after a quantized one in the same definitions: the quantized
    # variable is the dataset's only one there.
    return xr.Dataset({"v": ds.v.variable})


def storage(path, name):
    with netCDF4.Dataset(path) as ds:
        v = ds[name]
        filters = v.filters()
        return ({k: filters[k] for k in ("zlib", "shuffle", "complevel", "fletcher32")}, v.chunking(), v.endian(),
                v.ncattrs(), v[:].data)


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_netcdf4_encodings_as_engine_netcdf4_writes_them(tmp_path, encoding):
    ds = field()
    ours, theirs = tmp_path / "ours.nc", tmp_path / "theirs.nc"
    if "endian" in encoding:
        # xarray's netcdf4 engine writes native byte order only.
        with pytest.raises(NotImplementedError):
            vx.to_netcdf(ds, ours, format="NETCDF4_CLASSIC", encoding={"v": encoding})
        with pytest.raises(NotImplementedError):
            ds.to_netcdf(theirs, engine="netcdf4", format="NETCDF4_CLASSIC", encoding={"v": encoding})
        return
    if "chunksizes" in encoding and encoding["chunksizes"][1] > 30:
        with pytest.raises(ValueError):
            vx.to_netcdf(ds, ours, format="NETCDF4_CLASSIC", encoding={"v": encoding})
        with pytest.raises(ValueError):
            ds.to_netcdf(theirs, engine="netcdf4", format="NETCDF4_CLASSIC", encoding={"v": encoding})
        return
    if "significant_digits" in encoding:
        ds = only_v(ds)
    vx.to_netcdf(ds, ours, format="NETCDF4_CLASSIC", encoding={"v": encoding})
    ds.to_netcdf(theirs, engine="netcdf4", format="NETCDF4_CLASSIC", encoding={"v": encoding})
    (f1, c1, e1, a1, d1), (f2, c2, e2, a2, d2) = storage(ours, "v"), storage(theirs, "v")
    # The library 4.9.0 quantizes but does not record it in an attribute;
    # later ones (4.10 on Debian unstable) record it, as netCDF4-python's
    # own library does: the attribute is compared where ours has it.
    quantize = [a for a in a1 if a.startswith("_Quantize")]
    assert set(quantize) <= set(a2)
    a1 = [a for a in a1 if not a.startswith("_Quantize")]
    a2 = [a for a in a2 if not a.startswith("_Quantize")]
    assert (f1, c1, e1, a1) == (f2, c2, e2, a2)
    np.testing.assert_array_equal(d1, d2)
    with xr.open_dataset(ours, engine="vextrum") as back:
        np.testing.assert_array_equal(back.v.values, d2)


def test_compressed_zeros_make_a_small_file(tmp_path):
    # The case of the issue: 100,000 zeros were 806,144 bytes, contiguous.
    ds = xr.Dataset({"a": ("n", np.zeros(100_000))})
    path = tmp_path / "a.nc"
    vx.to_netcdf(ds, path, format="NETCDF4_CLASSIC", encoding={"a": {"zlib": True, "complevel": 9}})
    assert os.path.getsize(path) < 50_000


@pytest.mark.parametrize("format", ["NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET"])
@pytest.mark.parametrize("encoding", ENCODINGS[:-3])
def test_netcdf3_formats_ignore_storage_encodings_as_engine_netcdf4(tmp_path, format, encoding):
    ds = field()
    ours, theirs = tmp_path / "ours.nc", tmp_path / "theirs.nc"
    if "endian" in encoding:
        with pytest.raises(NotImplementedError):
            vx.to_netcdf(ds, ours, format=format, encoding={"v": encoding})
        with pytest.raises(NotImplementedError):
            ds.to_netcdf(theirs, engine="netcdf4", format=format, encoding={"v": encoding})
        return
    vx.to_netcdf(ds, ours, format=format, encoding={"v": encoding})
    ds.to_netcdf(theirs, engine="netcdf4", format=format, encoding={"v": encoding})
    with netCDF4.Dataset(ours) as a, netCDF4.Dataset(theirs) as b:
        np.testing.assert_array_equal(a["v"][:].data, b["v"][:].data)
        assert a["v"].ncattrs() == b["v"].ncattrs()


# ------------------------------------------------------------------ appending

# The variables of xarray's append datasets that netCDF-3 files hold along
# the record dimension (variable-length strings become char arrays whose
# length dimension grows, which a file cannot append to).
APPENDABLE = ["da", "datetime_var", "bool_var", "string_var_fixed_length"]


@needs_xarray_tests
@pytest.mark.parametrize("format", ["NETCDF3_CLASSIC", "NETCDF4_CLASSIC"])
def test_append_write(tmp_path, format):
    ds, ds_to_append, _ = create_append_test_data(seed=0)
    ds, ds_to_append = ds[APPENDABLE], ds_to_append[APPENDABLE]
    if format == "NETCDF3_CLASSIC":
        # The record dimension comes first in a netCDF-3 file.
        ds, ds_to_append = ds.transpose("time", ...), ds_to_append.transpose("time", ...)
    path = tmp_path / "append.nc"
    vx.to_netcdf(ds, path, format=format, unlimited_dims=["time"])
    with netCDF4.Dataset(path) as before:
        first = before["da"][:].data.copy()
    vx.to_netcdf(ds_to_append, path, mode="a", append_dim="time")
    expected = xr.concat([ds, ds_to_append], dim="time", data_vars="all")
    for engine in ("vextrum", "netcdf4"):
        with xr.open_dataset(path, engine=engine) as actual:
            xr.testing.assert_identical(expected, actual.load())
    with netCDF4.Dataset(path) as after:
        assert after.dimensions["time"].isunlimited() and len(after.dimensions["time"]) == 5
        np.testing.assert_array_equal(after["da"][..., :3].data if format != "NETCDF3_CLASSIC"
                                      else after["da"][:3].data, first)


def test_appends_in_a_loop_from_a_new_file(tmp_path):
    path = tmp_path / "series.nc"
    parts = []
    for day in range(4):
        part = xr.Dataset({"temperature": (("time", "station"), np.full((2, 3), float(day)))},
                          coords={"time": pd.date_range(f"2024-01-{day + 1:02d}", periods=2, freq="12h"),
                                  "station": [10, 20, 30]})
        parts.append(part)
        # The first write makes the file, with time unlimited.
        vx.to_netcdf(part.chunk({"time": 1}) if day % 2 else part, path, mode="a", append_dim="time")
    with xr.open_dataset(path, engine="vextrum") as actual:
        xr.testing.assert_identical(xr.concat(parts, dim="time"), actual.load())
    with netCDF4.Dataset(path) as ds:
        assert ds["time"].units == "hours since 2024-01-01 00:00:00"  # the first write's encoding, kept


def refused(path, data, message, **kwargs):
    with open(path, "rb") as f:
        before = f.read()
    with pytest.raises(ValueError, match=message):
        vx.to_netcdf(data, path, **kwargs)
    with open(path, "rb") as f:
        assert f.read() == before, "a refused append changed the file"


@pytest.fixture
def series(tmp_path):
    path = tmp_path / "s.nc"
    ds = xr.Dataset({"a": (("time", "x"), np.arange(6.0).reshape(3, 2)), "b": ("time", np.arange(3, dtype="i4")),
                     "c": ("x", [1.0, 2.0])}, coords={"time": [0, 1, 2]})
    vx.to_netcdf(ds, path, unlimited_dims=["time"])
    return path, ds


def test_append_refusals(series):
    path, ds = series
    more = ds.isel(time=[0, 1]).assign_coords(time=[3, 4])
    refused(path, more, "needs mode='a'", mode="w", append_dim="time")
    refused(path, more, "append_dim='nowhere' is not a dimension of the data", mode="a", append_dim="nowhere")
    refused(path, more, r"append_dim='x' is a fixed dimension of the file \(length 2\)", mode="a", append_dim="x")
    refused(path, more.drop_vars("b"), r"the file's variables \['b'\] along 'time' are not in the data",
            mode="a", append_dim="time")
    refused(path, more.assign(d=("time", [1, 2])), "variable 'd' is not in the file", mode="a", append_dim="time")
    refused(path, more.assign(a=(("x", "time"), more.a.values.T)), r"dimensions \('x', 'time'\) here",
            mode="a", append_dim="time")
    refused(path, more.isel(x=[0]), "dimension 'x' of variable 'a' is 1 long here and 2 in the file",
            mode="a", append_dim="time")
    refused(path, more.assign(b=("time", np.array([1.5, 2.5]))), "variable 'b' holds int32 values in the file; the data to append are float64",
            mode="a", append_dim="time")
    refused(path, more, "variable 'a' already exists in the file", mode="a", append_dim="time",
            encoding={"a": {"dtype": "f4"}})


@needs_xarray_tests
@pytest.mark.parametrize("dtype", ["U", "S"])
def test_append_string_length_mismatch_raises(tmp_path, dtype):
    ds, ds_to_append = create_append_string_length_mismatch_test_data(dtype)
    path = tmp_path / "strings.nc"
    vx.to_netcdf(ds, path, unlimited_dims=["time"])
    refused(path, ds_to_append, "dimension 'string2' of variable 'temperature' is|dimensions", mode="a",
            append_dim="time")
