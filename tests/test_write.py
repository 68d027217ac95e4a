"""Writing data through NetCDFVariable: hyperslabs, repetition over leading
dimensions, growth of the record dimension, assignValue, and refusals.

Everything written is read back with netCDF4-python, never with the module.
"""
import netCDF4
import numpy as np
import pytest

from conftest import library_message, on_disk

NC_EINVALCOORDS = -40

FILL = {k: netCDF4.default_fillvals[v] for k, v in
        {"1": "i1", "s": "i2", "i": "i4", "f": "f4", "d": "f8"}.items()}


@pytest.fixture
def make(nc, tmp_path):
    """make(dims, variables) -> (file, path): a new file in define mode.

    dims maps names to lengths (None for the record dimension); variables maps
    names to (typecode, dimension names)."""
    counter = iter(range(1000))

    def _make(dims, variables):
        path = tmp_path / f"w{next(counter)}.nc"
        f = nc.NetCDFFile(str(path), "w")
        for name, size in dims.items():
            f.createDimension(name, size)
        for name, (typecode, vdims) in variables.items():
            f.createVariable(name, typecode, vdims)
        return f, path

    return _make


@pytest.fixture
def grid(make):
    """A (4, 3) int variable."""
    f, path = make({"y": 4, "x": 3}, {"v": ("i", ("y", "x"))})
    return f, f.variables["v"], path


@pytest.fixture
def line(make):
    """A one-dimensional int variable of length 10."""
    f, path = make({"x": 10}, {"v": ("i", ("x",))})
    return f, f.variables["v"], path


@pytest.fixture
def records(make):
    """Record variables with 10 records: one-dimensional and (t, 3)."""
    f, path = make({"t": None, "x": 3}, {"r": ("i", ("t",)), "m": ("i", ("t", "x"))})
    f.variables["r"][0:10:1] = np.arange(10)
    f.variables["m"][0:10:1] = np.arange(30).reshape(10, 3)
    return f, path


def filled(shape, typecode="i"):
    return np.full(shape, FILL[typecode])


# --- hyperslabs and repetition ---------------------------------------------

def test_range_and_full_range_of_one_dimension(line):
    f, v, path = line
    v[:] = 0
    v[2:5] = [1, 2, 3]
    f.close()
    assert on_disk(path, "v").tolist() == [0, 0, 1, 2, 3, 0, 0, 0, 0, 0]


@pytest.mark.parametrize("subscript, rows", [
    (slice(0, 2), [0, 1]),
    ((slice(0, 2), slice(None)), [0, 1]),
    (slice(0, 4, 2), [0, 2]),
    (slice(1, None, 2), [1, 3]),
    ((Ellipsis, slice(None)), [0, 1, 2, 3]),
])
def test_row_repeated_over_leading_dimension(grid, subscript, rows):
    f, v, path = grid
    v[subscript] = [1, 2, 3]
    f.close()
    expected = filled((4, 3))
    expected[rows] = [1, 2, 3]
    np.testing.assert_array_equal(on_disk(path, "v"), expected)


def test_repetition_over_two_leading_dimensions_and_past_a_single_index(make):
    f, path = make({"a": 2, "b": 3, "c": 4}, {"v": ("d", ("a", "b", "c")), "w": ("d", ("a", "b", "c"))})
    f.variables["v"][:, :, :] = np.arange(4.0)
    # The single index on b sits between the repeated a and the array's c.
    f.variables["w"][:, 1, 1:3] = [7.5, 8.5]
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), np.broadcast_to(np.arange(4.0), (2, 3, 4)))
    expected = filled((2, 3, 4), "d")
    expected[:, 1, 1:3] = [7.5, 8.5]
    np.testing.assert_array_equal(on_disk(path, "w"), expected)


def test_strided_repetition_over_two_leading_dimensions(make):
    f, path = make({"a": 4, "b": 4, "c": 3}, {"v": ("i", ("a", "b", "c"))})
    f.variables["v"][::2, 1::2] = [1, 2, 3]
    f.close()
    expected = filled((4, 4, 3))
    expected[::2, 1::2] = [1, 2, 3]
    np.testing.assert_array_equal(on_disk(path, "v"), expected)


def test_scalar_value_fills_the_whole_selection(grid):
    f, v, path = grid
    v.assignValue(6)
    v[1:3, 1] = 9
    f.close()
    expected = np.full((4, 3), 6)
    expected[1:3, 1] = 9
    np.testing.assert_array_equal(on_disk(path, "v"), expected)


