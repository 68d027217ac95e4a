"""Random hyperslab reads compared against a NumPy model of the read rules.

The model restates the rules independently of the module: how a subscript
becomes one (start, stop, stride, single) record per dimension, how the reader
clamps the records against the stored lengths, which requests are refused,
and which element a position at a dimension's length asks the library for.
"""
import tempfile
from pathlib import Path

import netCDF4
import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from conftest import strerror

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
NC_EINVALCOORDS = -40


class Refused(Exception):
    """What the model expects the module to raise: (exception type, message)."""


def saturate(n):
    return max(INT32_MIN, min(INT32_MAX, int(n)))


def from_end(bound, length):
    """A negative slice bound counts from the end once, as in Python."""
    return max(bound + length, 0) if bound < 0 else bound


def slice_record(s, length):
    """A slice inside a tuple, or one with a step. A negative step selects
    what Python's slice selects (its positions, in the model)."""
    if s.step is not None and s.step < 0:
        return range(*s.indices(length))
    step = 1 if s.step is None else saturate(s.step)
    if s.start is None:
        start = length - 1 if step < 0 else 0
    else:
        start = from_end(saturate(s.start), length)
    if s.stop is None:
        stop = -1 if step < 0 else length
    else:
        stop = from_end(saturate(s.stop), length)
    return [start, stop, step, False]


def model_records(subscript, shape):
    nd = len(shape)
    records = [[0, n, 1, False] for n in shape]
    if subscript is Ellipsis:
        return records
    if isinstance(subscript, slice) and subscript.step is None:
        # A simple slice: bounds as the sequence protocol delivers them.
        lo = 0 if subscript.start is None else saturate(subscript.start)
        hi = INT32_MAX if subscript.stop is None else saturate(subscript.stop)
        records[0][:2] = [from_end(lo, shape[0]), from_end(hi, shape[0])]
    elif isinstance(subscript, slice):
        records[0] = slice_record(subscript, shape[0])
    elif isinstance(subscript, tuple):
        n = len(subscript)
        if n > nd:
            raise Refused(IndexError, "too many subscripts")
        d = 0
        for i, item in enumerate(subscript):
            if item is Ellipsis:
                d = i + (nd - n) + 1
            elif isinstance(item, slice):
                records[d] = slice_record(item, shape[d])
                d += 1
            else:
                records[d] = [saturate(item), 0, 1, True]
                d += 1
    else:
        records[0] = [saturate(subscript), 0, 1, True]
    return records


def clamp(v, length):
    if v < 0:
        v += length
    return min(max(v, 0), length)


def model_read(data, subscript):
    """The expected result, or raises Refused."""
    records = model_records(subscript, data.shape)
    if any(not isinstance(r, range) and r[2] < 1 for r in records):
        raise Refused(IndexError, "illegal index")
    key, counts, at_length = [], [], False
    for record, length in zip(records, data.shape):
        if isinstance(record, range):  # the positions of a negative step
            key.append(slice(record.start, record.stop if record.stop >= 0 else None, record.step))
            counts.append(len(record))
            continue
        start, stop, stride, single = record
        start = clamp(start, length)
        if single:
            at_length |= start == length
            key.append(min(start, length - 1) if length else 0)
            counts.append(1)
        else:
            stop = clamp(stop, length)
            key.append(slice(start, stop, stride))
            counts.append(len(range(start, stop, stride)))
    if 0 in counts:
        # Nothing selected: no element is asked for, whatever the positions.
        shape = tuple(c for c, k in zip(counts, key) if isinstance(k, slice))
        return np.zeros(shape, dtype=data.dtype)
    if at_length:
        raise Refused(OSError, strerror(NC_EINVALCOORDS).removeprefix("NetCDF: "))
    return data[tuple(key)]


def integers(length):
    """Indices around and beyond the dimension, plus saturating extremes."""
    near = st.integers(-2 * length - 2, 2 * length + 2)
    far = st.sampled_from([INT32_MAX, INT32_MIN, 2**40, -2**40])
    plain = st.one_of(near, near, near, far)
    return st.one_of(plain, plain.map(np.int64), st.booleans())


def slices(length):
    bound = st.one_of(st.none(), integers(length))
    step = st.one_of(st.none(), st.integers(-2, 4), st.integers(-2, 4).map(np.int32))
    return st.builds(slice, bound, bound, step)


@st.composite
def cases(draw):
    nd = draw(st.integers(1, 3))
    shape = tuple(draw(st.integers(1, 5)) for _ in range(nd))
    record = draw(st.booleans())
    n = draw(st.integers(0, nd))
    # Items are drawn against the largest length so that they can land on any
    # dimension; an Ellipsis moves later items onto the last dimensions.
    big = max(shape)
    item = st.one_of(integers(big), slices(big), st.just(Ellipsis))
    if draw(st.booleans()):
        subscript = draw(st.one_of(integers(shape[0]), slices(shape[0]), st.just(Ellipsis)))
    else:
        subscript = tuple(draw(item) for _ in range(n + draw(st.integers(0, 1))))
    return shape, record, subscript


def write_cube(path, shape, record):
    data = (np.arange(int(np.prod(shape)), dtype="i2") * 3 - 7).reshape(shape)
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        dims = []
        for k, n in enumerate(shape):
            name = f"d{k}"
            ds.createDimension(name, None if (k == 0 and record) else n)
            dims.append(name)
        ds.createVariable("v", "i2", tuple(dims))[: shape[0]] = data
    return data


@pytest.fixture(scope="module")
def workdir():
    with tempfile.TemporaryDirectory() as d:
        yield Path(d)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=cases())
# Nothing selected at the record count: empty, not refused.
@example(case=((1, 1), True, (1, slice(None, 0))))
def test_random_hyperslabs_follow_the_model(nc, workdir, case):
    shape, record, subscript = case
    path = workdir / "cube.nc"
    data = write_cube(path, shape, record)
    f = nc.NetCDFFile(str(path), "r")
    try:
        v = f.variables["v"]
        try:
            expected = model_read(data, subscript)
        except Refused as refusal:
            exc, message = refusal.args
            with pytest.raises(exc) as info:
                v[subscript]
            assert str(info.value) == message
            return
        got = v[subscript]
        if expected.ndim == 0:
            assert isinstance(got, np.int16)
        else:
            assert isinstance(got, np.ndarray) and got.dtype == np.int16
        assert np.shape(got) == expected.shape
        np.testing.assert_array_equal(got, expected)
    finally:
        f.close()
