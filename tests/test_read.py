"""Reading data through NetCDFVariable: subscripts, getValue and the reader's rules.

Data are written with netCDF4-python and read back with the module; every
subscript form that NumPy understands the same way is compared against NumPy
slicing of the written array, and the rules where the module differs from
NumPy (clamping, refused strides, library bound errors) have their own table.
"""
import subprocess

import netCDF4
import numpy as np
import pytest

from conftest import join_all, library_message, strerror

NC_EINVALCOORDS = -40
NC_EBADTYPE = -45
INT32_MAX = 2**31 - 1

# netCDF type -> (NumPy dtype the module returns, typecode)
CLASSIC_TYPES = {
    "i1": (np.int8, "1"),
    "S1": (np.dtype("S1"), "c"),
    "i2": (np.int16, "s"),
    "i4": (np.int32, "i"),
    "f4": (np.float32, "f"),
    "f8": (np.float64, "d"),
}

SHAPES = [(7,), (4, 5), (3, 4, 5)]


def bound_message():
    """The reader's text for a position at a dimension's length."""
    return strerror(NC_EINVALCOORDS).removeprefix("NetCDF: ")


def sample(dtype, shape):
    """Distinct, recognisable values of a classic type."""
    n = int(np.prod(shape))
    if dtype == "S1":
        letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", dtype="S1")
        return letters[np.arange(n) % len(letters)].reshape(shape)
    values = np.arange(n) - n // 2
    if dtype == "i1":
        values = values % 200 - 100
    if dtype.startswith("f"):
        values = values + 0.25
    return values.astype(dtype).reshape(shape)


def write_file(path, variables):
    """Writes {name: (dtype, data, record)} with netCDF4-python.

    A variable whose `record` flag is set has the unlimited dimension first,
    holding data.shape[0] records."""
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        ds.set_auto_maskandscale(False)
        ds.createDimension("rec", None)
        for name, (dtype, data, record) in variables.items():
            dims = []
            for k, n in enumerate(data.shape):
                if k == 0 and record:
                    dims.append("rec")
                    continue
                dim = f"{name}_{k}"
                ds.createDimension(dim, n)
                dims.append(dim)
            var = ds.createVariable(name, dtype, tuple(dims))
            var.set_auto_chartostring(False)
            if data.ndim == 0:
                var.assignValue(data)
            elif data.size:
                var[: data.shape[0]] = data
    return path


@pytest.fixture
def vector(tmp_path, nc):
    """A fixed one-dimensional int variable of length 10 holding 0..9."""
    data = np.arange(10, dtype="i4")
    path = write_file(tmp_path / "vector.nc", {"v": ("i4", data, False)})
    f = nc.NetCDFFile(str(path), "r")
    yield f.variables["v"], data
    f.close()


@pytest.fixture
def cube(tmp_path, nc):
    """A fixed int variable of shape (4, 5, 6)."""
    data = np.arange(120, dtype="i4").reshape(4, 5, 6)
    path = write_file(tmp_path / "cube.nc", {"v": ("i4", data, False)})
    f = nc.NetCDFFile(str(path), "r")
    yield f.variables["v"], data
    f.close()


def subscripts_like_numpy(shape):
    """Subscripts that the module reads exactly as NumPy slices them."""
    nd = len(shape)
    n0 = shape[0]
    forms = [
        0, n0 - 1, -1, -n0, np.int64(1), np.int32(-2),
        slice(None), slice(1, None), slice(None, 2), slice(1, -1), slice(-3, None),
        slice(0, n0 + 50), slice(n0, None), slice(None, None, 2), slice(1, None, 3),
        slice(0, 100, 4), slice(-2, None, 1), slice(np.int16(1), np.int64(3)),
        (), (Ellipsis,), (slice(None),), (0,), (-1,),
    ]
    if nd >= 2:
        forms += [
            (0, 0), (-1, 2), (slice(None), 1), (1, slice(None, None, 2)),
            (Ellipsis, 0), (0, Ellipsis), (Ellipsis, slice(1, 3)), (slice(None, 2), Ellipsis),
            (slice(None, None, 3), slice(1, None, 2)),
        ]
    if nd >= 3:
        forms += [
            (0, 1, 2), (-1, -1, -1), (0, Ellipsis, 1), (Ellipsis, 1, slice(None, None, 2)),
            (slice(1, 3), Ellipsis, slice(None, None, 2)), (1, slice(0, 4, 3), Ellipsis),
        ]
    return forms


