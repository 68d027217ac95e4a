"""Vextrum_netcdf_xarray.to_netcdf: what it writes reads back, with
engine="netcdf4", as the dataset given, in every format; the record
dimension grows as data arrive; what netCDF-3 cannot hold is refused as
engine="netcdf4" refuses it."""
import subprocess
import warnings

import numpy as np
import pandas as pd
import pytest

xr = pytest.importorskip("xarray")
netCDF4 = pytest.importorskip("netCDF4")

import Vextrum_netcdf_xarray as vx  # noqa: E402

# Format given to to_netcdf -> netCDF4-python's data model and ncdump -k.
FORMATS = {
    "NETCDF3_CLASSIC": ("NETCDF3_CLASSIC", "classic"),
    "NETCDF3_64BIT_OFFSET": ("NETCDF3_64BIT_OFFSET", "64-bit offset"),
    "NETCDF3_64BIT": ("NETCDF3_64BIT_OFFSET", "64-bit offset"),
    "NETCDF3_64BIT_DATA": ("NETCDF3_64BIT_DATA", "cdf5"),
    "NETCDF4_CLASSIC": ("NETCDF4_CLASSIC", "netCDF-4 classic model"),
}


def sample_dataset():
    times = pd.date_range("2024-01-01", periods=5, freq="6h")
    return xr.Dataset(
        {
            "temperature": (("time", "station"), np.arange(15, dtype="f4").reshape(5, 3) / 4,
                            {"units": "degC", "valid_range": np.array([-50.0, 50.0], dtype="f4")}),
            "count": (("time", "station"), np.arange(15, dtype="i8").reshape(5, 3)),
            "gappy": ("time", np.array([1.0, np.nan, 3.0, np.nan, 5.0])),
            "flag": ("station", np.array([True, False, True])),
            "small": ("station", np.array([1, 2, 127], dtype="u1")),
            "name": ("station", np.array(["alpha", "β-site", ""], dtype=object)),
            "code": ("station", np.array([b"A1", b"B22", b"C"])),
            "total": ((), 42.5, {"comment": "no dimensions"}),
        },
        coords={"time": times, "station": [101, 102, 103],
                "height": ("station", np.array([2.0, 10.0, 1.5]), {"units": "m"})},
        attrs={"title": "sample", "version": 3, "ratios": np.array([0.5, 0.25]), "one": np.float32(1.5)},
    )


@pytest.mark.parametrize("fmt", list(FORMATS))
def test_written_file_reads_back_identical_with_netcdf4(tmp_path, fmt):
    original = sample_dataset()
    path = tmp_path / "out.nc"
    vx.to_netcdf(original, path, format=fmt, unlimited_dims=["time"])
    data_model, kind = FORMATS[fmt]
    with netCDF4.Dataset(path) as ds:
        assert ds.data_model == data_model
        assert ds.dimensions["time"].isunlimited() and len(ds.dimensions["time"]) == 5
    assert subprocess.run(["ncdump", "-k", str(path)], capture_output=True, text=True,
                          check=True).stdout.strip() == kind
    with xr.open_dataset(path, engine="netcdf4") as theirs, xr.open_dataset(path, engine="vextrum") as ours:
        xr.testing.assert_identical(theirs, original)
        xr.testing.assert_identical(ours, original)
        assert ours.encoding["unlimited_dims"] == {"time"}


