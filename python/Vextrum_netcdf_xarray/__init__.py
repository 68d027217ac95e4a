"""xarray engine and netCDF writer on Vextrum_netcdf.

Reading goes through the engine ``"vextrum"``, which the distribution
registers with xarray::

    ds = xarray.open_dataset("data.nc", engine="vextrum")
    ds = xarray.open_mfdataset(paths, engine="vextrum", parallel=True, chunks={})

Writing goes through :func:`to_netcdf`, since ``Dataset.to_netcdf`` accepts
xarray's built-in engines only::

    Vextrum_netcdf_xarray.to_netcdf(ds, "out.nc", format="NETCDF3_64BIT_OFFSET")

No xarray lock is taken around reads: the module's own lock keeps the netCDF
library calls of all threads apart. Datasets and their lazily loaded arrays
pickle, and reopen the file read-only in the process that unpickles them
(dask workers included).

Needs xarray (and dask for chunked data): ``pip install Vextrum_netcdf[xarray]``.
"""
try:
    import xarray as _xarray  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "Vextrum_netcdf_xarray needs xarray: pip install 'Vextrum_netcdf[xarray]'") from error

from Vextrum_netcdf_xarray._backend import VextrumBackendEntrypoint
from Vextrum_netcdf_xarray._store import FORMATS, VextrumArray, VextrumDataStore
from Vextrum_netcdf_xarray._writer import to_netcdf

__all__ = ["FORMATS", "VextrumArray", "VextrumBackendEntrypoint", "VextrumDataStore", "to_netcdf"]