@pytest.mark.parametrize("record", [False, True], ids=["fixed", "record"])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
@pytest.mark.parametrize("dtype", list(CLASSIC_TYPES))
def test_subscripts_match_numpy(tmp_path, nc, dtype, shape, record):
    data = sample(dtype, shape)
    path = write_file(tmp_path / "data.nc", {"v": (dtype, data, record)})
    f = nc.NetCDFFile(str(path), "r")
    try:
        v = f.variables["v"]
        expected_dtype, typecode = CLASSIC_TYPES[dtype]
        assert v.typecode() == typecode
        whole = v.getValue()
        assert whole.dtype == expected_dtype
        np.testing.assert_array_equal(whole, data)
        for subscript in subscripts_like_numpy(shape):
            got = v[subscript]
            want = data[subscript]
            if np.ndim(want) == 0:
                # A single element comes back as a NumPy scalar, not an array.
                assert isinstance(got, np.generic), subscript
                assert got.dtype == expected_dtype
                assert got == want, subscript
            else:
                assert isinstance(got, np.ndarray), subscript
                assert got.dtype == expected_dtype, subscript
                assert got.shape == want.shape, subscript
                np.testing.assert_array_equal(got, want, err_msg=repr(subscript))
    finally:
        f.close()


# Rules where a read differs from NumPy slicing, on values 0..9 of length 10.
# Each entry: subscript, expected values (or an exception type and message).
VECTOR_RULES = [
    pytest.param(-25, 0, id="index-below-minus-length-clamps-to-0"),
    pytest.param(-10, 0, id="index-minus-length"),
    pytest.param(slice(12, 20), np.array([], dtype="i4"), id="range-beyond-length-empty"),
    pytest.param(slice(3, 100), np.arange(3, 10), id="stop-clipped"),
    pytest.param(slice(0, 10, 3), np.array([0, 3, 6, 9]), id="stride-3"),
    pytest.param(slice(5, 5, 2), np.array([], dtype="i4"), id="empty-stride-2"),
    pytest.param(slice(5, 4, 3), np.array([], dtype="i4"), id="reversed-empty"),
    pytest.param(slice(12, 20, 1), np.array([], dtype="i4"), id="extended-range-beyond-length"),
    # A slice bound below -length selects as Python's does: from the start.
    pytest.param(slice(-15, None), np.arange(10), id="slice-bound-below-minus-length"),
    pytest.param(slice(-15, None, 1), np.arange(10), id="extended-bound-below-minus-length"),
    pytest.param(slice(None, -15), np.array([], dtype="i4"), id="slice-stop-below-minus-length"),
    pytest.param(slice(None, -15, 2), np.array([], dtype="i4"), id="extended-stop-below-minus-length"),
    pytest.param(slice(-10, -15), np.array([], dtype="i4"), id="both-bounds-negative"),
    pytest.param(slice(-25, None), np.arange(10), id="slice-bound-far-below-clamps"),
    pytest.param(True, 1, id="true-is-1"),
    pytest.param(False, 0, id="false-is-0"),
    pytest.param(np.int64(4), 4, id="numpy-int64"),
    pytest.param(np.uint8(7), 7, id="numpy-uint8"),
    pytest.param((np.int16(-1),), np.int32(9), id="numpy-int-in-tuple"),
    pytest.param(slice(np.int64(2), np.int8(5)), np.arange(2, 5), id="numpy-bounds"),
    pytest.param(slice(None, None, np.int64(4)), np.array([0, 4, 8]), id="numpy-step"),
    pytest.param(slice(True, 3), np.arange(1, 3), id="bool-bound"),
    pytest.param(-2**40, 0, id="huge-negative-index-saturates"),
    pytest.param(-2**70, 0, id="enormous-negative-index-saturates"),
    pytest.param(slice(0, 2**40), np.arange(10), id="huge-stop-saturates"),
    pytest.param(slice(-2**40, 3), np.arange(3), id="huge-negative-start-saturates"),
    pytest.param(slice(2**64, None), np.array([], dtype="i4"), id="huge-start-saturates"),
    pytest.param(slice(0, None, 2**40), np.array([0]), id="huge-step-saturates"),
    pytest.param(10, (OSError, "bound"), id="index-at-length"),
    pytest.param(2**40, (OSError, "bound"), id="huge-index-saturates-to-bound"),
    pytest.param((10,), (OSError, "bound"), id="index-at-length-in-tuple"),
    pytest.param(slice(None, None, 0), (IndexError, "illegal index"), id="stride-0"),
    # Negative steps select as Python's slices do, from the far end.
    pytest.param(slice(None, None, -1), np.arange(10)[::-1], id="stride-negative"),
    pytest.param(slice(8, 2, -2), np.array([8, 6, 4]), id="stride-negative-bounds"),
    pytest.param(slice(20, None, -3), np.array([9, 6, 3, 0]), id="stride-negative-start-beyond"),
    pytest.param(slice(-15, None, -1), np.array([], dtype="i4"), id="stride-negative-start-below"),
    pytest.param(slice(12, 20, 0), (IndexError, "illegal index"), id="stride-0-empty-range"),
    pytest.param(slice(0, 0, -2**40), np.array([], dtype="i4"), id="huge-negative-step"),
    pytest.param(slice(None, None, -2**70), np.array([9]), id="enormous-negative-step"),
    pytest.param(Ellipsis, np.arange(10), id="ellipsis-alone"),
    pytest.param(None, (TypeError, "illegal subscript type"), id="none"),
    pytest.param(1.0, (TypeError, "illegal subscript type"), id="float"),
    # Integer sequences and masks select their positions, in their order.
    pytest.param([1, 2], np.array([1, 2]), id="list"),
    pytest.param([7, -1, 7, 0], np.array([7, 9, 7, 0]), id="list-unsorted-repeated-negative"),
    pytest.param(np.array([1, 2]), np.array([1, 2]), id="numpy-array"),
    pytest.param(np.array([3], dtype="u8"), np.array([3]), id="numpy-unsigned-array"),
    pytest.param(range(8, 2, -3), np.array([8, 5]), id="range"),
    pytest.param([], np.array([], dtype="i4"), id="empty-list"),
    pytest.param(np.arange(10) % 3 == 0, np.array([0, 3, 6, 9]), id="mask"),
    pytest.param([10], (IndexError, "index 10 is out of bounds for dimension 0 of length 10"), id="list-at-length"),
    pytest.param([-11], (IndexError, "index -11 is out of bounds for dimension 0 of length 10"), id="list-below"),
    pytest.param([True] * 9, (IndexError, "boolean index of length 9 does not match dimension 0 of length 10"),
                 id="mask-too-short"),
    pytest.param(np.zeros((1, 2), dtype=int), (IndexError, "index arrays must have one dimension"), id="array-2d"),
    pytest.param([1.5], (TypeError, "illegal subscript type"), id="list-of-floats"),
    pytest.param(np.array([], dtype="f8"), (TypeError, "illegal subscript type"), id="empty-float-array"),
    pytest.param([slice(None)], (TypeError, "illegal subscript type"), id="list-of-slices"),
    pytest.param("1", (TypeError, "illegal subscript type"), id="str"),
    pytest.param((1.5,), (TypeError, "illegal subscript type"), id="float-in-tuple"),
    pytest.param((None,), (TypeError, "illegal subscript type"), id="none-in-tuple"),
    pytest.param(slice(1.0, 3), (TypeError, "illegal subscript type"), id="float-bound"),
    pytest.param(slice(0, 3, 1.0), (TypeError, "illegal subscript type"), id="float-step"),
    pytest.param((0, 0), (IndexError, "too many subscripts"), id="too-many"),
    # An Ellipsis takes a place of its own: a tuple holds at most one item
    # per dimension.
    pytest.param((Ellipsis, 0), (IndexError, "too many subscripts"), id="ellipsis-counts-as-dimension"),
]


