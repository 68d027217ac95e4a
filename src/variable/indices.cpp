// Selections (one range per dimension) and the translation of subscripts
// into them; the C table's index records too.
//
// A translation looks only at the variable's rank and cached lengths (and, for
// the write-side slice clamp, at its record flag): it makes no library call and
// checks no bounds. Negative or too large positions and strides below 1 are
// left for the reader and the writer, which normalise or refuse them.
//
// Python's subscripts become 64-bit ranges (ncm::range), so that every
// position of a dimension longer than 2^31 can be named; the C table's
// int32 index records are made, and widened, here too.
//
// Three forms go beyond ranges (ncm::outer_axes): a slice with a negative
// step becomes the range of its positions in increasing order, marked
// reversed; an integer sequence or a boolean mask becomes a list of
// positions for its dimension alone. These are new to the module and follow
// NumPy's rules where the ranges' do not reach: a negative-step slice is
// bounded as Python bounds it, and a listed position outside its dimension
// is refused here with IndexError, except past the end of the record
// dimension in a write, which grows the file.
#include "variable/variable.h"

#include "core/boundary.h"
#include "file/file.h"
#include "numpy/array.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Whether dimension d of the variable is its file's record dimension (the
// first one in the classic formats, any one in netCDF-4 files); no for a
// detached variable, which has no file to compare with.
bool on_record_dimension(ncm_variable_object *var, int d)
{
    const auto file = ncm::variable_file(var);
    return file && ncm::record_axis(var, file.get()) == d;
}

}  // namespace

namespace {

// Cached length of dimension d as a range value (lengths are far below
// INT64_MAX; the cap only keeps a conversion from wrapping).
int64_t range_length(const ncm_variable_object *var, int d)
{
    const size_t length = ncm::cached_length(var, d);
    return length > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(length);
}

// A negative slice bound counted from the end, as Python counts it: the
// length is added once, and a bound still below zero means the start of the
// dimension. Clamping here keeps the reader and the writer, which normalise
// negative positions themselves, from adding the length a second time. (v is
// negative, so the sum cannot overflow.)
int64_t from_end(int64_t v, int64_t length)
{
    const int64_t position = v + length;
    return position < 0 ? 0 : position;
}

int not_a_sequence()
{
    PyErr_SetString(PyExc_TypeError, "Not a sequence");
    return -1;
}

int illegal_subscript_type()
{
    PyErr_SetString(PyExc_TypeError, "illegal subscript type");
    return -1;
}

// An integer-like subscript: int, bool or anything with __index__, but not a
// float (floats have no __index__).
bool is_integer_like(PyObject *obj) { return PyLong_Check(obj) || PyIndex_Check(obj); }

// An integer subscript or slice field. Objects that claim __index__ but refuse
// it (NumPy arrays of more than one element) are as illegal as any other type.
int subscript_integer(PyObject *obj, int64_t *out)
{
    if (is_integer_like(obj) && ncm::index_value(obj, out) == 0) return 0;
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
    PyErr_Clear();
    return illegal_subscript_type();
}

void set_single(ncm::range &out, int64_t n)
{
    out.start = n;
    out.stop = n == INT64_MAX ? INT64_MAX : n + 1;  // consumers use start + 1 anyway
    out.single = true;
}

// One slice field converted as the older interpreter's slice-to-indices call
// did. None leaves *out alone (the caller has stored the default); an
// integer-like value is saturated to int64. 0, or -1 with an exception.
int slice_field(PyObject *field, int64_t *out)
{
    if (field == Py_None) return 0;
    return subscript_integer(field, out);
}

// Fills a range from a slice object whose step, already converted, is 0 or
// more, for a dimension of the given length: start None is 0; stop None is
// the length; a negative start or stop counts from the end (from_end).
// Nothing else is clipped, and a step of 0 is stored as it is, for the
// reader and the writer to refuse.
int slice_to_range(PyObject *slice, int64_t stride, int64_t length, ncm::range &out)
{
    auto *s = reinterpret_cast<PySliceObject *>(slice);
    int64_t first = 0, last = length;
    if (s->start != Py_None) {
        if (slice_field(s->start, &first) < 0) return -1;
        if (first < 0) first = from_end(first, length);
    }
    if (s->stop != Py_None) {
        if (slice_field(s->stop, &last) < 0) return -1;
        if (last < 0) last = from_end(last, length);
    }
    out.start = first;
    out.stop = last;
    out.stride = stride;
    return 0;
}

// What a translation needs besides the subscript: the variable, whether a
// read or a write asks, and where the outer forms go.
struct translation {
    ncm_variable_object *var;
    ncm::subscript_use use;
    ncm::outer_axes &axes;

