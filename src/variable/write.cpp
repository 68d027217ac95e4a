// Writing data: the hyperslab writer, the string writer and the assignment
// slots of NetCDFVariable.
#include "variable/variable.h"

#include "core/boundary.h"
#include "core/library_call.h"
#include "core/per_dimension.h"
#include "core/report.h"
#include "core/types.h"
#include "file/file.h"
#include "numpy/array.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Multiplication that sticks at SIZE_MAX instead of wrapping.
size_t saturating_product(size_t a, size_t b)
{
    size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// Work memory for writing several repetitions in one call: large enough that
// the calls are few, small enough to stay in cache while it is filled.
constexpr size_t repetition_memory_limit = size_t{4} << 20;

// The library calls of a repeated write, and how many copies of the value one
// call takes.
struct repetition_plan {
    size_t calls;
    size_t copies;
};

// How many positions of each repetition dimension one library call covers
// (`step`). Repeating the value in memory, from the innermost repetition
// dimension outward while it fits the work memory, writes the same data with
// far fewer calls than one per position.
repetition_plan plan_repetition(const ncm::selection &ranges, const ncm::per_dimension<size_t> &counts,
                                const ncm::per_dimension<char> &repeat, ptrdiff_t innermost, size_t value_bytes,
                                ncm::per_dimension<size_t> &step)
{
    size_t copies = 1;
    for (ptrdiff_t k = innermost; k >= 0 && value_bytes > 0; --k) {
        if (!repeat[k]) continue;
        const size_t fit = repetition_memory_limit / (copies * value_bytes);
        if (fit < 2) break;
        step[k] = std::min(counts[k], fit);
        copies *= step[k];
        if (step[k] < counts[k]) break;
    }
    size_t calls = 1;
    for (size_t k = 0; k < counts.size(); ++k)
        if (repeat[k] && !ranges[k].single) calls = saturating_product(calls, (counts[k] + step[k] - 1) / step[k]);
    return {calls, copies};
}

int write_scalar(ncm_variable_object *var, ncm_file_object *file, PyObject *array)
{
    // The one-element write reads one element; an empty value has none to give.
    if (ncm::array_size(array) < 1) {
        PyErr_SetString(PyExc_ValueError, "can't write an empty value to a variable without dimensions");
        return -1;
    }
    const auto put_var1 = ncm::traits_of(var->type).calls.put_var1;
    const int varid = var->id;
    const void *data = ncm::array_data(array);
    const size_t index[1] = {0};
    const int status =
        ncm::file_call(file, ncm::file_mode::data, [&](int ncid) { return put_var1(ncid, varid, index, data); });
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return 0;
}

// Pairs the array's dimensions with the ranges without `single`, both from
// the last backwards; a length-1 array dimension does not stretch. The first
// paired range (nd when the array has rank 0, as every range then lies
// before the pairing), or -1 with ValueError.
ptrdiff_t pair_dimensions(const ncm::selection &ranges, size_t nd, const ncm::per_dimension<ncm::placed_range> &placed,
                          PyObject *array)
{
    const int rank = ncm::array_rank(array);
    ptrdiff_t paired = static_cast<ptrdiff_t>(nd) - 1;
    for (int d = rank - 1; d >= 0; --d, --paired) {
        while (paired >= 0 && ranges[paired].single) --paired;
        if (paired < 0 || static_cast<int64_t>(ncm::array_dim(array, d)) != placed[paired].count) {
            PyErr_SetString(PyExc_ValueError, "shapes are not aligned");
            return -1;
        }
    }
    return rank > 0 ? paired + 1 : static_cast<ptrdiff_t>(nd);
}

// The library calls of one write: where the first starts, what each covers,
// and how they step over the repetition dimensions (the leading dimensions
// the value does not cover).
struct write_calls {
    explicit write_calls(size_t nd)
        : start(nd), put_count(nd), counts(nd), position(nd, 0), step(nd, 1), stride(nd), repeat(nd, 0)
    {}
    ncm::per_dimension<size_t> start, put_count, counts, position, step;
    ncm::per_dimension<ptrdiff_t> stride;
    ncm::per_dimension<char> repeat;
    ptrdiff_t innermost = -1;
    size_t calls = 0;
    size_t copies = 1;  // copies of the value one call takes
    bool all_single = false;
    bool unit_stride = false;  // no call covers two positions that are not neighbours
};

void plan_write(write_calls &w, const ncm::selection &ranges, size_t nd,
                const ncm::per_dimension<ncm::placed_range> &placed, ptrdiff_t first_paired, size_t value_bytes)
{
    for (size_t i = 0; i < nd; ++i) {
        w.start[i] = static_cast<size_t>(placed[i].start);
        w.put_count[i] = w.counts[i] = static_cast<size_t>(placed[i].count);
        w.stride[i] = ranges[i].stride;
    }
    for (ptrdiff_t i = 0; i < first_paired; ++i) {
        if (ranges[i].single) continue;
        w.repeat[i] = 1;
        w.put_count[i] = 1;
        w.innermost = i;
    }
    const repetition_plan plan = plan_repetition(ranges, w.counts, w.repeat, w.innermost, value_bytes, w.step);
    w.calls = plan.calls;
    w.copies = plan.copies;
    w.all_single = std::all_of(ranges.begin(), ranges.end(), [](const ncm::range &r) { return r.single; });
    // A stride matters only along a dimension where one call covers more
    // than one position; without such a dimension the contiguous call does.
    w.unit_stride = true;
    for (size_t i = 0; i < nd; ++i)
        if (w.stride[i] != 1 && (w.repeat[i] ? w.step[i] : w.counts[i]) > 1) w.unit_stride = false;
}

// The value once per position of the repetitions one call writes together,
// doubling what is already there; `data` itself when one copy is enough.
const void *tile_value(const void *data, size_t value_bytes, size_t copies, std::vector<char> &tiled)
{
    if (copies <= 1) return data;
    tiled.resize(copies * value_bytes);
    std::memcpy(tiled.data(), data, value_bytes);
    for (size_t done = value_bytes; done < tiled.size(); done *= 2)
        std::memcpy(tiled.data() + done, tiled.data(), std::min(done, tiled.size() - done));
    return tiled.data();
}

// Makes the calls; runs inside the bracket. The odometer runs over the
// repetition dimensions, the innermost fastest.
int make_write_calls(write_calls &w, const ncm::library_calls &library, int ncid, int varid, const void *data)
{
    const size_t nd = w.start.size();
    for (size_t n = 0; n < w.calls; ++n) {
        for (size_t k = 0; k < nd; ++k)
            if (w.repeat[k]) w.put_count[k] = std::min(w.step[k], w.counts[k] - w.position[k]);
        const int s = w.all_single ? library.put_var1(ncid, varid, w.start.data(), data)
                      : w.unit_stride
                          ? library.put_vara(ncid, varid, w.start.data(), w.put_count.data(), data)
                          : library.put_vars(ncid, varid, w.start.data(), w.put_count.data(), w.stride.data(), data);
        if (s != NC_NOERR) return s;
        for (ptrdiff_t k = w.innermost; k >= 0; --k) {
            if (!w.repeat[k]) continue;
            w.start[k] += w.step[k] * static_cast<size_t>(w.stride[k]);
            w.position[k] += w.step[k];
            if (w.position[k] < w.counts[k]) break;
            w.start[k] -= w.position[k] * static_cast<size_t>(w.stride[k]);
            w.position[k] = 0;
        }
    }
    return NC_NOERR;
}

// Rank above zero: the shape test, the repetition over the leading dimensions
// the array does not cover, and the writes with the length refresh.
int write_hyperslab(ncm_variable_object *var, ncm_file_object *file, const ncm::selection &ranges,
                    const ncm::per_dimension<ncm::placed_range> &placed, PyObject *array)
{
    const size_t nd = static_cast<size_t>(var->nd);
    const ptrdiff_t first_paired = pair_dimensions(ranges, nd, placed, array);
    if (first_paired < 0) return -1;

    // A selection without elements is written by no call at all, so it
    // leaves the file, its record count and the cached lengths as they were.
    for (size_t i = 0; i < nd; ++i)
        if (!ranges[i].single && placed[i].count == 0) return 0;

    const size_t value_bytes = static_cast<size_t>(ncm::array_size(array)) * ncm::element_size(var->type);
    write_calls w(nd);
    plan_write(w, ranges, nd, placed, first_paired, value_bytes);
    std::vector<char> tiled;
    const void *data = tile_value(ncm::array_data(array), value_bytes, w.copies, tiled);

    const ncm::library_calls library = ncm::traits_of(var->type).calls;
    const int varid = var->id;
    const int axis = ncm::record_axis(var, file);
    const bool refresh = axis >= 0;
    const int record_dimid = refresh ? var->dimids[axis] : -1;
    size_t record_length = refresh ? ncm::cached_length(var, axis) : 0;
    // One bracket for every call and the refresh, so no other thread's
    // library call falls between them. The refresh also follows a failure:
    // the library may have grown the record dimension before it failed.
    const int status = ncm::file_call(file, ncm::file_mode::data, [&](int ncid) {
        const int s = make_write_calls(w, library, ncid, varid, data);
        if (refresh) nc_inq_dimlen(ncid, record_dimid, &record_length);
        return s;
    });
    // Stored with the interpreter held, so other threads never see it half written.
    if (refresh && status != ncm::status_file_closed) ncm::cache_length(var, axis, record_length);
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return 0;
}

// Bytes of a str (UTF-8, surrogateescape) or bytes object; other objects
// give a null owner.
PyObject *string_bytes(PyObject *string)
{
    if (PyBytes_Check(string)) {
        Py_INCREF(string);
        return string;
    }
    if (PyUnicode_Check(string)) return PyUnicode_AsEncodedString(string, "utf-8", "surrogateescape");
    return nullptr;
}

}  // namespace