@pytest.mark.parametrize("subscript, expected", VECTOR_RULES)
def test_vector_rules(vector, subscript, expected):
    v, data = vector
    if isinstance(expected, tuple):
        exc, message = expected
        if message == "bound":
            message = bound_message()
        with pytest.raises(exc) as info:
            v[subscript]
        assert str(info.value) == message
        return
    got = v[subscript]
    if np.ndim(expected) == 0:
        assert isinstance(got, np.int32)
        assert got == expected
    else:
        assert isinstance(got, np.ndarray) and got.dtype == np.int32
        assert got.shape == np.shape(expected)
        np.testing.assert_array_equal(got, expected)


# On a (4, 5, 6) variable; each expected value is a NumPy subscript of the data.
CUBE_RULES = [
    pytest.param((Ellipsis, 0), (Ellipsis, 0), id="ellipsis-index-last"),
    pytest.param((0, Ellipsis), (0,), id="index-first-ellipsis"),
    pytest.param((Ellipsis, slice(2, None)), (Ellipsis, slice(2, None)), id="slice-after-ellipsis"),
    # After the Ellipsis a slice is converted with the length of the dimension
    # it lands on (6), not that of its tuple position (4).
    pytest.param((Ellipsis, slice(-2, None)), (Ellipsis, slice(4, None)), id="negative-bound-uses-own-length"),
    pytest.param((Ellipsis, slice(None)), (Ellipsis,), id="omitted-stop-uses-own-length"),
    pytest.param((Ellipsis, slice(None, None, 5)), (Ellipsis, slice(0, 6, 5)), id="step-after-ellipsis"),
    pytest.param((1, Ellipsis, slice(-1, None)), (1, Ellipsis, slice(5, None)), id="index-ellipsis-slice"),
    pytest.param((Ellipsis, 2, 3), (slice(None), 2, 3), id="ellipsis-covers-one"),
    pytest.param((0, 0, 0), (0, 0, 0), id="all-single"),
    pytest.param((slice(None), -7), (slice(None), 0), id="tuple-index-clamped"),
    pytest.param((slice(1, 3), slice(-9, None)), (slice(1, 3), slice(-9, None)), id="tuple-bound-below-minus-length"),
    pytest.param((slice(None, -9, 1), 0), (slice(None, -9, 1), 0), id="tuple-stop-below-minus-length"),
    # Nothing is selected along dimension 1, so position 4 of dimension 0
    # (at its length) is never asked for.
    pytest.param((4, slice(7, 9)), (0, slice(0, 0)), id="empty-selection-skips-bad-index"),
    # A second Ellipsis applies the same rule from its own position.
    pytest.param((Ellipsis, Ellipsis), (Ellipsis,), id="two-ellipses"),
    pytest.param((Ellipsis, 0, Ellipsis), (slice(None), 0), id="index-between-ellipses"),
    pytest.param((0, 5, 0), (OSError, "bound"), id="middle-index-at-length"),
    pytest.param((0, 0, 0, 0), (IndexError, "too many subscripts"), id="four-subscripts"),
    pytest.param((0, Ellipsis, 0, 0), (IndexError, "too many subscripts"), id="ellipsis-counts"),
    pytest.param((0, slice(None, None, 0), 5), (IndexError, "illegal index"), id="stride-0-with-bad-index"),
    pytest.param((0, 2**31, slice(None, None, 0)), (IndexError, "illegal index"), id="illegal-before-bound"),
    pytest.param(([3, 0], slice(None, None, -2), [True, False] * 3), ([3, 0], slice(None, None, -2), slice(0, 6, 2)),
                 id="lists-reversal-mask"),
    pytest.param((Ellipsis, [5, 0]), (Ellipsis, [5, 0]), id="ellipsis-list"),
    pytest.param(([1], [2], [3]), (slice(1, 2), slice(2, 3), slice(3, 4)), id="one-element-lists-keep-dimensions"),
    pytest.param(([0, 3], 2, [1, 1, 4]), (slice(0, 4, 3), 2, [1, 1, 4]), id="lists-around-an-index"),
]


