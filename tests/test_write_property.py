"""Random hyperslab writes compared against a NumPy model of the writing rules.

Each example makes a variable of random shape (its first dimension sometimes
the record dimension), then makes a few random writes through the module. After
every write the whole variable is read back with netCDF4-python and compared
with the model.
"""
import os
import tempfile

import netCDF4
import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import Vextrum_netcdf as ncmod
from conftest import library_message, on_disk

NC_EINVALCOORDS = -40
INT32_MAX = 2**31 - 1
FILL = netCDF4.default_fillvals["i4"]

bound = st.one_of(st.none(), st.integers(-8, 8))
step = st.sampled_from([None, 1, 1, 2, 3])
item = st.one_of(st.integers(-8, 8), st.builds(slice, bound, bound, step))


@st.composite
def write_request(draw, rank):
    """A subscript (a bare item or a tuple) and how the data is shaped."""
    if draw(st.booleans()):
        subscript = draw(item)
    else:
        subscript = tuple(draw(st.lists(item, min_size=0, max_size=rank)))
    return {
        "subscript": subscript,
        "dropped": draw(st.integers(0, rank)),  # leading data dimensions left to repetition
        "misshape": draw(st.integers(0, 9)) == 0,
        "seed": draw(st.integers(0, 2**32 - 1)),
    }


@st.composite
def scenario(draw):
    rank = draw(st.integers(1, 3))
    lengths = draw(st.lists(st.integers(1, 5), min_size=rank, max_size=rank))
    unlimited = draw(st.booleans())
    writes = draw(st.lists(write_request(rank), min_size=1, max_size=5))
    return lengths, unlimited, writes


def selection(subscript, lengths, unlimited):
    """Per dimension (start, count, stride, single) after translation and the
    writer's normalisation, following the module's rules."""
    nd = len(lengths)
    records = [[0, length, 1, False] for length in lengths]  # start, stop, stride, single

    def from_end(bound, length):
        # A negative slice bound counts from the end once, as in Python.
        return max(bound + length, 0) if bound < 0 else bound

    def from_slice(s, length):
        st_ = 1 if s.step is None else s.step
        start = 0 if s.start is None else from_end(s.start, length)
        stop = length if s.stop is None else from_end(s.stop, length)
        return [start, stop, st_, False]

    if isinstance(subscript, int):
        records[0] = [subscript, subscript + 1, 1, True]
    elif isinstance(subscript, slice) and subscript.step is None:
        # The simple-slice path: bounds as the sequence protocol delivers
        # them, then bounded by the stored record count.
        length = lengths[0]
        i = 0 if subscript.start is None else from_end(subscript.start, length)
        j = INT32_MAX if subscript.stop is None else from_end(subscript.stop, length)
        j = max(j, i)
        if unlimited and j > length:
            j = length
        records[0] = [i, j, 1, False]
    elif isinstance(subscript, slice):
        records[0] = from_slice(subscript, lengths[0])
    else:
        for d, it in enumerate(subscript):
            records[d] = [it, it + 1, 1, True] if isinstance(it, int) else from_slice(it, lengths[d])

    result = []
    for d in range(nd):
        start, stop, stride, single = records[d]
        length = lengths[d]
        grows = d == 0 and unlimited

        def norm(p):
            if p < 0:
                p += length
            p = max(p, 0)
            return p if grows else min(p, length)

        start, stop = norm(start), norm(stop)
        count = 1 if single else (0 if stop <= start else (stop - start + stride - 1) // stride)
        result.append((start, count, stride, single))
    return result


def model_write(model, sel, data_shape, data, unlimited):
    """Applies one write to the model.

    Returns (model, expected exception or None)."""
    counts = [c for (_, c, _, single) in sel if not single]
    # The data covers the last len(data_shape) free dimensions; the others repeat.
    if list(data_shape) != counts[len(counts) - len(data_shape):]:
        return model, ValueError("shapes are not aligned")
    if any(c == 0 for c in counts):
        return model, None          # nothing selected: no library call at all
    for d, (start, count, stride, single) in enumerate(sel):
        if single and not (d == 0 and unlimited) and start >= model.shape[d]:
            return model, OSError(library_message(NC_EINVALCOORDS))
    positions = [np.arange(start, start + count * stride, stride) for (start, count, stride, _) in sel]
    if unlimited and positions[0][-1] + 1 > model.shape[0]:
        model = grow(model, positions[0][-1] + 1)
    block = np.broadcast_to(data, counts).reshape([len(p) for p in positions])
    model[np.ix_(*positions)] = block
    return model, None


def grow(model, records):
    grown = np.full((records,) + model.shape[1:], FILL, dtype=model.dtype)
    grown[: model.shape[0]] = model
    return grown


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(scenario())
def test_random_writes_match_the_model(case):
    lengths, unlimited, writes = case
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "p.nc")
        f = ncmod.NetCDFFile(path, "w")
        names = []
        for d, length in enumerate(lengths):
            names.append(f"d{d}")
            f.createDimension(names[-1], None if (d == 0 and unlimited) else length)
        v = f.createVariable("v", "i", tuple(names))
        shape = [0 if unlimited else lengths[0]] + lengths[1:]
        model = np.full(shape, FILL, dtype=np.int32)
        try:
            for w in writes:
                sel = selection(w["subscript"], list(model.shape), unlimited)
                counts = [c for (_, c, _, single) in sel if not single]
                data_shape = counts[min(w["dropped"], len(counts)):]
                rng = np.random.default_rng(w["seed"])
                if w["misshape"] and data_shape:
                    data_shape[-1] += 1
                data = rng.integers(-1000, 1000, size=data_shape, dtype=np.int32)
                model, error = model_write(model.copy(), sel, data_shape, data, unlimited)
                if error is not None:
                    try:
                        v[w["subscript"]] = data
                    except type(error) as exc:
                        assert str(exc) == str(error), (w, sel)
                    else:
                        raise AssertionError(f"no {type(error).__name__} for {w} {sel}")
                else:
                    v[w["subscript"]] = data
                f.sync()
                np.testing.assert_array_equal(on_disk(path, "v"), model, err_msg=f"{w} {sel}")
                if unlimited:
                    assert len(v) == model.shape[0]
        finally:
            f.close()
