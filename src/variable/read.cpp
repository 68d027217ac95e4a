// Reading data: the hyperslab reader, the string reader and the read paths of
// NetCDFVariable (subscript, item, getValue).
#include "variable/variable.h"

#include "file/file.h"
#include "module/array.h"
#include "module/library_call.h"
#include "module/report.h"
#include "module/types.h"
#include "variable/direct_read.h"
#include "variable/slab_read.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// A record position clamped to a length below 2^31, so it fits the record.
int32_t normalise(int32_t v, int64_t length) { return static_cast<int32_t>(ncm_normalise_position(v, length)); }

// The library read of a normalised, non-empty selection, straight into the
// result's data. A strided selection goes through contiguous slabs when that
// is cheaper than the library's strided request; a single element through the
// one-element call. Every path reports failures as the version-2 code of the
// call that failed.
ncm::v2_result read_selection(int ncid, int varid, int nd, const std::vector<long> &start,
                              const std::vector<long> &count, const std::vector<long> &stride, bool all_single,
                              bool strided, size_t elsize, char *data)
{
    if (all_single) return ncm::locked_v2([&] { return ncvarget1(ncid, varid, start.data(), data); });
    if (strided) {
        ncm::slab_plan plan = ncm::plan_slab_read(nd, count.data(), stride.data(), elsize);
        std::vector<char> buffer;
        if (plan.use_slabs) {
            try {
                buffer.resize(plan.slab_elements * elsize);
            } catch (const std::bad_alloc &) {
                plan.use_slabs = false;  // the strided request needs no work memory
            }
        }
        if (plan.use_slabs) {
            int error = 0;
            int result = ncm::locked([&] {
                return ncm::read_by_slabs(plan, ncid, varid, nd, start.data(), count.data(), stride.data(), elsize,
                                          buffer.data(), data, &error);
            });
            return ncm::v2_result{result, result == -1 ? error : 0};
        }
        return ncm::locked_v2(
            [&] { return ncvargetg(ncid, varid, start.data(), count.data(), stride.data(), nullptr, data); });
    }
    return ncm::locked_v2([&] { return ncvarget(ncid, varid, start.data(), count.data(), data); });
}

// A file whose header claims more records than its size holds shows only the
// records it holds; a position at that count is refused as the library
// refuses one at the end of any dimension.
bool past_held_records(ncm_variable_object *var, ncm_file_object *file, int64_t first_position)
{
    if (!var->unlimited || file->record_limit == SIZE_MAX || first_position < 0 ||
        static_cast<uint64_t>(first_position) < file->record_limit)
        return false;
    ncm_report_v2_error(NC_EINVALCOORDS);
    return true;
}

// The first steps of every data read: the file must be open, the variable's
// type must have an element type, and the file goes to data mode.
bool begin_read(ncm_variable_object *var, ncm_file_object *file)
{
    if (!ncm_check_open(file)) return false;
    if (var->type == ncm::type_none) {
        ncm_report_no_element_type();
        return false;
    }
    ncm_set_define_mode(file, 0);
    return true;
}

}  // namespace