@pytest.mark.parametrize("subscript, expected", CUBE_RULES)
def test_cube_rules(cube, subscript, expected):
    v, data = cube
    if isinstance(expected[0], type):
        exc, message = expected
        if message == "bound":
            message = bound_message()
        with pytest.raises(exc) as info:
            v[subscript]
        assert str(info.value) == message
        return
    want = data[expected]
    got = v[subscript]
    if want.ndim == 0:
        assert isinstance(got, np.int32) and got == want
    else:
        assert got.shape == want.shape
        np.testing.assert_array_equal(got, want)


def test_all_single_indices_give_numpy_scalar(tmp_path, nc):
    data = np.arange(6, dtype="f8").reshape(2, 3)
    path = write_file(tmp_path / "m.nc", {"m": ("f8", data, False)})
    f = nc.NetCDFFile(str(path), "r")
    try:
        got = f.variables["m"][1, 2]
        assert isinstance(got, np.float64) and not isinstance(got, np.ndarray)
        assert got == 5.0
    finally:
        f.close()


@pytest.mark.parametrize("dtype", list(CLASSIC_TYPES))
def test_scalar_variable(tmp_path, nc, dtype):
    data = sample(dtype, (1,)).reshape(())
    path = write_file(tmp_path / "s.nc", {"s": (dtype, data, False)})
    f = nc.NetCDFFile(str(path), "r")
    try:
        v = f.variables["s"]
        value = v.getValue()
        assert isinstance(value, np.generic)
        assert value.dtype == CLASSIC_TYPES[dtype][0]
        assert value == data[()]
        for subscript in [0, (), Ellipsis, (Ellipsis,), slice(0, 1), slice(None, None, 2), -1, "x"]:
            with pytest.raises(TypeError) as info:
                v[subscript]
            assert str(info.value) == "Not a sequence"
    finally:
        f.close()