def test_column_through_ellipsis(grid):
    f, v, path = grid
    v[..., 1] = [1, 2, 3, 4]
    f.close()
    expected = filled((4, 3))
    expected[:, 1] = [1, 2, 3, 4]
    np.testing.assert_array_equal(on_disk(path, "v"), expected)


def test_single_indices_everywhere_write_one_element(grid):
    f, v, path = grid
    v[1, 2] = 5
    v[-1, -3] = 4
    f.close()
    expected = filled((4, 3))
    expected[1, 2] = 5
    expected[3, 0] = 4
    np.testing.assert_array_equal(on_disk(path, "v"), expected)


@pytest.mark.parametrize("subscript, value", [
    (slice(0, 2), [[1, 2, 3]]),          # a length-1 dimension does not stretch
    (slice(0, 2), [1, 2]),
    ((0, slice(0, 2)), [1, 2, 3]),
    (slice(None), np.zeros((3, 4))),
    ((slice(None), 0), [1, 2, 3]),
])
def test_shapes_not_aligned_write_nothing(grid, subscript, value):
    f, v, path = grid
    with pytest.raises(ValueError, match="^shapes are not aligned$"):
        v[subscript] = value
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), filled((4, 3)))


def test_value_of_higher_rank_than_the_selection_is_refused(grid):
    f, v, path = grid
    with pytest.raises(ValueError):
        v[0] = [[1, 2, 3]]
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), filled((4, 3)))


# --- positions: negative, beyond the end, empty ranges, strides -------------

def test_index_past_fixed_length_is_refused_by_the_library(line):
    f, v, path = line
    with pytest.raises(OSError) as info:
        v[10] = 1
    assert str(info.value) == library_message(NC_EINVALCOORDS)
    v[-25] = 7      # counted from the end, then floored at 0
    v[5:100:1] = [1, 2, 3, 4, 5]   # stop clipped to the length
    v[-1] = 8
    f.close()
    assert on_disk(path, "v").tolist() == [7, *[FILL["i"]] * 4, 1, 2, 3, 4, 8]


@pytest.mark.parametrize("subscript", [
    slice(5, 5, 2),
    slice(4, 4),
    slice(7, 3),
    slice(20, 30, 1),
])
def test_empty_leading_range_writes_nothing(grid, subscript):
    f, v, path = grid
    v[subscript] = [1, 2, 3]
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), filled((4, 3)))


def test_empty_range_matches_only_an_empty_value(line):
    f, v, path = line
    v[3:3] = []
    v[5:5:2] = np.zeros(0)
    with pytest.raises(ValueError, match="^shapes are not aligned$"):
        v[3:3] = [1]
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), filled(10))


@pytest.mark.parametrize("subscript", [
    slice(None, None, 0),
    (slice(None), slice(0, 3, 0)),
    ([0, 1], slice(0, 3, 0)),
    (slice(None, None, -1), slice(None, None, 0)),
])
def test_stride_zero_is_an_illegal_index(grid, subscript):
    f, v, path = grid
    with pytest.raises(IndexError, match="^illegal index$"):
        v[subscript] = 1
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), filled((4, 3)))


# --- the record dimension -------------------------------------------------

def test_integer_index_past_the_end_adds_a_record(records):
    f, path = records
    r = f.variables["r"]
    assert len(r) == 10
    r[10] = 100
    assert len(r) == 11
    f.close()
    assert on_disk(path, "r").tolist() == list(range(10)) + [100]


@pytest.mark.parametrize("subscript", [slice(10, 13, 1), (slice(10, 13, 1), slice(None))])
def test_extended_slice_or_tuple_past_the_end_adds_records(records, subscript):
    f, path = records
    m = f.variables["m"]
    rows = np.arange(9).reshape(3, 3) + 100
    m[subscript] = rows
    assert len(m) == 13
    assert m.shape == (13, 3)
    f.close()
    np.testing.assert_array_equal(on_disk(path, "m"), np.vstack([np.arange(30).reshape(10, 3), rows]))


def test_simple_slice_never_adds_records(records):
    f, path = records
    m, r = f.variables["m"], f.variables["r"]
    m[10:12] = [1, 2, 3]        # bounded to 10:10: nothing to repeat over
    m[8:] = [-1, -2, -3]        # upper bound omitted: records 8 and 9
    r[-5:] = [5, 6, 7, 8, 9]    # lower bound -5: record 5 on
    with pytest.raises(ValueError, match="^shapes are not aligned$"):
        r[10:12] = [1, 2]
    assert len(m) == 10 and len(r) == 10
    f.close()
    expected = np.arange(30).reshape(10, 3)
    expected[8:] = [-1, -2, -3]
    np.testing.assert_array_equal(on_disk(path, "m"), expected)
    assert on_disk(path, "r").tolist() == list(range(10))


