"""The xarray engine "vextrum": what it reads is what engine="netcdf4" reads,
on files made by ncgen and by netCDF4-python in every format; lazy outer
indexing; reads from many threads without a lock; datasets and lazy arrays
pickled into other processes; the engine's registration."""
import io
import multiprocessing
import pickle
import threading
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

from conftest import THREAD_WAIT, join_all, ncgen

xr = pytest.importorskip("xarray")
netCDF4 = pytest.importorskip("netCDF4")

import Vextrum_netcdf_xarray as vx  # noqa: E402
from Vextrum_netcdf_xarray import _read  # noqa: E402

# ncgen's -k name and netCDF4-python's format name of each format.
FORMATS = [("classic", "NETCDF3_CLASSIC"), ("64-bit-offset", "NETCDF3_64BIT_OFFSET"),
           ("cdf5", "NETCDF3_64BIT_DATA"), ("nc7", "NETCDF4_CLASSIC"), ("nc4", "NETCDF4")]

CDL = r"""
netcdf sample {
dimensions:
    time = UNLIMITED ;
    station = 3 ;
    name_length = 6 ;
variables:
    double time(time) ;
        time:units = "hours since 2024-01-01 00:00" ;
        time:calendar = "standard" ;
    int station(station) ;
        station:long_name = "station number" ;
    char name(station, name_length) ;
        name:long_name = "station name" ;
    char flag(station) ;
        flag:_FillValue = "X" ;
    short temperature(time, station) ;
        temperature:units = "degC" ;
        temperature:scale_factor = 0.01f ;
        temperature:add_offset = 10.f ;
        temperature:_FillValue = -999s ;
        temperature:valid_range = -5000s, 5000s ;
        temperature:coordinates = "height" ;
    byte quality(time, station) ;
        quality:_FillValue = -1b ;
        quality:flag_values = 0b, 1b, 2b ;
    float height ;
        height:units = "m" ;
    double elapsed(time) ;
        elapsed:units = "seconds" ;
        elapsed:_FillValue = -1. ;
    float wind(time, station) ;
        wind:missing_value = 1.e+20f ;

// global attributes:
    :title = "sample \"file\"" ;
    :version = 3 ;
    :ratios = 0.5, 0.25 ;
    :one_float = 1.5f ;
data:
    time = 0, 1, 2, 3 ;
    station = 101, 102, 103 ;
    name = "alpha", "beta", "gamma" ;
    flag = "ab" ;
    temperature = 100, 200, _, 300, 400, 500, _, _, 600, 700, 800, 900 ;
    quality = 0, 1, 2, 0, 1, _, 2, 0, 1, 0, 0, 0 ;
    height = 2.5 ;
    elapsed = 0, 3600, 7200, _ ;
    wind = 1, 2, 3, 4, 1.e+20, 6, 7, 8, 9, 10, 11, 12 ;
}
"""

# The same content written by netCDF4-python.
def write_with_netcdf4(path, file_format):
    with netCDF4.Dataset(path, "w", format=file_format) as ds:
        ds.createDimension("time", None)
        ds.createDimension("x", 4)
        t = ds.createVariable("time", "f8", ("time",))
        t.units = "days since 2000-01-01"
        t[:] = np.arange(5)
        v = ds.createVariable("v", "i2", ("time", "x"), fill_value=np.int16(-1))
        v.scale_factor = np.float32(0.5)
        v.units = "K"
        v[:] = np.arange(20).reshape(5, 4)
        v[2, 1] = np.ma.masked
        c = ds.createVariable("label", "S1", ("x",))
        c[:] = np.array(list("abcd"), dtype="S1")
        s = ds.createVariable("scalar", "f4", ())
        s[...] = 3.25
        ds.title = "written by netCDF4-python"
        ds.numbers = np.array([1, 2, 3], dtype="i4")
        ds.single = np.float64(7.5)


@pytest.fixture(scope="module", params=[f for f, _ in FORMATS])
def sample_files(request, tmp_path_factory):
    """One file from ncgen and one from netCDF4-python, in one format."""
    kind = request.param
    folder = tmp_path_factory.mktemp(f"sample-{kind}")
    ncgen_file = ncgen(CDL, folder / "ncgen.nc", kind=kind)
    netcdf4_file = folder / "netcdf4.nc"
    write_with_netcdf4(str(netcdf4_file), dict(FORMATS)[kind])
    return [ncgen_file, netcdf4_file]