    // Whether positions past the end of dimension d are kept: the record
    // dimension of a write grows to take them.
    bool may_grow(int d) const { return use == ncm::subscript_use::write && on_record_dimension(var, d); }
    ncm::outer_axis &axis(int d)
    {
        if (axes.empty()) axes.resize(static_cast<size_t>(var->nd));
        return axes[static_cast<size_t>(d)];
    }
};

// A slice with a negative step, bounded as Python bounds it against the
// dimension's length: a negative bound counts from the end once and below
// that stands before the first position; above the last position a bound
// means the last one, unless the record dimension of a write may grow to
// it. The range holds the same positions in increasing order.
void negative_step_range(translation &t, int d, int64_t first, int64_t last, int64_t step, bool has_first,
                         bool has_last, ncm::range &out)
{
    const int64_t length = range_length(t.var, d);
    const bool grow = t.may_grow(d);
    auto bound = [&](int64_t v) {
        if (v < 0) {
            v += length;  // v is negative, the sum cannot overflow
            return v < 0 ? int64_t{-1} : v;
        }
        return !grow && v >= length ? length - 1 : v;
    };
    first = has_first ? bound(first) : length - 1;
    last = has_last ? bound(last) : -1;
    const uint64_t stride = step == INT64_MIN ? static_cast<uint64_t>(INT64_MAX) : static_cast<uint64_t>(-step);
    if (first <= last) {
        out = ncm::range{0, 0, 1, false};  // nothing selected
        return;
    }
    const uint64_t count = (static_cast<uint64_t>(first) - static_cast<uint64_t>(last) - 1) / stride + 1;
    out.start = static_cast<int64_t>(static_cast<uint64_t>(first) - (count - 1) * stride);
    out.stop = first == INT64_MAX ? INT64_MAX : first + 1;
    out.stride = static_cast<int64_t>(stride);
    out.single = false;
    if (count > 1) t.axis(d).kind = ncm::axis_kind::reversed;
}

// A slice item for dimension d: the range conversion for steps of 0 and
// above, the negative-step one otherwise.
int slice_item(translation &t, PyObject *slice, int d, ncm::range &out)
{
    auto *s = reinterpret_cast<PySliceObject *>(slice);
    int64_t step = 1;
    if (slice_field(s->step, &step) < 0) return -1;
    if (step >= 0) return slice_to_range(slice, step, range_length(t.var, d), out);
    int64_t first = 0, last = 0;
    if (slice_field(s->start, &first) < 0 || slice_field(s->stop, &last) < 0) return -1;
    negative_step_range(t, d, first, last, step, s->start != Py_None, s->stop != Py_None, out);
    return 0;
}

// An index array for dimension d: its positions counted from the end once
// and checked against the dimension's cached length (a mask: its length).
int list_item(translation &t, PyObject *item, int d, ncm::range &out)
{
    ncm::outer_axis &axis = t.axis(d);
    int64_t mask_length;
    const int got = ncm::index_positions(item, axis.positions, &mask_length);
    if (got < 0) return -1;
    if (got == 0) return illegal_subscript_type();
    const int64_t length = range_length(t.var, d);
    const bool grow = t.may_grow(d);
    if (mask_length >= 0 && mask_length != length && !grow) {
        PyErr_Format(PyExc_IndexError, "boolean index of length %lld does not match dimension %d of length %lld",
                     static_cast<long long>(mask_length), d, static_cast<long long>(length));
        return -1;
    }
    for (int64_t &position : axis.positions) {
        int64_t p = position;
        if (p < 0) p += length;  // position is negative, the sum cannot overflow
        if (p < 0 || (p >= length && !grow)) {
            PyErr_Format(PyExc_IndexError, "index %lld is out of bounds for dimension %d of length %lld",
                         static_cast<long long>(position), d, static_cast<long long>(length));
            return -1;
        }
        position = p;
    }
    axis.kind = ncm::axis_kind::list;
    out = ncm::range{0, length, 1, false};
    return 0;
}

// One integer, slice or index array for dimension d.
int item_to_range(translation &t, PyObject *item, int d, ncm::range &out)
{
    if (ncm::is_index_array(item)) return list_item(t, item, d, out);
    if (is_integer_like(item)) {
        int64_t v;
        if (subscript_integer(item, &v) < 0) return -1;
        set_single(out, v);
        return 0;
    }
    if (PySlice_Check(item)) return slice_item(t, item, d, out);
    return illegal_subscript_type();
}

// Fills the ranges from a tuple subscript. Items land on dimension d, which
// advances by one per integer or slice; an Ellipsis at tuple position i moves d
// to i + (nd - n) + 1, so the items after it take the last dimensions and the
// ones it passes over keep their full ranges.
int tuple_to_ranges(translation &t, PyObject *tuple, ncm::selection &ranges)
{
    ncm_variable_object *var = t.var;
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (n > var->nd) {
        PyErr_SetString(PyExc_IndexError, "too many subscripts");
        return -1;
    }
    Py_ssize_t d = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyTuple_GET_ITEM(tuple, i);
        if (item == Py_Ellipsis) {
            d = i + (var->nd - n) + 1;
            continue;
        }
        // With at most nd items d never passes nd - 1 here; the test only
        // guards the array.
        if (d >= var->nd) {
            PyErr_SetString(PyExc_IndexError, "too many subscripts");
            return -1;
        }
        if (item_to_range(t, item, static_cast<int>(d), ranges[static_cast<size_t>(d)]) < 0) return -1;
        d++;
    }
    return 0;
}

}  // namespace

