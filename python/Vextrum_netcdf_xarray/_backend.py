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
                               "decode_coords", "drop_variables", "use_cftime", "decode_timedelta")

    def guess_can_open(self, filename_or_obj):
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        return _magic(os.path.expanduser(os.fspath(filename_or_obj))) in MAGIC

    def open_dataset(self, filename_or_obj, *, mask_and_scale=True, decode_times=True,
                     concat_characters=True, decode_coords=True, drop_variables=None, use_cftime=None,
                     decode_timedelta=None):
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            raise TypeError(f"the vextrum engine opens files by name, not {type(filename_or_obj).__name__}")
        store = VextrumDataStore.open(filename_or_obj, mode="r")
        # Variables to drop are never built, so that one of a type the module
        # cannot read can be left out.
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