def assert_same_attributes(ours, theirs):
    """Attributes equal in value and in form: scalars as NumPy scalars of the
    same dtype, arrays as arrays, text as str, a char fill value as bytes."""
    assert list(ours) == list(theirs)
    for key in theirs:
        a, b = ours[key], theirs[key]
        assert type(a) is type(b), (key, a, b)
        if isinstance(b, (np.ndarray, np.generic)):
            assert a.dtype == b.dtype and np.shape(a) == np.shape(b), (key, a, b)
            np.testing.assert_array_equal(a, b)
        else:
            assert a == b, key


def assert_same_as_netcdf4(ours, theirs):
    xr.testing.assert_identical(ours, theirs)
    assert ours.encoding["unlimited_dims"] == theirs.encoding["unlimited_dims"]
    assert ours.encoding["source"] == theirs.encoding["source"]
    assert_same_attributes(ours.attrs, theirs.attrs)
    for name in theirs.variables:
        assert ours[name].dtype == theirs[name].dtype, name
        assert_same_attributes(ours[name].attrs, theirs[name].attrs)
        for key in ("dtype", "source", "original_shape", "units", "calendar", "_FillValue",
                    "scale_factor", "add_offset", "missing_value", "coordinates"):
            assert (key in ours[name].encoding) == (key in theirs[name].encoding), (name, key)
            if key in theirs[name].encoding:
                np.testing.assert_equal(ours[name].encoding[key], theirs[name].encoding[key])


DECODING = [
    {},
    {"decode_cf": False},
    {"mask_and_scale": False, "decode_timedelta": False},
    {"decode_times": False, "concat_characters": False, "drop_variables": ["wind", "v"]},
    {"decode_coords": "all", "use_cftime": True, "decode_timedelta": True},
    {"cache": False},
]


@pytest.mark.filterwarnings("ignore:Usage of 'use_cftime' as a kwarg is deprecated:FutureWarning")
@pytest.mark.parametrize("options", DECODING, ids=lambda o: ",".join(o) or "defaults")
def test_identical_to_the_netcdf4_engine(sample_files, options):
    for path in sample_files:
        with xr.open_dataset(path, engine="vextrum", **options) as ours, \
                xr.open_dataset(path, engine="netcdf4", **options) as theirs:
            assert_same_as_netcdf4(ours, theirs)
            assert_same_as_netcdf4(ours.load(), theirs.load())


@pytest.mark.parametrize("drop", [["time"], ["time", "v"], "time"])
def test_dropped_variables_still_decode_their_bounds(tmp_path, drop):
    # xarray copies a time variable's units to its bounds before dropping it.
    path = tmp_path / "bounds.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("time", 3)
        ds.createDimension("nv", 2)
        t = ds.createVariable("time", "f8", ("time",))
        t.units, t.calendar, t.bounds = "days since 2000-01-01", "standard", "time_bnds"
        t[:] = [0.0, 1.0, 2.0]
        ds.createVariable("time_bnds", "f8", ("time", "nv"))[:] = [[0, 1], [1, 2], [2, 3]]
        ds.createVariable("v", "f4", ("time",))[:] = [1.0, 2.0, 3.0]
    with xr.open_dataset(path, engine="vextrum", drop_variables=drop) as ours, \
            xr.open_dataset(path, engine="netcdf4", drop_variables=drop) as theirs:
        assert theirs["time_bnds"].dtype.kind == "M"
        assert_same_as_netcdf4(ours, theirs)
        assert_same_as_netcdf4(ours.load(), theirs.load())


def test_identical_lazy_selections(sample_files):
    path = sample_files[0]
    with xr.open_dataset(path, engine="vextrum", cache=False) as ours, \
            xr.open_dataset(path, engine="netcdf4", cache=False) as theirs:
        for selection in [{"time": [3, 0, 0, 2]}, {"time": slice(None, None, -2), "station": [2, 0]},
                          {"time": -1}, {"station": slice(2, 0, -1), "name_length": [5, 0]},
                          {"time": xr.DataArray([0, 3], dims="p"), "station": xr.DataArray([2, 1], dims="p")}]:
            selection = {k: v for k, v in selection.items() if k in theirs.dims}
            xr.testing.assert_identical(ours.isel(selection), theirs.isel(selection))


