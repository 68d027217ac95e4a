"""The xarray engine "vextrum"."""
from __future__ import annotations

import os

from xarray.backends import BackendEntrypoint, StoreBackendEntrypoint

from Vextrum_netcdf_xarray._store import VextrumDataStore

# The first four bytes of the classic formats: classic, 64-bit offset, CDF-5.
MAGIC = (b"CDF\x01", b"CDF\x02", b"CDF\x05")


def _magic(path):
    try:
        with open(path, "rb") as stream:
            return stream.read(4)
    except OSError:
        return b""


def _peek(fileobj):
    """The first bytes of a file object, its position put back."""
    try:
        position = fileobj.tell()
        try:
            fileobj.seek(0)
            return fileobj.read(4)
        finally:
            fileobj.seek(position)
    except Exception:  # an object that cannot seek or read is not ours
        return b""


def source_of(filename_or_obj, storage_options=None, **reader_options):
    """What the store opens for what xarray was given: a path (str or
    os.PathLike, also a URL meant for the netCDF C library), a URL that
    fsspec reads (with storage_options), contents (bytes, memoryview,
    bytearray and other buffers), an fsspec file, or a file object."""
    from Vextrum_netcdf_sources import FsspecReader, is_library_url, open_url
    from Vextrum_netcdf_xarray._store import BufferSource

    if isinstance(filename_or_obj, str) and "://" in filename_or_obj:
        scheme = filename_or_obj.split("://", 1)[0].lower()
        if is_library_url(filename_or_obj) or scheme == "file":
            return filename_or_obj if scheme != "file" else filename_or_obj[len("file://"):]
        return open_url(filename_or_obj, storage_options, **reader_options)
    if isinstance(filename_or_obj, (str, os.PathLike)):
        return filename_or_obj
    if isinstance(filename_or_obj, (bytes, bytearray, memoryview)):
        return BufferSource(filename_or_obj)
    if hasattr(filename_or_obj, "fs") and hasattr(filename_or_obj, "path"):
        return FsspecReader(filename_or_obj.fs, filename_or_obj.path, **reader_options)
    try:
        memoryview(filename_or_obj)
    except TypeError:
        return filename_or_obj
    return BufferSource(filename_or_obj)


class VextrumBackendEntrypoint(BackendEntrypoint):
    """Opens netCDF files with Vextrum_netcdf.

    Recognises the classic formats (classic, 64-bit offset, CDF-5) by their
    first bytes; netCDF-4 files whose variables have the classic types open
    too when the engine is named. Data are read lazily, without a lock, and
    CF decoding is xarray's.
    """

    description = "Open netCDF classic-family files with Vextrum_netcdf"
    url = "https://pypi.org/project/Vextrum_netcdf/"
    open_dataset_parameters = ("filename_or_obj", "mask_and_scale", "decode_times", "concat_characters",
                               "decode_coords", "drop_variables", "use_cftime", "decode_timedelta",
                               "storage_options", "block_size", "merge_gap", "request_size", "concurrency",
                               "multirange")

    def guess_can_open(self, filename_or_obj):
        if isinstance(filename_or_obj, str) and "://" in filename_or_obj:
            # Not fetched to be looked at: a remote file is ours by its name.
            return os.path.splitext(filename_or_obj.split("#")[0].split("?")[0])[1] in (".nc", ".nc3", ".cdf")
        if isinstance(filename_or_obj, (str, os.PathLike)):
            return _magic(os.path.expanduser(os.fspath(filename_or_obj))) in MAGIC
        if isinstance(filename_or_obj, (bytes, bytearray, memoryview)):
            return bytes(memoryview(filename_or_obj)[:4]) in MAGIC
        if hasattr(filename_or_obj, "read") and hasattr(filename_or_obj, "seek"):
            return _peek(filename_or_obj) in MAGIC
        return False

    def open_dataset(self, filename_or_obj, *, mask_and_scale=True, decode_times=True,
                     concat_characters=True, decode_coords=True, drop_variables=None, use_cftime=None,
                     decode_timedelta=None, storage_options=None, block_size=None, merge_gap=None,
                     request_size=None, concurrency=None, multirange=None):
        options = {k: v for k, v in dict(block_size=block_size, merge_gap=merge_gap, request_size=request_size,
                                         concurrency=concurrency, multirange=multirange).items() if v is not None}
        store = VextrumDataStore.open(source_of(filename_or_obj, storage_options, **options), mode="r")
        # Variables to drop need not be of a type the module reads; xarray
        # drops them after it has looked at their attributes.
        if drop_variables is not None:
            store.drop = {drop_variables} if isinstance(drop_variables, str) else set(drop_variables)
        try:
            return StoreBackendEntrypoint().open_dataset(
                store, mask_and_scale=mask_and_scale, decode_times=decode_times,
                concat_characters=concat_characters, decode_coords=decode_coords,
                drop_variables=drop_variables, use_cftime=use_cftime, decode_timedelta=decode_timedelta)
        except BaseException:
            store.close()
            raise
