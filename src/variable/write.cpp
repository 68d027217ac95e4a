// Writing data: the hyperslab writer, the string writer and the assignment
// slots of NetCDFVariable.
#include "variable/variable.h"

#include "file/file.h"
#include "module/array.h"
#include "module/library_call.h"
#include "module/report.h"
#include "module/types.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Owned reference to the converted array.
struct array_holder {
    PyObject *obj = nullptr;
    ~array_holder() { Py_XDECREF(obj); }
};

int raise_out_of_memory()
{
    PyErr_SetString(PyExc_MemoryError, "out of memory");
    return -1;
}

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
repetition_plan plan_repetition(const ncm_index *records, const std::vector<size_t> &counts,
                                const std::vector<char> &repeat, ptrdiff_t innermost, size_t value_bytes,
                                std::vector<size_t> &step)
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
        if (repeat[k] && !records[k].single) calls = saturating_product(calls, (counts[k] + step[k] - 1) / step[k]);
    return {calls, copies};
}

int write_scalar(ncm_variable_object *var, ncm_file_object *file, PyObject *array)
{
    // The one-element write reads one element; an empty value has none to give.
    if (ncm::array_size(array) < 1) {
        PyErr_SetString(PyExc_ValueError, "can't write an empty value to a variable without dimensions");
        return -1;
    }
    if (!ncm_check_open(file)) return -1;  // closed meanwhile
    const auto put_var1 = ncm::traits_of(var->type).calls.put_var1;
    const int ncid = file->id, varid = var->id;
    const void *data = ncm::array_data(array);
    const size_t index[1] = {0};
    const int status = ncm::locked([&] { return put_var1(ncid, varid, index, data); });
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return 0;
}