def test_open_mfdataset_in_parallel_is_identical(tmp_path):
    pytest.importorskip("dask")
    paths = []
    for i in range(4):
        path = tmp_path / f"part{i}.nc"
        write_with_netcdf4(str(path), "NETCDF3_64BIT_OFFSET")
        with netCDF4.Dataset(path, "a") as ds:
            ds["time"][:] = np.arange(5) + 5 * i
        paths.append(path)
    options = dict(chunks={"time": 2}, combine="by_coords", data_vars="minimal", coords="minimal",
                   compat="override")
    # The reference opens one file after the other: opening netCDF4-python
    # files from several threads at once crashes some xarray versions.
    with xr.open_mfdataset(paths, engine="vextrum", parallel=True, **options) as ours, \
            xr.open_mfdataset(paths, engine="netcdf4", parallel=False, **options) as theirs:
        assert ours["v"].chunks == ((2, 2, 1) * 4, (4,))
        xr.testing.assert_identical(ours.compute(), theirs.compute())


def test_variables_of_the_newer_types(tmp_path, nc):
    """CDF-5 and netCDF-4 classic hold unsigned and 64-bit integers too."""
    cdl = ("netcdf wide { dimensions: n = 2 ; variables: ubyte a(n) ; ushort b(n) ; uint c(n) ; int64 d(n) ; "
           "uint64 e(n) ; a:_FillValue = 255ub ; data: a = 1, _ ; b = 2, 65535 ; c = 3, 4000000000 ; "
           "d = -4, 9000000000000000000 ; e = 5, 18000000000000000000 ; }")
    path = ncgen(cdl, tmp_path / "wide.nc", kind="cdf5")
    with nc.NetCDFFile(str(path)) as f:
        try:
            type(f.variables["a"]).dtype.__get__(f.variables["a"])
        except OSError:
            pytest.skip("the module does not read the CDF-5 types")
    with xr.open_dataset(path, engine="vextrum") as ours, xr.open_dataset(path, engine="netcdf4") as theirs:
        assert_same_as_netcdf4(ours, theirs)


# ---------------------------------------------------------------- indexing

SHAPE = (7, 5, 6)
DATA = np.arange(np.prod(SHAPE), dtype="f8").reshape(SHAPE)


@pytest.fixture(scope="module")
def grid_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("grid") / "grid.nc"
    xr.Dataset({"v": (("t", "y", "x"), DATA)}).pipe(vx.to_netcdf, path, unlimited_dims=["t"])
    return path


def outer(array, key):
    """NumPy's answer to an outer key: each item on its own axis."""
    for axis in reversed(range(len(key))):
        k = key[axis]
        array = array[(slice(None),) * axis + (k if not isinstance(k, list) else np.asarray(k, dtype=int),)]
    return array


KEYS = [
    (slice(None), slice(None), slice(None)),
    (2, slice(1, 4), slice(None, None, 2)),
    (slice(None, None, -1), 0, slice(5, 0, -2)),
    ([6, 0, 3, 3], [1], slice(None)),
    ([-1, -7], slice(4, 1, -1), [5, 0, 2, 2, 4]),
    ([0, 2, 4, 6], 3, [1, 2, 3]),
    (slice(3, 3), [0], []),
    (-1, -2, -3),
]


@pytest.mark.parametrize("key", KEYS, ids=str)
def test_outer_keys_read_what_numpy_selects(nc, grid_file, key):
    with nc.NetCDFFile(str(grid_file)) as f:
        got = _read.read_outer(f.variables["v"], key, SHAPE, 8)
    expected = outer(DATA, key)
    assert type(got) is np.ndarray and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    # The same through xarray's own outer indexing of the lazy array.
    with xr.open_dataset(grid_file, engine="vextrum", cache=False) as ds:
        lazy = ds["v"].variable
        np.testing.assert_array_equal(lazy[tuple(np.asarray(k) if isinstance(k, list) else k for k in key)].values,
                                      expected)


OUT_OF_RANGE = [{"x": [3, 6]}, {"x": [6]}, {"x": [12, 14]}, {"x": [4, 6, 8]}, {"x": [2, 11, 5]}, {"x": 6},
                {"x": np.array([0, 2 ** 31 - 1])}, {"t": [0, 7], "x": 1}, {"y": slice(None), "t": [9]}]