def test_files_match_what_netcdf4_writes(tmp_path):
    # Same dataset, same format: ncdump shows the same header and data.
    original = sample_dataset()
    vx.to_netcdf(original, tmp_path / "ours.nc", unlimited_dims=["time"])
    original.to_netcdf(tmp_path / "theirs.nc", engine="netcdf4", format="NETCDF3_CLASSIC",
                       unlimited_dims=["time"])

    def dump(name):
        lines = subprocess.run(["ncdump", str(tmp_path / name)], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        return sorted(lines[1:])  # the first line names the file

    assert dump("ours.nc") == dump("theirs.nc")


@pytest.mark.parametrize("chunked", [False, True])
def test_netcdf4_classic_takes_the_record_dimension_in_any_place(tmp_path, chunked):
    # As engine="netcdf4" writes it: the netCDF-4 classic model does not ask
    # for the unlimited dimension first.
    original = xr.Dataset({"v": (("x", "t"), np.arange(8.0).reshape(2, 4))}, coords={"t": [1, 2, 3, 4]})
    data = original.chunk({"t": 3}) if chunked else original
    if chunked:
        pytest.importorskip("dask")
    vx.to_netcdf(data, tmp_path / "ours.nc", format="NETCDF4_CLASSIC", unlimited_dims=["t"])
    original.to_netcdf(tmp_path / "theirs.nc", engine="netcdf4", format="NETCDF4_CLASSIC", unlimited_dims=["t"])

    def dump(name):
        lines = subprocess.run(["ncdump", str(tmp_path / name)], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        return lines[1:]  # the first line names the file

    assert dump("ours.nc") == dump("theirs.nc")
    with xr.open_dataset(tmp_path / "ours.nc", engine="netcdf4") as back:
        xr.testing.assert_identical(back, original)
        assert back.encoding["unlimited_dims"] == {"t"}


OBJECT_ARRAY_WARNING = "ignore:variable name has data in the form of a dask array with dtype=object"


@pytest.mark.filterwarnings(OBJECT_ARRAY_WARNING)
@pytest.mark.parametrize("chunks", [{"time": 2}, {"time": 1, "station": 2}])
def test_record_dimension_grows_as_dask_writes_its_chunks(tmp_path, chunks):
    dask = pytest.importorskip("dask")
    original = sample_dataset()
    path = tmp_path / "chunked.nc"
    with dask.config.set(scheduler="threads", num_workers=4):
        vx.to_netcdf(original.chunk(chunks), path, unlimited_dims=["time"])
    with netCDF4.Dataset(path) as ds:
        assert ds.dimensions["time"].isunlimited() and len(ds.dimensions["time"]) == 5
    with xr.open_dataset(path, engine="netcdf4") as back:
        xr.testing.assert_identical(back, original)


@pytest.mark.filterwarnings(OBJECT_ARRAY_WARNING)
def test_compute_false_returns_a_delayed_write(tmp_path):
    dask = pytest.importorskip("dask")
    original = sample_dataset()
    path = tmp_path / "later.nc"
    delayed = vx.to_netcdf(original.chunk({"time": 2}), path, unlimited_dims=["time"], compute=False)
    assert dask.is_dask_collection(delayed)
    delayed.compute()
    with xr.open_dataset(path, engine="netcdf4") as back:
        xr.testing.assert_identical(back, original)


def test_append_mode_adds_and_overwrites_variables(tmp_path):
    original = sample_dataset()
    path = tmp_path / "grown.nc"
    vx.to_netcdf(original[["temperature"]], path, unlimited_dims=["time"])
    vx.to_netcdf(original.drop_vars("temperature"), path, mode="a")
    with xr.open_dataset(path, engine="netcdf4") as back:
        xr.testing.assert_identical(back, original)
    changed = original.copy(deep=True)
    changed["temperature"][:] = -1
    vx.to_netcdf(changed[["temperature"]], path, mode="a")
    with xr.open_dataset(path, engine="vextrum") as back:
        xr.testing.assert_identical(back, changed)
    # "a" creates a missing file.
    vx.to_netcdf(original, tmp_path / "new.nc", mode="a")
    with xr.open_dataset(tmp_path / "new.nc", engine="netcdf4") as back:
        xr.testing.assert_identical(back, original)


@pytest.mark.parametrize("name", [None, "temperature", "station"])
def test_data_arrays_are_written_as_xarray_writes_them(tmp_path, name):
    array = sample_dataset()["temperature"].rename(name)
    vx.to_netcdf(array, tmp_path / "ours.nc")
    array.to_netcdf(tmp_path / "theirs.nc", engine="netcdf4", format="NETCDF3_CLASSIC")
    with xr.open_dataarray(tmp_path / "ours.nc", engine="vextrum") as ours, \
            xr.open_dataarray(tmp_path / "theirs.nc", engine="netcdf4") as theirs:
        xr.testing.assert_identical(ours, theirs)
        xr.testing.assert_identical(ours, array)


def refusal_cases():
    endian = xr.Dataset({"z": ("t", np.arange(3, dtype="i8"))})
    endian["z"].encoding["endian"] = "big"
    plain = xr.Dataset({"x": ("t", [1.0])})
    return {
        "int64 out of range": (xr.Dataset({"x": ("t", np.array([2**40]))}), {}),
        "uint32 out of range": (xr.Dataset({"x": ("t", np.array([2**32 - 1], dtype="u4"))}), {}),
        "float16": (xr.Dataset({"x": ("t", np.array([1.0], dtype="f2"))}), {}),
        "complex": (xr.Dataset({"x": ("t", np.array([1j]))}), {}),
        "two unlimited": (xr.Dataset({"x": ("t", [1.0]), "y": ("u", [1.0])}), {"unlimited_dims": ["t", "u"]}),
        "unlimited not first": (xr.Dataset({"x": (("a", "t"), [[1.0]])}), {"unlimited_dims": ["t"]}),
        "slash in a name": (xr.Dataset({"a/b": ("t", [1.0])}), {}),
        "illegal name": (xr.Dataset({" lead": ("t", [1.0])}), {}),
        "illegal dimension name": (xr.Dataset({"x": (" lead", [1.0])}), {}),
        "attribute of rank 2": (xr.Dataset(attrs={"a": np.ones((2, 2))}), {}),
        "boolean attribute": (xr.Dataset(attrs={"a": np.bool_(True)}), {}),
        "dict attribute": (xr.Dataset(attrs={"a": {"b": 1}}), {}),
        "int64 attribute out of range": (xr.Dataset(attrs={"a": 2**40}), {}),
        "list of strings attribute": (xr.Dataset(attrs={"a": ["x", "yy"]}), {}),
        "vlen string encoding": (xr.Dataset({"x": ("t", ["a", "b"])}), {"encoding": {"x": {"dtype": str}}}),
        "unknown encoding": (plain, {"encoding": {"x": {"foo": 1}}}),
        "encoding of a missing variable": (plain, {"encoding": {"nowhere": {}}}),
        "big-endian encoding": (endian, {}),
        "mixed object array": (xr.Dataset({"x": ("t", np.array([1, "a"], dtype=object))}), {}),
        "empty variable name": (xr.Dataset({"": ("t", [1.0])}), {}),
        "unlimited dimension not in the dataset": (plain, {"unlimited_dims": ["z"]}),
    }


# Refused by xarray's to_netcdf from 2025.7 on; the writer refuses it whatever
# xarray is installed.
CHECKED_BY_NEWER_XARRAY = {"unlimited dimension not in the dataset"}


def first_line(error):
    """The message up to where the engines word it their own way: where the
    failure happened, the list of types or uses, the library's name."""
    text = str(error).split("\n")[0]
    for tail in (": (variable ", " for serialization to", ", must be one of", " by the netCDF4 python", " by Vextrum"):
        text = text.split(tail)[0]
    return text


@pytest.mark.parametrize("case", list(refusal_cases()))
def test_refusals_are_those_of_the_netcdf4_engine(tmp_path, case):
    dataset, kwargs = refusal_cases()[case]
    raised = {}
    for engine in ("netcdf4", "vextrum"):
        path = tmp_path / f"{engine}.nc"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                if engine == "netcdf4":
                    dataset.to_netcdf(path, engine="netcdf4", format="NETCDF3_CLASSIC", **kwargs)
                else:
                    vx.to_netcdf(dataset, path, **kwargs)
            except Exception as error:
                raised[engine] = error
    if "netcdf4" not in raised and case in CHECKED_BY_NEWER_XARRAY:
        pytest.skip(f"xarray {xr.__version__} does not refuse this yet")
    assert set(raised) == {"netcdf4", "vextrum"}, raised
    theirs, ours = raised["netcdf4"], raised["vextrum"]
    assert type(ours) is type(theirs), (ours, theirs)
    if case == "unknown encoding":  # the message lists a set: its order varies
        assert str(ours).startswith("unexpected encoding parameters for 'vextrum' backend: ['foo']")
    else:
        assert first_line(ours) == first_line(theirs)


@pytest.mark.parametrize("owner, name", [("dataset", "dimensions"), ("dataset", "variables"),
                                         ("variable", "shape"), ("variable", "dimensions")])
def test_names_the_module_reserves_are_refused_clearly(tmp_path, owner, name):
    dataset = xr.Dataset({"x": ("t", [1.0])})
    (dataset if owner == "dataset" else dataset["x"]).attrs[name] = "value"
    with pytest.raises(ValueError, match=f"the attribute name '{name}' is reserved by Vextrum_netcdf"):
        vx.to_netcdf(dataset, tmp_path / "reserved.nc")


def test_arguments_are_checked(tmp_path):
    dataset = sample_dataset()
    with pytest.raises(ValueError, match="invalid format 'NETCDF4'"):
        vx.to_netcdf(dataset, tmp_path / "x.nc", format="NETCDF4")
    with pytest.raises(ValueError, match="invalid mode 'r'"):
        vx.to_netcdf(dataset, tmp_path / "x.nc", mode="r")
    with pytest.raises(TypeError, match="writes a Dataset or a DataArray"):
        vx.to_netcdf({"x": 1}, tmp_path / "x.nc")
    assert not (tmp_path / "x.nc").exists()
    # Format names are case-insensitive, as xarray's are.
    vx.to_netcdf(dataset, tmp_path / "y.nc", format="netcdf3_classic")
    with netCDF4.Dataset(tmp_path / "y.nc") as ds:
        assert ds.data_model == "NETCDF3_CLASSIC"


def test_attributes_named_like_methods_do_not_hide_them(tmp_path):
    # The writer calls the module's methods through their types.
    dataset = xr.Dataset({"x": ("t", [1.0, 2.0], {"assignValue": "a", "typecode": "t", "dtype": "d"})},
                         attrs={"close": "c", "sync": "s", "createVariable": "v", "createDimension": "d"})
    dataset["s"] = ((), 3.0, {"assignValue": "scalar", "getValue": "g"})
    vx.to_netcdf(dataset, tmp_path / "methods.nc")
    for engine in ("netcdf4", "vextrum"):
        with xr.open_dataset(tmp_path / "methods.nc", engine=engine) as back:
            xr.testing.assert_identical(back, dataset)


def test_to_netcdf_without_a_path_and_to_file_objects(tmp_path):
    import io

    import netCDF4
    from Vextrum_netcdf_xarray import to_netcdf as write

    ds = xr.Dataset({"v": (("t", "x"), np.arange(6.0).reshape(2, 3), {"units": "K"})},
                    coords={"x": [10, 20, 30]}, attrs={"title": "in memory"})
    for fmt in ["NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF3_64BIT_DATA"]:
        data = write(ds, format=fmt)
        assert isinstance(data, memoryview)
        write(ds, tmp_path / "by-path.nc", format=fmt)
        assert bytes(data) == (tmp_path / "by-path.nc").read_bytes()
        with netCDF4.Dataset("inmemory.nc", memory=bytes(data) + b"\0" * 8192) as check:
            assert check.data_model == fmt and check.title == "in memory"
            np.testing.assert_array_equal(check["v"][:], ds["v"].values)
        stream = io.BytesIO()
        assert write(ds, stream, format=fmt) is None
        assert stream.getvalue() == bytes(data)
        # What was written reads back from memory too.
        with xr.open_dataset(data, engine="vextrum") as back:
            xr.testing.assert_identical(back.load(), ds)
    fsspec = pytest.importorskip("fsspec")
    target = fsspec.open(f"memory://{tmp_path.name}/out.nc", "wb")
    write(ds, target)
    with fsspec.open(f"memory://{tmp_path.name}/out.nc", "rb") as stream:
        assert stream.read() == bytes(write(ds))
    for bad in [dict(mode="a"), dict(compute=False)]:
        with pytest.raises(ValueError):
            write(ds, **bad)
    with pytest.raises(TypeError, match="binary"):
        write(ds, io.StringIO())


def test_to_netcdf_without_a_path_builds_netcdf4_classic_in_memory():
    import netCDF4
    from Vextrum_netcdf_xarray import to_netcdf as write

    ds = xr.Dataset({"v": (("t", "x"), np.arange(6.0).reshape(2, 3))}, attrs={"title": "in memory"})
    data = write(ds, format="NETCDF4_CLASSIC")
    assert bytes(data[:8]) == b"\x89HDF\r\n\x1a\n"
    with netCDF4.Dataset("inmemory.nc", memory=bytes(data)) as check:
        assert check.data_model == "NETCDF4_CLASSIC" and check.title == "in memory"
        np.testing.assert_array_equal(check["v"][:], ds["v"].values)
    with xr.open_dataset(data, engine="vextrum") as back:
        xr.testing.assert_identical(back.load(), ds)