def test_strided_growth_leaves_fill_between(records):
    f, path = records
    r = f.variables["r"]
    r[11:16:2] = [1, 2, 3]
    assert len(r) == 16
    f.close()
    assert on_disk(path, "r").tolist() == list(range(10)) + [FILL["i"], 1, FILL["i"], 2, FILL["i"], 3]


def test_growth_refreshes_only_the_written_variable(records):
    f, path = records
    r, m = f.variables["r"], f.variables["m"]
    r[12] = 1
    assert len(r) == 13
    assert len(m) == 10          # its stored length waits for its own refresh
    assert m.shape == (13, 3)
    assert len(m) == 13
    f.close()


# --- modes, rank 0, refusals ------------------------------------------------

def test_write_in_define_mode_then_define_more(make):
    f, path = make({"x": 3}, {"v": ("s", ("x",))})
    f.variables["v"][:] = [1, 2, 3]      # the file is still in define mode here
    f.createDimension("y", 2)            # and can go back to it afterwards
    f.createVariable("w", "s", ("y",))
    f.variables["w"][:] = [4, 5]
    f.close()
    assert on_disk(path, "v").tolist() == [1, 2, 3]
    assert on_disk(path, "w").tolist() == [4, 5]


def test_assign_value_on_rank_zero(make):
    f, path = make({}, {"s": ("d", ()), "i": ("i", ())})
    s = f.variables["s"]
    assert s.assignValue(7) is None
    f.variables["i"].assignValue(np.array([[3]]).reshape(()))
    f.close()
    assert on_disk(path, "s") == 7.0
    assert on_disk(path, "i") == 3


def test_rank_zero_refusals(make):
    f, path = make({}, {"s": ("i", ())})
    s = f.variables["s"]
    with pytest.raises(ValueError):
        s.assignValue([])
    with pytest.raises(ValueError):
        s.assignValue([1, 2])           # rank above what the variable takes
    for subscript in (0, slice(0, 1), (), slice(None, None, 2)):
        with pytest.raises(TypeError, match="^Not a sequence$"):
            s[subscript] = 1
    with pytest.raises(TypeError):
        s.assignValue()
    f.close()
    assert on_disk(path, "s") == FILL["i"]


def test_assign_value_writes_the_whole_variable(grid):
    f, v, path = grid
    assert v.assignValue(np.arange(12).reshape(4, 3)) is None
    f.close()
    np.testing.assert_array_equal(on_disk(path, "v"), np.arange(12).reshape(4, 3))


@pytest.fixture
def read_only(nc, make):
    f, path = make({"x": 4}, {"v": ("i", ("x",)), "s": ("i", ())})
    f.variables["v"][:] = [1, 2, 3, 4]
    f.variables["s"].assignValue(1)
    f.close()
    return nc.NetCDFFile(str(path), "r"), path


@pytest.mark.parametrize("write", [
    lambda v, s: v.__setitem__(0, 9),
    lambda v, s: v.__setitem__(slice(0, 2), [9, 9]),
    lambda v, s: v.__setitem__(slice(0, 2, 1), [9, 9]),
    lambda v, s: v.assignValue([9, 9, 9, 9]),
    lambda v, s: s.assignValue(9),
])
def test_read_only_and_closed_files_refuse_writes(read_only, write):
    f, path = read_only
    v, s = f.variables["v"], f.variables["s"]
    with pytest.raises(OSError, match="^netcdf: write access to read-only file$"):
        write(v, s)
    f.close()
    with pytest.raises(OSError, match="^netcdf: file has been closed$"):
        write(v, s)
    assert on_disk(path, "v").tolist() == [1, 2, 3, 4]
    assert on_disk(path, "s") == 1


@pytest.mark.parametrize("subscript", [0, slice(0, 2), slice(0, 2, 1), (0,), Ellipsis])
def test_deletion_is_refused_first(grid, subscript):
    f, v, path = grid
    with pytest.raises(ValueError, match=r"^Can't delete elements\.$"):
        del v[subscript]
    f.close()
    with pytest.raises(ValueError, match=r"^Can't delete elements\.$"):
        del v[subscript]


# --- element types ---------------------------------------------------------

