// Index records and the translation of subscripts into them.
//
// A translation looks only at the variable's rank and cached lengths (and, for
// the write-side slice clamp, at its record flag): it makes no library call and
// checks no ranges. Negative or too large positions and strides below 1 are
// left for the reader and the writer, which normalise or refuse them.
//
// Python's subscripts become 64-bit records (ncm::wide_index), so that every
// position of a dimension longer than 2^31 can be named; the C table's
// int32 records are made, and widened, here too.
#include "variable/variable.h"

#include "core/boundary.h"
#include "file/file.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Cached length of dimension d as a record value (lengths are far below
// INT64_MAX; the cap only keeps a conversion from wrapping).
int64_t cached_length(const ncm_variable_object *var, int d)
{
    const size_t length = var->lengths[d];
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

void set_single(ncm::wide_index &record, int64_t n)
{
    record.start = n;
    record.stop = n == INT64_MAX ? INT64_MAX : n + 1;  // consumers use start + 1 anyway
    record.single = true;
}

// One slice field converted as the older interpreter's slice-to-indices call
// did. None leaves *out alone (the caller has stored the default); an
// integer-like value is saturated to int64. 0, or -1 with an exception.
int slice_field(PyObject *field, int64_t *out)
{
    if (field == Py_None) return 0;
    return subscript_integer(field, out);
}

// Fills a record from a slice object for a dimension of the given length:
// step None is 1; start None is 0 (length - 1 for a negative step); stop None
// is the length (-1 for a negative step); a negative start or stop counts from
// the end (from_end). Nothing else is clipped, and a step of 0 is stored as it
// is, for the reader and the writer to refuse.
int slice_to_record(PyObject *slice, int64_t length, ncm::wide_index &record)
{
    auto *s = reinterpret_cast<PySliceObject *>(slice);
    PyObject *start = s->start, *stop = s->stop, *step = s->step;

    int64_t stride = 1;
    if (slice_field(step, &stride) < 0) return -1;
    int64_t first = stride < 0 ? length - 1 : 0;
    int64_t last = stride < 0 ? -1 : length;
    if (start != Py_None) {
        if (slice_field(start, &first) < 0) return -1;
        if (first < 0) first = from_end(first, length);
    }
    if (stop != Py_None) {
        if (slice_field(stop, &last) < 0) return -1;
        if (last < 0) last = from_end(last, length);
    }
    record.start = first;
    record.stop = last;
    record.stride = stride;
    return 0;
}

// Fills the records from a tuple subscript. Items land on dimension d, which
// advances by one per integer or slice; an Ellipsis at tuple position i moves d
// to i + (nd - n) + 1, so the items after it take the last dimensions and the
// ones it passes over keep their full ranges.
int tuple_to_records(ncm_variable_object *var, PyObject *tuple, ncm::wide_records &records)
{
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
        if (is_integer_like(item)) {
            int64_t v;
            if (subscript_integer(item, &v) < 0) return -1;
            set_single(records[d], v);
        } else if (PySlice_Check(item)) {
            if (slice_to_record(item, cached_length(var, static_cast<int>(d)), records[d]) < 0) return -1;
        } else {
            illegal_subscript_type();
            return -1;
        }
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
    // At least one record's worth, so a scalar variable gets a valid (empty)
    // allocation rather than a NULL that callers would take for a failure.
    size_t count = var->nd > 0 ? static_cast<size_t>(var->nd) : 1;
    auto *records = static_cast<ncm_index *>(std::malloc(count * sizeof(ncm_index)));
    if (records == nullptr) {
        ncm::raise_out_of_memory();
        return nullptr;
    }
    // The C table's records hold int32 positions: a dimension longer than
    // INT32_MAX is covered up to there.
    for (int i = 0; i < var->nd; i++) {
        const int64_t length = cached_length(var, i);
        records[i] = ncm_index{0, static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length), 1, 0};
    }
    return records;
}

ncm::wide_records ncm::widen(const ncm_index *records, int nd)
{
    wide_records wide(static_cast<size_t>(nd > 0 ? nd : 0));
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = wide_index{records[i].start, records[i].stop, records[i].stride, records[i].single != 0};
    return wide;
}

bool ncm::records_given(ncm_variable_object *var, const ncm_index *records)
{
    if (records != nullptr || var->nd == 0) return true;
    PyErr_SetString(PyExc_ValueError, "index records are needed for a variable with dimensions");
    return false;
}

ncm::wide_records ncm::full_records(ncm_variable_object *var)
{
    wide_records records(static_cast<size_t>(var->nd));
    for (int i = 0; i < var->nd; i++) records[static_cast<size_t>(i)] = wide_index{0, cached_length(var, i), 1, false};
    return records;
}

namespace {

int subscript_to_records(ncm_variable_object *var, PyObject *subscript, ncm::wide_records &records)
{
    if (var->nd == 0) return not_a_sequence();
    records = ncm::full_records(var);
    if (is_integer_like(subscript)) {
        int64_t v;
        if (subscript_integer(subscript, &v) < 0) return -1;
        set_single(records[0], v);
    } else if (PySlice_Check(subscript)) {
        if (slice_to_record(subscript, cached_length(var, 0), records[0]) < 0) return -1;
    } else if (PyTuple_Check(subscript)) {
        if (tuple_to_records(var, subscript, records) < 0) return -1;
    } else {
        // Including the Ellipsis on its own, None, floats, lists and strings.
        return illegal_subscript_type();
    }
    return 0;
}

}  // namespace

int ncm::item_records(ncm_variable_object *var, Py_ssize_t i, wide_records &records)
{
    if (var->nd == 0) return not_a_sequence();
    records = full_records(var);
    set_single(records[0], i);
    return 0;
}

namespace {

// A write's simple slice never grows the record dimension. Its bounds are
// not negative here: they have counted from the end already.
void clamp_write_slice(ncm_variable_object *var, int64_t *i, int64_t *j)
{
    const int64_t length = cached_length(var, 0);
    if (*j < *i) *j = *i;
    // A detached variable has no file to compare with; the writer refuses it.
    if (var->unlimited && var->file != nullptr && var->dimids[0] == var->file->recdim && *j > length) *j = length;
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
    const int64_t length = var->nd > 0 ? cached_length(var, 0) : 0;
    int64_t lo = 0, hi = INT64_MAX;
    if (slice_field(s->start, &lo) < 0 || slice_field(s->stop, &hi) < 0) return -1;
    *i = lo < 0 ? from_end(lo, length) : lo;
    *j = hi < 0 ? from_end(hi, length) : hi;
    return 0;
}

}  // namespace

int ncm::subscript_records(ncm_variable_object *var, PyObject *subscript, subscript_use use, wide_records &records)
{
    if (!is_simple_slice(subscript)) return subscript_to_records(var, subscript, records);
    if (var->nd == 0) return not_a_sequence();
    int64_t i, j;
    if (simple_slice_bounds(var, subscript, &i, &j) < 0) return -1;
    if (use == subscript_use::write) clamp_write_slice(var, &i, &j);
    records = full_records(var);
    records[0].start = i;
    records[0].stop = j;
    return 0;
}
