"""Writing datasets: to_netcdf on xarray's writable-store interface."""
from __future__ import annotations

import os
from collections.abc import Hashable, Iterable, Mapping
from numbers import Number
from typing import TYPE_CHECKING, Any

import numpy as np
import xarray as xr
from xarray.backends.common import ArrayWriter

from Vextrum_netcdf_xarray._store import VextrumDataStore

if TYPE_CHECKING:
    from dask.delayed import Delayed

# The names DataArray.to_netcdf gives an array without a usable name.
DATAARRAY_NAME = "__xarray_dataarray_name__"
DATAARRAY_VARIABLE = "__xarray_dataarray_variable__"


def _as_dataset(obj):
    if isinstance(obj, xr.Dataset):
        return obj
    if not isinstance(obj, xr.DataArray):
        raise TypeError(f"to_netcdf writes a Dataset or a DataArray, not {type(obj).__name__}")
    if obj.name is None:
        return obj.to_dataset(name=DATAARRAY_VARIABLE)
    if obj.name in obj.coords or obj.name in obj.dims:
        dataset = obj.to_dataset(name=DATAARRAY_VARIABLE)
        dataset.attrs[DATAARRAY_NAME] = obj.name
        return dataset
    return obj.to_dataset()


def _check_names(dataset):
    for name in dataset.variables:
        if isinstance(name, str):
            if not name:
                raise ValueError(f"Invalid name {name!r} for DataArray or Dataset key: string must be "
                                 "length 1 or greater for serialization to netCDF files")
        elif name is not None:
            raise TypeError(f"Invalid name {name!r} for DataArray or Dataset key: must be either a "
                            "string or None for serialization to netCDF files")


_ATTRIBUTE_TYPES = (str, Number, np.ndarray, np.number, list, tuple, bytes)


def _check_attributes(dataset):
    def check(name, value):
        if not isinstance(name, str):
            raise TypeError(f"Invalid name for attr: {name!r} must be a string for serialization to "
                            "netCDF files")
        if not name:
            raise ValueError(f"Invalid name for attr {name!r}: string must be length 1 or greater for "
                             "serialization to netCDF files")
        if not isinstance(value, _ATTRIBUTE_TYPES) or isinstance(value, np.bool_):
            raise TypeError(f"Invalid value for attr {name!r}: {value!r}. For serialization to netCDF "
                            "files, its value must be of one of the following types: "
                            f"{', '.join(t.__name__ for t in _ATTRIBUTE_TYPES)}")

    for key, value in dataset.attrs.items():
        check(key, value)
    for variable in dataset.variables.values():
        for key, value in variable.attrs.items():
            check(key, value)


def _unlimited(dataset, unlimited_dims):
    origin = "unlimited_dims-kwarg"
    if unlimited_dims is None:
        unlimited_dims = dataset.encoding.get("unlimited_dims")
        origin = "dataset.encoding"
    if unlimited_dims is None:
        return None
    if isinstance(unlimited_dims, str) or not isinstance(unlimited_dims, Iterable):
        unlimited_dims = [unlimited_dims]
    unlimited_dims = set(unlimited_dims)
    undeclared = unlimited_dims - set(dataset.dims)
    if undeclared:
        message = (f"Unlimited dimension(s) {undeclared!r} declared in {origin!r}, but not part of "
                   f"current dataset dimensions. Consider removing {undeclared!r} from {origin!r}.")
        if origin == "unlimited_dims-kwarg":
            raise ValueError(message)
        import warnings
        warnings.warn(message, UserWarning, stacklevel=3)
    return unlimited_dims


def _scheduler():
    """The dask scheduler in use: "distributed", "multiprocessing", another
    name, or None without dask."""
    try:
        from dask.base import get_scheduler
    except ImportError:
        return None
    actual = get_scheduler()
    try:
        from distributed import Client
        if isinstance(getattr(actual, "__self__", None), Client):
            return "distributed"
    except ImportError:
        pass
    if getattr(actual, "__module__", "") == "dask.multiprocessing":
        return "multiprocessing"
    return "threaded"


def _close_after(writes, store):
    store.close()