@pytest.mark.parametrize("selection", OUT_OF_RANGE, ids=str)
def test_positions_outside_a_dimension_raise_index_error(grid_file, selection):
    # As with engine="netcdf4": never clipped into a shorter result.
    for engine in ("netcdf4", "vextrum"):
        with xr.open_dataset(grid_file, engine=engine, cache=False) as ds:
            with pytest.raises(IndexError):
                ds["v"].isel(selection).values
    with xr.open_dataset(grid_file, engine="vextrum", cache=False) as ds:
        # In range, the same selections read what netcdf4 reads.
        xr.testing.assert_identical(ds["v"].isel(x=[5, 0], t=[6]).load(), ds["v"].load().isel(x=[5, 0], t=[6]))


def test_steps_the_module_refuses_are_read_as_runs(nc, tmp_path):
    # Evenly spaced positions further apart than the library's largest step
    # do not become one strided read.
    n = 2 ** 31 + 10
    path = tmp_path / "long.nc"
    with netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_DATA") as ds:
        ds.set_fill_off()
        ds.createDimension("n", n)
        v = ds.createVariable("v", "i1", ("n",))
        v[0], v[2 ** 31 - 1], v[n - 1] = 1, 2, 3
    with nc.NetCDFFile(str(path)) as f:
        got = _read.read_outer(f.variables["v"], (np.array([0, 2 ** 31 - 1]),), (n,), 1)
        assert got.tolist() == [1, 2]
        assert _read.read_outer(f.variables["v"], (np.array([0, n - 1]),), (n,), 1).tolist() == [1, 3]