def test_get_value_takes_no_arguments(vector):
    v, _ = vector
    with pytest.raises(TypeError):
        v.getValue(0)


def test_index_at_record_length(tmp_path, nc):
    data = np.arange(12, dtype="i2").reshape(3, 4)
    path = write_file(tmp_path / "r.nc", {"r": ("i2", data, True)})
    f = nc.NetCDFFile(str(path), "r")
    try:
        v = f.variables["r"]
        np.testing.assert_array_equal(v[-1], data[2])
        with pytest.raises(OSError) as info:
            v[3]
        assert str(info.value) == bound_message()
        # A range past the record count is clipped like any other.
        np.testing.assert_array_equal(v[1:10], data[1:])
        assert v[3:].shape == (0, 4)
    finally:
        f.close()


def test_record_variable_without_records(tmp_path, nc):
    empty = np.zeros((0, 3), dtype="f4")
    path = write_file(tmp_path / "e.nc", {"e": ("f4", empty, True)})
    f = nc.NetCDFFile(str(path), "r")
    try:
        v = f.variables["e"]
        for got in (v.getValue(), v[:], v[...,], v[:, 1:], v[::2]):
            assert isinstance(got, np.ndarray) and got.dtype == np.float32
            assert got.shape[0] == 0
        assert v[:, 1].shape == (0,)
    finally:
        f.close()


def test_record_variable_reads_stored_length_until_shape_refresh(tmp_path, nc):
    a = np.arange(6, dtype="i4").reshape(3, 2)
    b = np.arange(3, dtype="f8")
    path = write_file(tmp_path / "grow.nc", {"a": ("i4", a, True), "b": ("f8", b, True)})
    f = nc.NetCDFFile(str(path), "a")
    try:
        va, vb = f.variables["a"], f.variables["b"]
        vb[5] = 7.5  # grows the record dimension to 6 through b
        assert len(va) == 3
        np.testing.assert_array_equal(va[:], a)
        np.testing.assert_array_equal(va.getValue(), a)
        assert va[1:].shape == (2, 2)
        assert va.shape == (6, 2)  # refreshes the cached lengths
        assert len(va) == 6
        assert va[:].shape == (6, 2)
        np.testing.assert_array_equal(va[:3], a)
        assert va[-1].shape == (2,)
        np.testing.assert_array_equal(vb[:], [0.0, 1.0, 2.0, vb[3], vb[4], 7.5])
    finally:
        f.close()
    with netCDF4.Dataset(path) as ds:
        assert ds.variables["a"].shape == (6, 2)


def header_on_disk(path):
    result = subprocess.run(["ncdump", "-h", str(path)], capture_output=True, text=True)
    return result.stdout


def test_read_in_define_mode_switches_to_data_mode(tmp_path, nc):
    path = tmp_path / "define.nc"
    f = nc.NetCDFFile(str(path), "w")
    try:
        f.createDimension("x", 4)
        v = f.createVariable("v", "d", ("x",))
        assert "double v(x)" not in header_on_disk(path)
        got = v[:]  # ends define mode: the header reaches the disk
        assert got.shape == (4,) and got.dtype == np.float64
        assert "double v(x)" in header_on_disk(path)
        # Defining goes on working after the read.
        f.createDimension("y", 2)
        w = f.createVariable("w", "i", ("y",))
        assert w[...,].shape == (2,)
        assert "int w(y)" in header_on_disk(path)
    finally:
        f.close()