int ncm::index_value(PyObject *obj, int64_t *out)
{
    PyObject *number = PyNumber_Index(obj);  // TypeError for floats and non-numbers
    if (number == nullptr) return -1;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : static_cast<int64_t>(v);
    return 0;
}

ncm_index *ncm_variable_full_indices(ncm_variable_object *var)
{
    // At least one index record's worth, so a scalar variable gets a valid (empty)
    // allocation rather than a NULL that callers would take for a failure.
    size_t count = var->nd > 0 ? static_cast<size_t>(var->nd) : 1;
    auto *records = static_cast<ncm_index *>(std::malloc(count * sizeof(ncm_index)));
    if (records == nullptr) {
        ncm::raise_out_of_memory();
        return nullptr;
    }
    // The C table's index records hold int32 positions: a dimension longer than
    // INT32_MAX is covered up to there.
    for (int i = 0; i < var->nd; i++) {
        const int64_t length = range_length(var, i);
        records[i] = ncm_index{0, static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length), 1, 0};
    }
    return records;
}

ncm::selection ncm::widen(const ncm_index *records, int nd)
{
    selection wide(static_cast<size_t>(nd > 0 ? nd : 0));
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = range{records[i].start, records[i].stop, records[i].stride, records[i].single != 0};
    return wide;
}

bool ncm::index_records_given(ncm_variable_object *var, const ncm_index *records)
{
    if (records != nullptr || var->nd == 0) return true;
    PyErr_SetString(PyExc_ValueError, "index records are needed for a variable with dimensions");
    return false;
}

ncm::selection ncm::full_selection(ncm_variable_object *var)
{
    selection ranges(static_cast<size_t>(var->nd));
    for (int i = 0; i < var->nd; i++) ranges[static_cast<size_t>(i)] = range{0, range_length(var, i), 1, false};
    return ranges;
}