def to_netcdf(dataset: xr.Dataset | xr.DataArray, path: str | os.PathLike[str] | Any = None, *,
              mode: str = "w", format: str = "NETCDF3_CLASSIC",
              unlimited_dims: Hashable | Iterable[Hashable] | None = None,
              encoding: Mapping[Hashable, Mapping[str, Any]] | None = None,
              compute: bool = True, append_dim: Hashable | None = None) -> Delayed | memoryview | None:
    """Writes an xarray Dataset (or DataArray) to a netCDF file with Vextrum_netcdf.

    Parameters
    ----------
    dataset : xarray.Dataset or xarray.DataArray
    path : str or os.PathLike, a binary file object, an fsspec file, or None
        Without a path the file's bytes are returned as a memoryview (as
        ``Dataset.to_netcdf()`` returns them); a writable binary file object
        (or an fsspec file opened "wb") receives the whole file. Either way
        the file is built whole first, in memory (NetCDFFile's ``memory=``),
        with mode "w" and compute=True only.
    mode : {"w", "a"}
        "w" creates the file, replacing one that exists; "a" adds to or
        overwrites variables of an existing file (and creates it when missing).
    format : str
        "NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET" (or "NETCDF3_64BIT"),
        "NETCDF3_64BIT_DATA" or "NETCDF4_CLASSIC", for a file that is created.
    unlimited_dims : str or sequence of str, optional
        Names of dimensions to make unlimited (netCDF-3 allows one); by
        default ``dataset.encoding["unlimited_dims"]``.
    encoding : dict, optional
        ``{variable name: {key: value}}``, as for ``Dataset.to_netcdf``.
    compute : bool
        False returns a ``dask.delayed`` object that writes the dask arrays,
        and closes the file, when computed.
    append_dim : str, optional
        With mode "a" and a path: the file's unlimited dimension, along which
        the dataset's records are written after those the file holds. The
        dataset must hold every variable of the file along it, with the same
        dimensions, the other dimensions' lengths and, once encoded with the
        file's own encoding (units, calendar, dtype, fill value), the same
        dtypes; otherwise ValueError, and nothing is written. Variables
        without that dimension are written as in mode "a". A file that does
        not exist yet is created with append_dim unlimited.

    Notes
    -----
    For NETCDF4_CLASSIC files the netCDF-4 encodings (zlib, complevel,
    shuffle, fletcher32, chunksizes, contiguous, compression,
    significant_digits, quantize_mode) are honoured as ``engine="netcdf4"``
    honours them; for the netCDF-3 formats they are ignored as it ignores
    them. An endian other than native is refused with NotImplementedError,
    as there.
    ``least_significant_digit`` rounds the values as netCDF4-python does.

    CF encoding is xarray's; what a netCDF-3 file cannot hold is refused as
    ``Dataset.to_netcdf(engine="netcdf4")`` refuses it for a NETCDF3 format.
    """
    dataset = _as_dataset(dataset)
    if mode not in ("w", "a"):
        raise ValueError(f"invalid mode {mode!r}: expected 'w' or 'a'")
    if append_dim is not None and mode != "a":
        raise ValueError(f"append_dim={append_dim!r} appends to a file: it needs mode='a', not mode={mode!r}")
    if append_dim is not None and append_dim not in dataset.dims:
        raise ValueError(f"append_dim={append_dim!r} is not a dimension of the data to append "
                         f"(they have {list(dataset.dims)})")
    in_memory = path is None or not isinstance(path, (str, os.PathLike))
    if in_memory:
        _check_target(path, mode=mode, compute=compute)
    encoding = {} if encoding is None else dict(encoding)
    _check_names(dataset)
    _check_attributes(dataset)
    unlimited_dims = _unlimited(dataset, unlimited_dims)
    appending = append_dim is not None and not in_memory and os.path.exists(path)
    if append_dim is not None and not appending:
        # The first write of a series: the dimension to grow is made unlimited.
        unlimited_dims = (unlimited_dims or set()) | {append_dim}
    # Under schedulers with processes, each write opens and closes the file.
    chunked = any(v.chunks is not None for v in dataset.variables.values())
    autoclose = not in_memory and chunked and _scheduler() in ("distributed", "multiprocessing")

    if in_memory:
        store = VextrumDataStore.in_memory(format)
    else:
        store = VextrumDataStore.open(os.fspath(path), mode=mode, format=format, autoclose=autoclose)
    writer = ArrayWriter()
    try:
        if appending:
            store.begin_append(append_dim)
        store.begin_definitions()
        try:
            # xarray's own path: CF encoding of the coordinates, the
            # encodings given (KeyError for a name not in the dataset), then
            # the store's store().
            dataset.dump_to_store(store, writer=writer, encoding=encoding, unlimited_dims=unlimited_dims)
        except BaseException:
            store.end_definitions(write=False)
            raise
        store.end_definitions()
        if autoclose:
            store.close()
        writes = writer.sync(compute=compute)
    finally:
        if compute:
            store.close()
        elif not autoclose:  # a closed file has nothing to flush: reopening it here would leave it open
            store.sync()
    if not compute:
        import dask
        return dask.delayed(_close_after)(writes, store)
    if in_memory:
        return _deliver(store.bytes_after_close(), path)
    return None


def _check_target(target, *, mode, compute):
    """What a file built in memory may go to: returned (target None), a
    binary file object or an fsspec file; mode "w" and compute=True only."""
    if mode != "w":
        raise ValueError(f"a file written to memory or a file object is created whole: mode 'w', not {mode!r}")
    if not compute:
        raise ValueError("a file written to memory or a file object is written at once: compute=False needs a path")
    if target is not None and not (hasattr(target, "write") or hasattr(target, "open")):
        raise TypeError(f"to_netcdf writes to a path, a binary file object or an fsspec file, not "
                        f"{type(target).__name__}")
    if isinstance(target, __import__("io").TextIOBase):
        raise TypeError("a netCDF file is binary: open the file object in binary mode ('wb')")


def _deliver(data, target):
    """The bytes of a file built in memory, returned or written out whole."""
    if target is None:
        return data
    if hasattr(target, "write"):
        target.write(data)
    else:  # an fsspec OpenFile
        with target as stream:
            stream.write(data)
    return None
