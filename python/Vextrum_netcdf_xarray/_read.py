"""Outer-indexed reads of a variable through the module's subscripts.

The module takes an outer key as it is: integers, slices with any step and
integer arrays, each applied on its own dimension, read in a few regions of
the file. Positions are checked here first, so that one outside its
dimension raises IndexError as with engine="netcdf4" (the module would clip
a slice made of it, or raise OSError for an integer at the end).
"""
from __future__ import annotations

import numpy as np


def _reader(var):
    # Methods through the type: a netCDF attribute named "getValue" would hide
    # the method on the object.
    return type(var).getValue


def _out_of_range(position, axis, length):
    return IndexError(f"index {position} is out of bounds for axis {axis} with size {length}")


def _checked(key, length, number):
    """Dimension `number`'s part of an outer key, for the module: an integer
    counted from the end once, a slice as it is, an array of positions
    counted from the end once; each position inside the dimension."""
    if isinstance(key, (int, np.integer)):
        position = int(key)
        position = position + length if position < 0 else position
        if not 0 <= position < length:
            raise _out_of_range(int(key), number, length)
        return position
    if isinstance(key, slice):
        return key
    positions = np.asarray(key, dtype=np.intp).reshape(-1)
    positions = np.where(positions < 0, positions + length, positions)
    outside = (positions < 0) | (positions >= length)
    if outside.any():
        bad = positions[outside][0]
        raise _out_of_range(int(bad) - length if bad < 0 else int(bad), number, length)
    return positions


def read_outer(var, key, shape, itemsize):
    """var[key] for an outer key (one int, slice or integer array per
    dimension) on a variable whose shape is `shape`."""
    if not shape:
        return np.asarray(_reader(var)(var))
    subscript = tuple(_checked(k, n, i) for i, (k, n) in enumerate(zip(key, shape)))
    return np.asarray(var[subscript])