@pytest.mark.parametrize("typecode, value, stored_dtype", [
    ("b", [0, 127, -128, 255], np.int8),
    ("1", [-128, -1, 0, 127], np.int8),
    ("s", [-32768, 0, 1, 32767], np.int16),
    ("i", [-2**31, 0, 1, 2**31 - 1], np.int32),
    ("l", [-2**31, 0, 1, 2**31 - 1], np.int32),
    ("f", [0.5, -1.25, 3e38, 1e-3], np.float32),
    ("d", [0.1, -1e300, 2.0**-1074, 1.0], np.float64),
])
def test_every_numeric_type_round_trips(make, typecode, value, stored_dtype):
    f, path = make({"x": 4}, {"v": (typecode, ("x",))})
    f.variables["v"][:] = value
    f.close()
    got = on_disk(path, "v")
    assert got.dtype == stored_dtype
    np.testing.assert_array_equal(got, np.array(value).astype(stored_dtype))


def test_bytes_accept_minus_128_to_255_as_low_eight_bits(make):
    f, path = make({"x": 3}, {"v": ("1", ("x",))})
    f.variables["v"][:] = [200, 255, -128]
    f.close()
    assert on_disk(path, "v").tolist() == [-56, -1, -128]


def test_floats_into_integers_truncate(make):
    f, path = make({"x": 3}, {"v": ("s", ("x",))})
    f.variables["v"][:] = [3.7, -2.9, 0.2]
    f.close()
    assert on_disk(path, "v").tolist() == [3, -2, 0]


@pytest.mark.parametrize("typecode, bad", [
    ("1", 256), ("1", -129), ("b", 300),
    ("s", 32768), ("s", -32769),
    ("i", 2**31), ("l", -2**31 - 1), ("i", 2**80),
    ("i", np.array([1, 2**40, 3])),
])
def test_integer_overflow_is_refused_and_nothing_written(make, typecode, bad):
    f, path = make({"x": 3}, {"v": (typecode, ("x",))})
    v = f.variables["v"]
    v[:] = [1, 2, 3]
    with pytest.raises(OverflowError):
        v[:] = bad
    with pytest.raises(OverflowError):
        v[1] = bad if np.ndim(bad) == 0 else 2**40
    f.close()
    assert on_disk(path, "v").tolist() == [1, 2, 3]


def test_character_variables_from_str_and_bytes(make):
    f, path = make({"n": 2, "k": 4}, {"c": ("c", ("k",)), "t": ("c", ("n", "k"))})
    c, t = f.variables["c"], f.variables["t"]
    c[:] = "abcd"
    c[1:3] = b"XY"
    t[:] = ["ab", "cdef"]         # padded with NULs to the longest
    t[1, 0:1] = "z"               # a str is one element per byte, even of length 1
    t[1, 1] = np.array(b"q")      # a single element needs a zero-dimensional value
    f.close()
    assert on_disk(path, "c").tobytes() == b"aXYd"
    assert on_disk(path, "t").tobytes() == b"ab\0\0zqef"


def test_character_variable_from_non_ascii_str(make):
    f, path = make({"k": 4}, {"c": ("c", ("k",))})
    f.variables["c"][0:2] = "é"           # two bytes in UTF-8
    f.variables["c"][2:4] = "\udcff\udc80"  # surrogate escapes stand for raw bytes
    f.close()
    assert on_disk(path, "c").tobytes() == "é".encode() + b"\xff\x80"


def test_string_length_must_match_the_selection(make):
    f, path = make({"k": 4}, {"c": ("c", ("k",))})
    with pytest.raises(ValueError, match="^shapes are not aligned$"):
        f.variables["c"][:] = "abc"
    f.close()
    assert on_disk(path, "c").tobytes() == b"\0" * 4


def test_variable_without_element_type_is_refused_after_the_file_checks(nc, tmp_path):
    from conftest import ncgen
    path = ncgen("netcdf t { dimensions: x = 2 ; variables: string big(x) ; int small(x) ; "
                 "data: big = \"1\", \"2\" ; small = 3, 4 ; }", tmp_path / "t.nc", kind="nc4")
    f = nc.NetCDFFile(str(path), "r")
    with pytest.raises(OSError, match="^netcdf: write access to read-only file$"):
        f.variables["big"][0] = 5
    f.close()
    f = nc.NetCDFFile(str(path), "a")
    with pytest.raises(OSError) as info:
        f.variables["big"][0] = 5
    assert str(info.value) == library_message(-45)  # NC_EBADTYPE
    f.variables["small"][:] = [7, 8]   # the rest of the file stays writable
    f.close()
    assert on_disk(path, "big").tolist() == ["1", "2"]
    assert on_disk(path, "small").tolist() == [7, 8]