int ncm::record_axis(const ncm_variable_object *var, const ncm_file_object *file)
{
    if (file->recdim < 0) return -1;
    for (int i = 0; i < var->nd; ++i)
        if (var->dimids[i] == file->recdim) return i;
    return -1;
}

int ncm_variable_write_array(ncm_variable_object *var, ncm_index *records, PyObject *value)
{
    const ncm::index_records owner(records);  // freed on every path
    if (!ncm::index_records_given(var, records)) return -1;
    return ncm::write_variable(var, ncm::widen(records, var->nd), value);
}

int ncm::write_variable(ncm_variable_object *var, const selection &ranges, PyObject *value)
{
    const auto file = ncm::variable_file(var);
    if (ncm::require_writable(file.get()) < 0) return -1;
    if (var->type == ncm::element_type::none) {
        ncm::report_no_element_type();
        return -1;
    }

    const size_t nd = static_cast<size_t>(var->nd);
    ncm::per_dimension<ncm::placed_range> placed(nd);
    if (ncm_set_define_mode(file.get(), 0) < 0) return -1;
    // The record dimension keeps positions past its end, so that a write can
    // add records.
    if (ncm::normalise_selection(var, ranges, ncm::record_axis(var, file.get()), placed) < 0) return -1;
    const int n =
        static_cast<int>(std::count_if(ranges.begin(), ranges.end(), [](const ncm::range &r) { return !r.single; }));

    const auto array = ncm::owned::steal(ncm::array_from_object(value, var->type, 0, n));
    if (!array) return -1;

    if (nd == 0) return write_scalar(var, file.get(), array.get());
    return write_hyperslab(var, file.get(), ranges, placed, array.get());
}