// Rank above zero: the shape test, the repetition over the leading dimensions
// the array does not cover, and the writes with the length refresh.
int write_hyperslab(ncm_variable_object *var, ncm_file_object *file, const ncm_index *records, const std::vector<int64_t> &starts,
                    const std::vector<size_t> &counts, PyObject *array)
{
    const size_t nd = static_cast<size_t>(var->nd);
    std::vector<size_t> start(nd), put_count(nd), position(nd, 0), step(nd, 1);
    std::vector<ptrdiff_t> stride(nd);
    std::vector<char> repeat(nd, 0);
    for (size_t i = 0; i < nd; ++i) {
        start[i] = static_cast<size_t>(starts[i]);
        put_count[i] = counts[i];
        stride[i] = records[i].stride;
    }

    // Pair the array's dimensions with the records without `single`, both
    // from the last backwards. A length-1 array dimension does not stretch.
    const int rank = ncm::array_rank(array);
    ptrdiff_t record = static_cast<ptrdiff_t>(nd) - 1;
    for (int d = rank - 1; d >= 0; --d, --record) {
        while (record >= 0 && records[record].single) --record;
        if (record < 0 || static_cast<size_t>(ncm::array_dim(array, d)) != counts[record]) {
            PyErr_SetString(PyExc_ValueError, "shapes are not aligned");
            return -1;
        }
    }
    // With rank 0 nothing was paired and every record lies before the pairing.
    const ptrdiff_t first_paired = rank > 0 ? record + 1 : static_cast<ptrdiff_t>(nd);

    // A repetition dimension without positions means no call at all; an
    // empty selection elsewhere still goes to the library, which answers for
    // its start positions as it would for any write.
    bool no_repetition = false;
    ptrdiff_t innermost = -1;
    for (ptrdiff_t i = 0; i < first_paired; ++i) {
        if (records[i].single) continue;
        if (counts[i] == 0) no_repetition = true;
        repeat[i] = 1;
        put_count[i] = 1;
        innermost = i;
    }
    const size_t value_bytes = static_cast<size_t>(ncm::array_size(array)) * ncm::element_size(var->type);
    const repetition_plan plan = no_repetition ? repetition_plan{0, 1}
                                               : plan_repetition(records, counts, repeat, innermost, value_bytes, step);
    const size_t calls = plan.calls;
    const bool all_single = std::all_of(records, records + nd, [](const ncm_index &r) { return r.single != 0; });

    // Repetitions that are written together need the value once per position.
    const void *data = ncm::array_data(array);
    std::vector<char> tiled;
    if (calls > 0 && plan.copies > 1) {
        tiled.resize(plan.copies * value_bytes);
        std::memcpy(tiled.data(), data, value_bytes);
        for (size_t done = value_bytes; done < tiled.size(); done *= 2)
            std::memcpy(tiled.data() + done, tiled.data(), std::min(done, tiled.size() - done));
        data = tiled.data();
    }

    if (!ncm_check_open(file)) return -1;  // closed meanwhile
    const ncm::library_calls library = ncm::traits_of(var->type).calls;
    const int ncid = file->id, varid = var->id;
    const bool refresh = var->unlimited;
    const int record_dimid = var->dimids[0];
    size_t record_length = var->lengths[0];

    // One bracket for every repetition and the refresh, so no other thread's
    // library call falls between them.
    const int status = ncm::locked([&] {
        int s = NC_NOERR;
        for (size_t n = 0; n < calls; ++n) {
            for (size_t k = 0; k < nd; ++k)
                if (repeat[k]) put_count[k] = std::min(step[k], counts[k] - position[k]);
            s = all_single ? library.put_var1(ncid, varid, start.data(), data)
                           : library.put_vars(ncid, varid, start.data(), put_count.data(), stride.data(), data);
            if (s != NC_NOERR) break;
            // Odometer over the repetition dimensions, the innermost fastest.
            for (ptrdiff_t k = innermost; k >= 0; --k) {
                if (!repeat[k]) continue;
                start[k] += step[k] * static_cast<size_t>(stride[k]);
                position[k] += step[k];
                if (position[k] < counts[k]) break;
                start[k] -= position[k] * static_cast<size_t>(stride[k]);
                position[k] = 0;
            }
        }
        // Also after a failure or an empty write: the library may have grown
        // the record dimension before it failed.
        if (refresh) nc_inq_dimlen(ncid, record_dimid, &record_length);
        return s;
    });
    // Stored with the interpreter held, so other threads never see it half written.
    var->lengths[0] = record_length;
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

int ncm_variable_write_array(ncm_variable_object *var, ncm_index *indices, PyObject *value)
{
    ncm_index_holder records(indices);
    const ncm_file_hold file(var->file);
    if (!ncm_check_writable(file.get())) return -1;
    if (var->type == ncm::element_type::none) {
        ncm_report_no_element_type();
        return -1;
    }

    const size_t nd = static_cast<size_t>(var->nd);
    std::vector<int64_t> starts;
    std::vector<size_t> counts;
    try {
        starts.resize(nd);
        counts.resize(nd);
    } catch (const std::bad_alloc &) {
        return raise_out_of_memory();
    }

    ncm_set_define_mode(file.get(), 0);

    // Normalise the records against the stored lengths. The record dimension
    // keeps positions past its end, so that a write can add records.
    bool illegal = false;
    int n = 0;
    for (size_t i = 0; i < nd; ++i) {
        const ncm_index &r = records.get()[i];
        if (r.stride < 1) {
            illegal = true;
            continue;
        }
        const int64_t length = static_cast<int64_t>(var->lengths[i]);
        const bool clamp_above = !(i == 0 && var->unlimited);
        const int64_t start = ncm_normalise_position(r.start, length, clamp_above);
        const int64_t stop = ncm_normalise_position(r.stop, length, clamp_above);
        starts[i] = start;
        if (r.single) {
            counts[i] = 1;
        } else {
            ++n;
            counts[i] = stop <= start ? 0 : static_cast<size_t>((stop - start + r.stride - 1) / r.stride);
        }
    }
    if (illegal) {
        PyErr_SetString(PyExc_IndexError, "illegal index");
        return -1;
    }

    array_holder array;
    array.obj = ncm::array_from_object(value, var->type, 0, n);
    if (array.obj == nullptr) return -1;

    if (nd == 0) return write_scalar(var, file.get(), array.obj);
    try {
        return write_hyperslab(var, file.get(), records.get(), starts, counts, array.obj);
    } catch (const std::bad_alloc &) {
        return raise_out_of_memory();
    }
}

int ncm_variable_write_string(ncm_variable_object *var, PyObject *string)
{
    if (var->type != ncm::element_type::character || var->nd != 1) {
        ncm_raise_io("not a string variable");
        return -1;
    }
    PyObject *bytes = string_bytes(string);
    if (bytes == nullptr) {
        // A str that cannot be encoded counts as not a string, like any other
        // object whose length cannot be had.
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "string too long");
        return -1;
    }
    struct bytes_holder {
        PyObject *obj;
        ~bytes_holder() { Py_DECREF(obj); }
    } holder{bytes};
    const char *text = PyBytes_AS_STRING(bytes);
    const size_t text_length = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
    if (text_length > var->lengths[0]) {
        PyErr_SetString(PyExc_ValueError, "string too long");
        return -1;
    }
    const ncm_file_hold file(var->file);
    if (!ncm_check_writable(file.get())) return -1;
    ncm_set_define_mode(file.get(), 0);
    if (!ncm_check_open(file.get())) return -1;  // closed meanwhile

    // nc_put_var_text writes the whole variable: for a record variable as many
    // characters as the file's current record count, which may be more than the
    // stored length. The buffer therefore covers the larger of the two, taken in
    // the same bracket as the write: the string, then NULs to the end.
    const int ncid = file.get()->id, varid = var->id, dimid = var->dimids[0];
    const size_t stored = var->lengths[0];
    bool out_of_memory = false;
    const int status = ncm::locked([&] {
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
    if (out_of_memory) return raise_out_of_memory();
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return 0;
}

int ncm_variable_ass_subscript(PyObject *self, PyObject *subscript, PyObject *value)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Can't delete elements.");
        return -1;
    }
    ncm_index *indices;
    if (ncm_is_simple_slice(subscript)) {
        // A simple slice is bounded by the stored record count, so it never
        // adds records; integers, extended slices and tuples can.
        if (var->nd == 0) {
            PyErr_SetString(PyExc_TypeError, "Not a sequence");
            return -1;
        }
        Py_ssize_t i, j;
        if (ncm_simple_slice_bounds(var, subscript, &i, &j) < 0) return -1;
        ncm_clamp_write_slice(var, &i, &j);
        indices = ncm_slice_to_indices(var, i, j);
    } else {
        indices = ncm_subscript_to_indices(var, subscript);
    }
    if (indices == nullptr) return -1;
    return ncm_variable_write_array(var, indices, value);
}

int ncm_variable_ass_item(PyObject *self, Py_ssize_t i, PyObject *value)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Can't delete elements.");
        return -1;
    }
    ncm_index *indices = ncm_item_to_indices(var, i);
    if (indices == nullptr) return -1;
    return ncm_variable_write_array(var, indices, value);
}

PyObject *ncm_variable_assign_value(PyObject *self, PyObject *args)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    PyObject *value;
    if (!PyArg_ParseTuple(args, "O", &value)) return nullptr;
    ncm_index *indices = nullptr;  // a variable without dimensions takes no records
    if (var->nd > 0) {
        indices = ncm_variable_full_indices(var);
        if (indices == nullptr) return nullptr;
    }
    if (ncm_variable_write_array(var, indices, value) < 0) return nullptr;
    Py_RETURN_NONE;
}