PyObject *ncm_variable_read_array(ncm_variable_object *var, ncm_index *indices)
{
    ncm_index_holder records(indices);
    const ncm_file_hold file(var->file);
    if (!begin_read(var, file.get())) return nullptr;

    // Normalise the records in place and collect the result shape. Counts and
    // the total are kept in 64 bits: a selection may exceed 2^31 elements.
    const int nd = var->nd;
    std::vector<Py_ssize_t> shape;
    try {
        shape.reserve(static_cast<size_t>(nd));
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    Py_ssize_t total = 1;
    bool illegal = false, too_big = false;
    for (int i = 0; i < nd; i++) {
        ncm_index &r = indices[i];
        // Every record is visited even after an illegal one; only legal ones
        // give a count.
        if (r.stride < 1) illegal = true;
        int64_t length = static_cast<int64_t>(var->lengths[i]);
        if (length > INT32_MAX) length = INT32_MAX;
        r.start = normalise(r.start, length);
        if (r.single) {
            r.stop = r.start == INT32_MAX ? INT32_MAX : r.start + 1;
            continue;
        }
        r.stop = normalise(r.stop, length);
        if (r.stride < 1) continue;
        int64_t span = static_cast<int64_t>(r.stop) - r.start;
        Py_ssize_t count = span <= 0 ? 0 : static_cast<Py_ssize_t>((span + r.stride - 1) / r.stride);
        shape.push_back(count);
        if (__builtin_mul_overflow(total, count, &total)) too_big = true;
    }
    if (illegal) {
        PyErr_SetString(PyExc_IndexError, "illegal index");
        return nullptr;
    }
    // An empty selection needs no memory, however large its other counts.
    Py_ssize_t bytes;
    if (total != 0 && (too_big || __builtin_mul_overflow(total, static_cast<Py_ssize_t>(ncm_element_size(var->type)), &bytes)))
        return PyErr_NoMemory();

    PyObject *result = ncm::array_new(static_cast<int>(shape.size()), shape.data(), var->type);
    if (result == nullptr) return nullptr;
    if (total == 0) return result;  // nothing selected: no library call
    if (!ncm_check_open(file.get())) {  // closed meanwhile
        Py_DECREF(result);
        return nullptr;
    }

    if (nd > 0 && past_held_records(var, file.get(), indices[0].start)) {
        Py_DECREF(result);
        return nullptr;
    }

    // One library call writes the whole selection straight into the result,
    // unless the direct path reads it.
    ncm::v2_result status;
    const int ncid = file.get()->id, varid = var->id;
    void *data = ncm::array_data(result);
    if (nd == 0) {
        long position[1] = {0};
        if (ncm_direct_read(file.get(), var, nullptr, nullptr, nullptr, static_cast<char *>(data))) return result;
        if (!ncm_check_open(file.get())) {  // closed while the direct path tried
            Py_DECREF(result);
            return nullptr;
        }
        status = ncm::locked_v2([&] { return ncvarget1(ncid, varid, position, data); });
    } else {
        std::vector<long> start, count, stride;
        try {
            start.resize(static_cast<size_t>(nd));
            count.resize(static_cast<size_t>(nd));
            stride.resize(static_cast<size_t>(nd));
        } catch (const std::bad_alloc &) {
            Py_DECREF(result);
            return PyErr_NoMemory();
        }
        bool all_single = true, strided = false;
        for (int i = 0, k = 0; i < nd; i++) {
            start[i] = indices[i].start;
            count[i] = indices[i].single ? 1 : static_cast<long>(shape[k++]);
            // With one position the stride does not matter; the library
            // refuses a stride of INT32_MAX, which a saturated step becomes.
            stride[i] = count[i] == 1 ? 1 : indices[i].stride;
            all_single = all_single && indices[i].single;
            strided = strided || stride[i] > 1;
        }
        if (ncm_direct_read(file.get(), var, start.data(), count.data(), stride.data(), static_cast<char *>(data)))
            return result;
        if (!ncm_check_open(file.get())) {  // closed while the direct path tried
            Py_DECREF(result);
            return nullptr;
        }
        status = read_selection(ncid, varid, nd, start, count, stride, all_single, strided,
                                ncm_element_size(var->type), static_cast<char *>(data));
    }
    if (status.failed()) {
        Py_DECREF(result);
        ncm_report_v2_error(status.error);
        return nullptr;
    }
    return result;
}

PyObject *ncm_variable_read_string(ncm_variable_object *var)
{
    if (var->type != ncm::type_char || var->nd != 1) {
        ncm_raise_io("not a string variable");
        return nullptr;
    }
    const ncm_file_hold file(var->file);
    if (!ncm_check_open(file.get())) return nullptr;
    ncm_set_define_mode(file.get(), 0);

    // Only the stored number of characters is asked for, so the buffer holds
    // what the library delivers even when the record dimension has grown
    // through another variable since the lengths were cached.
    size_t length = var->lengths[0];
    std::vector<char> buffer;
    try {
        buffer.assign(length + 1, '\0');
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    if (!ncm_check_open(file.get())) return nullptr;  // closed meanwhile
    const int ncid = file.get()->id, varid = var->id;
    int status = NC_NOERR;
    if (length > 0) {
        size_t start = 0;
        status = ncm::locked([&] { return nc_get_vara_text(ncid, varid, &start, &length, buffer.data()); });
    }
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return nullptr;
    }
    buffer[length] = '\0';
    return PyUnicode_DecodeUTF8(buffer.data(), static_cast<Py_ssize_t>(std::strlen(buffer.data())),
                                "surrogateescape");
}

namespace {

// The positions of a subscript that names one element (an integer per
// dimension), or false when it is anything else.
bool single_element_positions(ncm_variable_object *var, PyObject *subscript, long *positions)
{
    if (var->nd == 0 || var->nd > NC_MAX_VAR_DIMS) return false;
    const bool tuple = PyTuple_Check(subscript);
    if ((tuple ? PyTuple_GET_SIZE(subscript) : 1) != var->nd) return false;
    for (int i = 0; i < var->nd; ++i) {
        PyObject *item = tuple ? PyTuple_GET_ITEM(subscript, i) : subscript;
        int32_t value;
        if (!PyLong_Check(item) || ncm_index_value(item, &value) < 0) {
            PyErr_Clear();
            return false;
        }
        int64_t length = static_cast<int64_t>(var->lengths[i]);
        positions[i] = normalise(value, length > INT32_MAX ? INT32_MAX : length);
    }
    return true;
}

// v[i, j, k]: the same checks, normalisation and library call as the general
// reader, without index records or a zero-dimensional array in between.
PyObject *read_single_element(ncm_variable_object *var, const long *positions)
{
    const ncm_file_hold file(var->file);
    if (!begin_read(var, file.get())) return nullptr;
    if (!ncm_check_open(file.get())) return nullptr;  // closed meanwhile
    if (past_held_records(var, file.get(), positions[0])) return nullptr;
    alignas(8) char element[8];
    if (ncm_direct_read_one(file.get(), var, positions, element)) return ncm::array_scalar(var->type, element);
    if (!ncm_check_open(file.get())) return nullptr;  // closed while the direct path tried
    const int ncid = file.get()->id, varid = var->id;
    ncm::v2_result status = ncm::locked_v2([&] { return ncvarget1(ncid, varid, positions, element); });
    if (status.failed()) {
        ncm_report_v2_error(status.error);
        return nullptr;
    }
    return ncm::array_scalar(var->type, element);
}

}  // namespace

PyObject *ncm_variable_subscript(PyObject *self, PyObject *subscript)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    long positions[NC_MAX_VAR_DIMS];
    if (single_element_positions(var, subscript, positions)) return read_single_element(var, positions);
    ncm_index *indices;
    if (ncm_is_simple_slice(subscript)) {
        // v[i:j]: the bounds as the sequence protocol would deliver them.
        if (var->nd == 0) {
            PyErr_SetString(PyExc_TypeError, "Not a sequence");
            return nullptr;
        }
        Py_ssize_t i, j;
        if (ncm_simple_slice_bounds(var, subscript, &i, &j) < 0) return nullptr;
        indices = ncm_slice_to_indices(var, i, j);
    } else {
        indices = ncm_subscript_to_indices(var, subscript);
    }
    if (indices == nullptr) return nullptr;
    return ncm::array_return(ncm_variable_read_array(var, indices));
}

PyObject *ncm_variable_item(PyObject *self, Py_ssize_t i)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    ncm_index *indices = ncm_item_to_indices(var, i);
    if (indices == nullptr) return nullptr;
    return ncm::array_return(ncm_variable_read_array(var, indices));
}

PyObject *ncm_variable_get_value(PyObject *self, PyObject *args)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (!PyArg_ParseTuple(args, "")) return nullptr;
    ncm_index *indices = nullptr;  // a scalar variable needs no records
    if (var->nd > 0) {
        indices = ncm_variable_full_indices(var);
        if (indices == nullptr) return nullptr;
    }
    return ncm::array_return(ncm_variable_read_array(var, indices));
}
