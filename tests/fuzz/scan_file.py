"""Opens a netCDF file with Vextrum_netcdf and reads everything in it.

Shared by the bad-file corpus runner and the fuzz target, so both exercise
the same open-and-scan path: the header scan, every attribute, every
variable's metadata and its data (the whole variable when it is small, one
element otherwise).
"""
import math

# Exceptions a damaged file may raise; anything else is a fault in the module.
EXPECTED_ERRORS = (OSError, MemoryError, ValueError, IndexError, TypeError, OverflowError)

# Variables with more elements than this are read one element, not whole.
WHOLE_READ_LIMIT = 1 << 20


def scan(path, mode="r"):
    import Vextrum_netcdf as nc

    read_all(nc.NetCDFFile(path, mode))


def read_all(f):
    """Reads everything in an open file object, then closes it."""
    try:
        dict(f.dimensions)
        for value in list(f.__dict__.values()):
            repr(value)
        for name, var in list(f.variables.items()):
            shape = var.shape
            var.dimensions
            var.typecode()
            for value in list(var.__dict__.values()):
                repr(value)
            if shape:
                len(var)
            if math.prod(shape) <= WHOLE_READ_LIMIT:
                var.getValue()
                if shape:
                    var[:]
                    var[tuple(slice(None, None, 2) for _ in shape)]
            else:
                var[tuple(0 for _ in shape)]
    finally:
        f.close()