def test_far_apart_positions_are_read_run_by_run(nc, tmp_path):
    # The engine hands the array to the module, which reads runs of
    # neighbouring positions: the direct path counts the regions it reads.
    n = 200_000
    path = tmp_path / "long.nc"
    vx.to_netcdf(xr.Dataset({"v": ("n", np.arange(n, dtype="f8"))}), path)

    def regions(v, positions):
        before = nc._direct_path_info()["reads"]
        np.testing.assert_array_equal(_read.read_outer(v, (positions,), (n,), 8), positions)
        return nc._direct_path_info()["reads"] - before

    with nc.NetCDFFile(str(path)) as f:
        v = f.variables["v"]
        # Three runs (0..2, n/2, n-1) rather than 1.6 MB for five values.
        assert regions(v, [n - 1, 0, 1, 2, n // 2]) == 3
        assert regions(v, [9, 3, 5, 4]) == 1  # one covering read
        assert regions(v, [10, 30, 50]) == 1  # evenly spaced: a strided read


# ---------------------------------------------------------------- threads and processes

def test_threads_read_one_dataset_without_a_lock(tmp_path):
    """16 threads read one lazily opened dataset at once; the engine takes no
    lock of its own (the module's lock keeps library calls apart) and every
    value read is checked."""
    shape = (40, 30, 20)
    data = np.arange(np.prod(shape), dtype="f8").reshape(shape)
    path = tmp_path / "shared.nc"
    vx.to_netcdf(xr.Dataset({"a": (("t", "y", "x"), data), "b": (("t", "y", "x"), -data)}), path,
                 unlimited_dims=["t"])
    failures, barrier = [], threading.Barrier(16, timeout=THREAD_WAIT)
    with xr.open_dataset(path, engine="vextrum", cache=False) as ds:
        def reader(seed):
            rng = np.random.default_rng(seed)
            try:
                barrier.wait()
                for _ in range(60):
                    name = "ab"[rng.integers(2)]
                    t = rng.integers(0, shape[0], size=rng.integers(1, 6))
                    y = slice(int(rng.integers(0, 10)), int(rng.integers(10, 30)), int(rng.integers(1, 4)))
                    x = int(rng.integers(0, shape[2]))
                    got = ds[name].isel(t=t, y=y, x=x).values
                    expected = (1 if name == "a" else -1) * data[t][:, y, x]
                    if not np.array_equal(got, expected):
                        failures.append((seed, name, t.tolist(), y, x))
            except Exception as error:  # collected, the test fails on it
                failures.append((seed, repr(error)))

        threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(16)]
        for thread in threads:
            thread.start()
        join_all(threads)
    assert failures == []


def _mean_of_pickled(blob):
    obj = pickle.loads(blob)
    array = obj.variable._data if isinstance(obj, xr.DataArray) else obj["v"].variable._data
    while not isinstance(array, vx.VextrumArray):
        array = array.array
    manager = array.datastore._manager
    value = float(obj.mean() if isinstance(obj, xr.DataArray) else obj["v"].mean())
    return value, manager._mode


def test_datasets_and_lazy_arrays_pickle_into_other_processes(grid_file):
    with xr.open_dataset(grid_file, engine="vextrum") as ds:
        blobs = [pickle.dumps(ds), pickle.dumps(ds["v"].isel(t=[5, 1], x=slice(None, None, -2)))]
        assert not ds["v"].variable._in_memory
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(2, mp_context=context) as pool:
        results = list(pool.map(_mean_of_pickled, blobs))
    # Each process opened the file itself, read-only.
    assert results == [(DATA.mean(), "r"), (DATA[[5, 1]][:, :, ::-2].mean(), "r")]


def test_open_mfdataset_on_a_local_cluster_with_processes(tmp_path):
    distributed = pytest.importorskip("distributed")
    paths, expected = [], []
    for i in range(6):
        part = np.arange(4 * 3 * 5, dtype="f4").reshape(4, 3, 5) + 100 * i
        paths.append(tmp_path / f"part{i}.nc")
        vx.to_netcdf(xr.Dataset({"v": (("t", "y", "x"), part)}, {"t": np.arange(4) + 4 * i}), paths[-1],
                     format="NETCDF3_CLASSIC", unlimited_dims=["t"])
        expected.append(part)
    expected = np.concatenate(expected)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        with xr.open_mfdataset(paths, engine="vextrum", parallel=True, chunks={"t": 2}) as ds:
            assert ds["v"].data.npartitions == 12
            np.testing.assert_array_equal(ds["v"].values, expected)
            assert float(ds["v"].mean().compute()) == pytest.approx(expected.astype("f8").mean())


# ---------------------------------------------------------------- the engine itself

def test_engine_is_registered():
    engines = xr.backends.list_engines()
    assert isinstance(engines["vextrum"], vx.VextrumBackendEntrypoint)
    from importlib.metadata import entry_points
    (point,) = [p for p in entry_points(group="xarray.backends") if p.name == "vextrum"]
    assert point.value == "Vextrum_netcdf_xarray:VextrumBackendEntrypoint"


def test_guess_can_open_knows_the_classic_family(tmp_path):
    guess = vx.VextrumBackendEntrypoint().guess_can_open
    for kind, _ in FORMATS:
        path = ncgen("netcdf x { dimensions: n = 1 ; variables: int v(n) ; }", tmp_path / f"{kind}.nc", kind=kind)
        assert guess(path) == (kind not in ("nc7", "nc4")), kind
        assert guess(str(path)) == (kind not in ("nc7", "nc4")), kind
    (tmp_path / "text.nc").write_text("CDF but not netCDF")
    assert not guess(tmp_path / "text.nc")
    assert not guess(tmp_path / "missing.nc")
    # A file object is peeked at, and its position put back.
    stream = io.BytesIO(b"CDF\x01\x00\x00\x00\x00")
    stream.seek(3)
    assert guess(stream) and stream.tell() == 3
    assert not guess(io.BytesIO(b"\x89HDF\r\n\x1a\n"))
    assert guess(b"CDF\x02....") and not guess(b"PK\x03\x04")
    # netCDF-4 files open when the engine is named.
    for kind in ("nc7", "nc4"):
        with xr.open_dataset(tmp_path / f"{kind}.nc", engine="vextrum") as ds:
            assert ds["v"].dtype == np.int32


def test_variables_of_types_the_module_cannot_read_are_named_and_can_be_dropped(tmp_path):
    path = ncgen('netcdf strings { dimensions: n = 2 ; variables: string s(n) ; int i(n) ; i:units = "1" ; '
                 'data: s = "a", "b" ; i = 1, 2 ; }', tmp_path / "strings.nc", kind="nc4")
    with pytest.raises(OSError, match=r"variable 's' cannot be read: .*drop_variables=\['s'\]"):
        xr.open_dataset(path, engine="vextrum")
    for drop in ("s", ["s"]):
        with xr.open_dataset(path, engine="vextrum", drop_variables=drop) as ours, \
                xr.open_dataset(path, engine="netcdf4", drop_variables=drop) as theirs:
            assert_same_as_netcdf4(ours, theirs)
            # The store the dataset came from pickles with what it leaves out.
            np.testing.assert_array_equal(pickle.loads(pickle.dumps(ours))["i"].values, [1, 2])
