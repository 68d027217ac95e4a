"""Outer-indexed reads of a variable through the module's subscripts.

The module reads integers and slices with positive steps. An outer key may
also hold negative steps and integer arrays; those are served by reading a
covering selection and picking in memory, or, for an integer array whose
positions lie far apart, by one read per run of consecutive positions,
whichever the cost estimate below says is cheaper.
"""
from __future__ import annotations

import numpy as np

# Cost of one read call from Python, in bytes of data that could have been
# copied in the same time (about 6 us against 0.25 ns per byte): more runs
# than this pays for only when the covering selection is much larger.
CALL_COST_BYTES = 24 * 1024


def _reader(var):
    # Methods through the type: a netCDF attribute named "getValue" would hide
    # the method on the object.
    return type(var).getValue


class _Axis:
    """How one dimension of an outer key is read and then picked in memory."""

    __slots__ = ("read", "pick", "count", "runs", "unique")

    def __init__(self, read, pick=None, count=1, runs=None, unique=None):
        self.read = read      # int or slice (step > 0) given to the module
        self.pick = pick      # None, a slice or an index array, applied after reading
        self.count = count    # positions the module read gives on this axis
        self.runs = runs      # (start, stop) pairs of consecutive positions, for run reads
        self.unique = unique  # the sorted distinct positions behind `runs`


# The largest step the library takes between two positions it reads.
_MAX_STEP = 2 ** 31 - 2


def _out_of_range(position, axis, length):
    return IndexError(f"index {position} is out of bounds for axis {axis} with size {length}")


def _axis(key, length, number):
    """How dimension `number` (of `length` positions) is read for its part
    of an outer key. Positions are checked before they become slices, which
    the module would clip: one outside the dimension raises IndexError, as
    with engine="netcdf4"."""
    if isinstance(key, (int, np.integer)):
        position = int(key)
        position = position + length if position < 0 else position
        if not 0 <= position < length:
            raise _out_of_range(int(key), number, length)
        return _Axis(position, count=None)
    if isinstance(key, slice):
        start, stop, step = key.indices(length)
        count = len(range(start, stop, step))
        if count == 0:
            return _Axis(slice(0, 0, 1), count=0)
        if step > 0:
            return _Axis(slice(start, stop, step), count=count)
        lowest = start + (count - 1) * step
        return _Axis(slice(lowest, start + 1, -step), pick=slice(None, None, -1), count=count)
    positions = np.asarray(key, dtype=np.intp).reshape(-1)
    positions = np.where(positions < 0, positions + length, positions)
    if positions.size == 0:
        return _Axis(slice(0, 0, 1), count=0)
    lo, hi = int(positions.min()), int(positions.max())
    if lo < 0 or hi >= length:
        bad = positions[(positions < 0) | (positions >= length)][0]
        raise _out_of_range(int(bad) - length if bad < 0 else int(bad), number, length)
    if positions.size == 1:
        return _Axis(slice(lo, lo + 1, 1), count=1)
    steps = np.diff(positions)
    if 0 < steps[0] <= _MAX_STEP and (steps == steps[0]).all():
        # An evenly spaced increasing array is a strided slice.
        return _Axis(slice(lo, hi + 1, int(steps[0])), count=positions.size)
    unique = np.unique(positions)
    breaks = np.flatnonzero(np.diff(unique) > 1)
    starts = np.concatenate(([unique[0]], unique[breaks + 1]))
    stops = np.concatenate((unique[breaks], [unique[-1]])) + 1
    runs = list(zip(starts.tolist(), stops.tolist()))
    return _Axis(slice(lo, hi + 1, 1), pick=positions - lo, count=hi - lo + 1, runs=runs, unique=unique)


def _choose_run_axis(axes, itemsize):
    """The array axis, if any, that is cheaper to read run by run than by its
    covering slice: only one, the one that saves the most."""
    best, saving = None, 0.0
    for i, axis in enumerate(axes):
        if axis.runs is None or len(axis.runs) < 2:
            continue
        others = itemsize
        for j, other in enumerate(axes):
            if j != i and other.count is not None:
                others *= other.count
        covering = axis.count * others
        by_runs = axis.unique.size * others + len(axis.runs) * CALL_COST_BYTES
        if covering - by_runs > saving:
            best, saving = i, covering - by_runs
    return best


def _module_read(var, subscript):
    return np.asarray(var[tuple(subscript)])


def read_outer(var, key, shape, itemsize):
    """var[key] for an outer key (one int, slice or integer array per
    dimension) on a variable whose shape is `shape`."""
    if not shape:
        return np.asarray(_reader(var)(var))
    axes = [_axis(k, n, i) for i, (k, n) in enumerate(zip(key, shape))]
    run_axis = _choose_run_axis(axes, itemsize)
    subscript = [axis.read for axis in axes]
    if run_axis is None:
        result = _module_read(var, subscript)
    else:
        # Result axis of the run dimension: integers before it drop out.
        at = sum(1 for axis in axes[:run_axis] if axis.count is not None)
        pieces = []
        for start, stop in axes[run_axis].runs:
            subscript[run_axis] = slice(start, stop, 1)
            pieces.append(_module_read(var, subscript))
        result = np.concatenate(pieces, axis=at)
        positions = axes[run_axis].pick + axes[run_axis].read.start
        axes[run_axis].pick = np.searchsorted(axes[run_axis].unique, positions)
    at = 0
    for axis in axes:
        if axis.count is None:
            continue
        if axis.pick is not None:
            if isinstance(axis.pick, slice):
                result = result[(slice(None),) * at + (axis.pick,)]
            else:
                result = np.take(result, axis.pick, axis=at)
        at += 1
    return result
