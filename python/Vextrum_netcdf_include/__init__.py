"""Where the Vextrum_netcdf C header lives, for building extension modules.

Extension modules that use Vextrum_netcdf's C interface table include
``Vextrum_netcdf.h``. This package holds that header and tells its folder::

    import Vextrum_netcdf_include
    include_dirs = [Vextrum_netcdf_include.get_include()]

It is a package of its own, so that importing it neither imports nor changes
the Vextrum_netcdf extension module.
"""

import os

__all__ = ["get_include"]


def get_include() -> str:
    """The folder that holds Vextrum_netcdf.h, as an absolute path."""
    return os.path.dirname(os.path.abspath(__file__))