int ncm::normalise_selection(const ncm_variable_object *var, const selection &ranges, int grow_axis,
                             per_dimension<placed_range> &placed, const outer_axes *outer)
{
    bool illegal = false;
    for (int d = 0; d < var->nd; ++d) {
        const size_t i = static_cast<size_t>(d);
        if (outer && (*outer)[i].kind == axis_kind::list) continue;
        const range &r = ranges[i];
        if (r.stride < 1) {
            illegal = true;
            continue;
        }
        const int64_t length = range_length(var, d);
        const bool clamp_above = d != grow_axis;
        const int64_t start = normalise_position(r.start, length, clamp_above);
        placed[i].start = start;
        if (r.single) {
            placed[i].count = 1;
            continue;
        }
        const int64_t stop = normalise_position(r.stop, length, clamp_above);
        placed[i].count = stop <= start ? 0 : 1 + (stop - start - 1) / r.stride;
    }
    if (illegal) {
        PyErr_SetString(PyExc_IndexError, "illegal index");
        return -1;
    }
    return 0;
}

namespace {

int subscript_to_ranges(translation &t, PyObject *subscript, ncm::selection &ranges)
{
    if (t.var->nd == 0) return not_a_sequence();
    ranges = ncm::full_selection(t.var);
    // The Ellipsis on its own stands for every dimension.
    if (subscript == Py_Ellipsis) return 0;
    if (PyTuple_Check(subscript)) return tuple_to_ranges(t, subscript, ranges);
    // Including None, floats and strings, which are illegal.
    return item_to_range(t, subscript, 0, ranges[0]);
}

}  // namespace

int ncm::item_selection(ncm_variable_object *var, Py_ssize_t i, selection &ranges)
{
    if (var->nd == 0) return not_a_sequence();
    ranges = full_selection(var);
    set_single(ranges[0], i);
    return 0;
}

namespace {

// A write's simple slice never grows the record dimension. Its bounds are
// not negative here: they have counted from the end already.
void clamp_write_slice(ncm_variable_object *var, int64_t *i, int64_t *j)
{
    const int64_t length = range_length(var, 0);
    if (*j < *i) *j = *i;
    // A detached variable has no file to compare with; the writer refuses it.
    if (*j > length && on_record_dimension(var, 0)) *j = length;
}

bool is_simple_slice(PyObject *subscript)
{
    return PySlice_Check(subscript) && reinterpret_cast<PySliceObject *>(subscript)->step == Py_None;
}

// A simple slice's bounds as the sequence protocol delivers them: a negative
// bound counts from the end once, an omitted lower bound is 0 and an omitted
// upper bound INT64_MAX. 0, or -1 with an exception.
int simple_slice_bounds(ncm_variable_object *var, PyObject *slice, int64_t *i, int64_t *j)
{
    auto *s = reinterpret_cast<PySliceObject *>(slice);
    // The length slot's value, as the sequence protocol would add it.
    const int64_t length = var->nd > 0 ? range_length(var, 0) : 0;
    int64_t lo = 0, hi = INT64_MAX;
    if (slice_field(s->start, &lo) < 0 || slice_field(s->stop, &hi) < 0) return -1;
    *i = lo < 0 ? from_end(lo, length) : lo;
    *j = hi < 0 ? from_end(hi, length) : hi;
    return 0;
}

}  // namespace

int ncm::subscript_selection(ncm_variable_object *var, PyObject *subscript, subscript_use use, selection &ranges,
                             outer_axes &axes)
{
    axes.clear();
    if (!is_simple_slice(subscript)) {
        translation t{var, use, axes};
        return subscript_to_ranges(t, subscript, ranges);
    }
    if (var->nd == 0) return not_a_sequence();
    int64_t i, j;
    if (simple_slice_bounds(var, subscript, &i, &j) < 0) return -1;
    if (use == subscript_use::write) clamp_write_slice(var, &i, &j);
    ranges = full_selection(var);
    ranges[0].start = i;
    ranges[0].stop = j;
    return 0;
}