def test_failed_read_in_define_mode_still_switches(tmp_path, nc):
    path = tmp_path / "define2.nc"
    f = nc.NetCDFFile(str(path), "w")
    try:
        f.createDimension("x", 4)
        v = f.createVariable("v", "s", ("x",))
        with pytest.raises(IndexError, match="^illegal index$"):
            v[::0]
        assert "short v(x)" in header_on_disk(path)
    finally:
        f.close()


def test_read_after_attribute_write_on_opened_file(tmp_path, nc):
    data = np.arange(5, dtype="i1")
    path = write_file(tmp_path / "attr.nc", {"v": ("i1", data, False)})
    f = nc.NetCDFFile(str(path), "a")
    try:
        v = f.variables["v"]
        v.units = "m"  # puts the file into define mode
        np.testing.assert_array_equal(v[:], data)
        assert ':units = "m"' in header_on_disk(path)
    finally:
        f.close()


@pytest.mark.parametrize("read", [
    lambda v: v[0], lambda v: v[:], lambda v: v[::2], lambda v: v[0,],
    lambda v: v.getValue(), lambda v: v[::0],
], ids=["index", "slice", "extended", "tuple", "getValue", "illegal-stride"])
def test_read_after_close(tmp_path, nc, read):
    path = write_file(tmp_path / "c.nc", {"v": ("i4", np.arange(3, dtype="i4"), False)})
    f = nc.NetCDFFile(str(path), "r")
    v = f.variables["v"]
    f.close()
    with pytest.raises(OSError) as info:
        read(v)
    assert str(info.value) == "netcdf: file has been closed"


def test_translation_errors_come_before_closed_check(tmp_path, nc):
    path = write_file(tmp_path / "c.nc", {"v": ("i4", np.arange(3, dtype="i4"), False)})
    f = nc.NetCDFFile(str(path), "r")
    v = f.variables["v"]
    f.close()
    with pytest.raises(TypeError, match="^illegal subscript type$"):
        v[1.5]
    with pytest.raises(IndexError, match="^too many subscripts$"):
        v[0, 0]


def test_character_variable_reads_bytes(tmp_path, nc):
    data = np.frombuffer(b"ab\x00\xffz", dtype="S1")
    path = write_file(tmp_path / "t.nc", {"t": ("S1", data, False)})
    f = nc.NetCDFFile(str(path), "r")
    try:
        v = f.variables["t"]
        got = v[:]
        assert got.dtype == np.dtype("S1")
        assert got.tobytes() == b"ab\x00\xffz"
        assert v[3] == b"\xff"
    finally:
        f.close()


def test_variable_without_element_type(tmp_path, nc):
    path = tmp_path / "strings.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        ds.createDimension("x", 3)
        ds.createVariable("big", str, ("x",))[:] = np.array(["a", "b", "c"], dtype=object)
        ds.createVariable("ok", "i4", ("x",))[:] = [4, 5, 6]
    f = nc.NetCDFFile(str(path), "r")
    try:
        big = f.variables["big"]
        # Refused before the records are looked at, so even an illegal
        # stride reports the type.
        for read in (lambda: big[:], lambda: big[0], lambda: big.getValue(), lambda: big[::0]):
            with pytest.raises(OSError) as info:
                read()
            assert str(info.value) == library_message(NC_EBADTYPE)
        np.testing.assert_array_equal(f.variables["ok"][:], [4, 5, 6])
    finally:
        f.close()


def test_concurrent_reads(tmp_path, nc):
    # Reads from several threads at once each get their own data.
    import threading
    data = np.arange(2000, dtype="f8").reshape(40, 50)
    path = write_file(tmp_path / "th.nc", {"v": ("f8", data, False)})
    f = nc.NetCDFFile(str(path), "r")
    v = f.variables["v"]
    errors = []

    def worker(k):
        try:
            for i in range(50):
                row = (i + k) % 40
                np.testing.assert_array_equal(v[row, ::3], data[row, ::3])
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    join_all(threads)
    f.close()
    assert errors == []