int ncm_variable_write_string(ncm_variable_object *var, PyObject *string)
{
    if (var->type != ncm::element_type::character || var->nd != 1) {
        ncm::raise_io("not a string variable");
        return -1;
    }
    const auto bytes = ncm::owned::steal(string_bytes(string));
    if (!bytes) {
        // A str that cannot be encoded counts as not a string, like any other
        // object whose length cannot be had.
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "string too long");
        return -1;
    }
    const char *text = PyBytes_AS_STRING(bytes.get());
    const size_t text_length = static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()));
    if (text_length > ncm::cached_length(var, 0)) {
        PyErr_SetString(PyExc_ValueError, "string too long");
        return -1;
    }
    const auto file = ncm::variable_file(var);
    if (ncm::require_writable(file.get()) < 0) return -1;
    if (ncm_set_define_mode(file.get(), 0) < 0) return -1;

    // nc_put_var_text writes the whole variable: for a record variable as many
    // characters as the file's current record count, which may be more than the
    // stored length. The buffer therefore covers the larger of the two, taken in
    // the same bracket as the write: the string, then NULs to the end.
    const int varid = var->id, dimid = var->dimids[0];
    const size_t stored = ncm::cached_length(var, 0);
    bool out_of_memory = false;
    const int status = ncm::file_call(file.get(), ncm::file_mode::data, [&](int ncid) {
        size_t current = 0;
        if (nc_inq_dimlen(ncid, dimid, &current) != NC_NOERR) current = 0;
        try {
            // One byte more than needed, so that even an empty variable gets a
            // valid pointer.
            std::vector<char> buffer(std::max(current, stored) + 1, '\0');
            std::memcpy(buffer.data(), text, text_length);
            return nc_put_var_text(ncid, varid, buffer.data());
        } catch (const std::bad_alloc &) {
            out_of_memory = true;
            return NC_NOERR;
        }
    });
    if (out_of_memory) return ncm::raise_out_of_memory();
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return 0;
}

int ncm::variable_ass_subscript(PyObject *self, PyObject *subscript, PyObject *value)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Can't delete elements.");
        return -1;
    }
    ncm::selection ranges;
    ncm::outer_axes axes;
    if (ncm::subscript_selection(var, subscript, ncm::subscript_use::write, ranges, axes) < 0) return -1;
    if (!axes.empty()) return ncm::write_outer(var, ranges, axes, value);
    return ncm::write_variable(var, ranges, value);
}

int ncm::variable_ass_item(PyObject *self, Py_ssize_t i, PyObject *value)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Can't delete elements.");
        return -1;
    }
    ncm::selection ranges;
    if (ncm::item_selection(var, i, ranges) < 0) return -1;
    return ncm::write_variable(var, ranges, value);
}

PyObject *ncm::variable_assign_value(PyObject *self, PyObject *args)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    PyObject *value;
    if (!PyArg_ParseTuple(args, "O", &value)) return nullptr;
    // A variable without dimensions takes no records.
    if (ncm::write_variable(var, ncm::full_selection(var), value) < 0) return nullptr;
    Py_RETURN_NONE;
}
