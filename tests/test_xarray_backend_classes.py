"""xarray's own generic backend tests, run against the engine "vextrum" and
Vextrum_netcdf_xarray.to_netcdf.

The classes are those xarray runs for engine="netcdf4" with the netCDF-3
formats (NetCDF3Only and CFEncodedBase, in xarray.tests.test_backends or,
from xarray 2026.12 on, xarray.tests.backends.base), here for the classic and the
netCDF-4 classic formats, as xarray does; the engine-parametrized tests of
xarray.tests.test_distributed run on a distributed cluster for the same
two formats. Tests skip for the reasons they skip for engine="netcdf4".
"""
import contextlib

import pytest

xr = pytest.importorskip("xarray")

import Vextrum_netcdf_xarray as vx  # noqa: E402
from xarray import Dataset  # noqa: E402

# The generic classes moved from test_backends to backends.base in xarray 2026.12.
try:
    from xarray.tests.backends.base import CFEncodedBase, NetCDF3Only, create_tmp_file
except ImportError:
    try:
        from xarray.tests.test_backends import CFEncodedBase, NetCDF3Only, create_tmp_file
    except ImportError:
        pytest.skip("this xarray ships without its backend tests", allow_module_level=True)


# Fixtures of xarray's own conftest that the classes use.
@pytest.fixture(params=[pytest.param(False, id="numpy"), pytest.param(True, id="dask")])
def use_dask(request):
    if request.param:
        pytest.importorskip("dask")
    return request.param


@pytest.fixture(params=["s", "ms", "us", "ns"])
def time_unit(request):
    return request.param


class VextrumBase(NetCDF3Only, CFEncodedBase):
    engine = "vextrum"
    file_format = "NETCDF3_CLASSIC"

    @contextlib.contextmanager
    def create_store(self):
        with create_tmp_file() as path:
            with vx.VextrumDataStore.open(path, mode="w", format=self.file_format) as store:
                yield store

    def save(self, dataset, path, **kwargs):
        return vx.to_netcdf(dataset, path, format=self.file_format, **kwargs)

    # As xarray's netCDF-3 class for engine="netcdf4" has it.
    def test_encoding_kwarg_vlen_string(self):
        original = Dataset({"x": ["foo", "bar", "baz"]})
        kwargs = dict(encoding={"x": {"dtype": str}})
        with pytest.raises(ValueError, match=r"encoding dtype=str for vlen"):
            with self.roundtrip(original, save_kwargs=kwargs):
                pass


class TestVextrumClassic(VextrumBase):
    file_format = "NETCDF3_CLASSIC"


class TestVextrumNetCDF4Classic(VextrumBase):
    file_format = "NETCDF4_CLASSIC"


# ---------------------------------------------------------------- distributed

distributed_tests = None
with contextlib.suppress(ImportError):
    from distributed.utils_test import cleanup, loop, loop_in_thread  # noqa: F401
    from xarray.tests import test_distributed as distributed_tests

requires_distributed = pytest.mark.skipif(distributed_tests is None, reason="needs dask.distributed")

DISTRIBUTED_FORMATS = ["NETCDF3_CLASSIC", "NETCDF4_CLASSIC"]


@pytest.fixture
def tmp_netcdf_filename(tmp_path):
    return str(tmp_path / "testfile.nc")


def run_distributed_test(name, monkeypatch, **arguments):
    """Runs one of xarray's distributed tests with the given arguments; those
    its version does not take are left out (a test without `compute` runs
    for compute=True only)."""
    import inspect
    test = getattr(distributed_tests, name)
    parameters = inspect.signature(test).parameters
    if arguments.get("compute") is False and "compute" not in parameters:
        pytest.skip(f"xarray {xr.__version__} has no compute=False variant of {name}")
    # Older versions skip engines that are not in their list.
    if hasattr(distributed_tests, "ENGINES"):
        monkeypatch.setattr(distributed_tests, "ENGINES", [*distributed_tests.ENGINES, "vextrum"])
    test(**{k: v for k, v in arguments.items() if k in parameters})


@pytest.fixture
def to_netcdf_through_vextrum(monkeypatch):
    """Dataset.to_netcdf(engine="vextrum") writes with Vextrum_netcdf_xarray,
    so that tests written for xarray's engines run unchanged."""
    original = xr.Dataset.to_netcdf

    def to_netcdf(self, path=None, mode="w", format=None, group=None, engine=None, encoding=None,
                  unlimited_dims=None, compute=True, **kwargs):
        if engine != "vextrum":
            return original(self, path, mode=mode, format=format, group=group, engine=engine,
                            encoding=encoding, unlimited_dims=unlimited_dims, compute=compute, **kwargs)
        assert group is None and not kwargs
        return vx.to_netcdf(self, path, mode=mode, format=format or "NETCDF3_CLASSIC", encoding=encoding,
                            unlimited_dims=unlimited_dims, compute=compute)

    monkeypatch.setattr(xr.Dataset, "to_netcdf", to_netcdf)


@requires_distributed
@pytest.mark.parametrize("nc_format", DISTRIBUTED_FORMATS)
@pytest.mark.parametrize("compute", [True, False])
def test_dask_distributed_netcdf_roundtrip(loop, tmp_netcdf_filename, to_netcdf_through_vextrum,  # noqa: F811
                                           monkeypatch, nc_format, compute):
    run_distributed_test("test_dask_distributed_netcdf_roundtrip", monkeypatch, loop=loop,
                         tmp_netcdf_filename=tmp_netcdf_filename, engine="vextrum", nc_format=nc_format,
                         compute=compute)


@requires_distributed
@pytest.mark.parametrize("nc_format", DISTRIBUTED_FORMATS)
def test_dask_distributed_read_netcdf_integration_test(loop, tmp_netcdf_filename,  # noqa: F811
                                                       to_netcdf_through_vextrum, monkeypatch, nc_format):
    run_distributed_test("test_dask_distributed_read_netcdf_integration_test", monkeypatch, loop=loop,
                         tmp_netcdf_filename=tmp_netcdf_filename, engine="vextrum", nc_format=nc_format)
