// Reading data: the hyperslab reader, the string reader and the read paths of
// NetCDFVariable (subscript, item, getValue).
#include "variable/variable.h"

#include "core/boundary.h"
#include "core/library_call.h"
#include "core/per_dimension.h"
#include "core/report.h"
#include "core/types.h"
#include "file/file.h"
#include "format/direct_read.h"
#include "format/run_plan.h"
#include "numpy/array.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Positions, counts and steps go to the version-2 calls as long.
static_assert(sizeof(long) >= sizeof(int64_t), "64-bit positions need a 64-bit long");

// The version-2 form of a library status: the version-2 calls leave the
// status of the call they make in ncerr, so the codes are the same.
ncm::v2_result as_v2(int status) { return status == NC_NOERR ? ncm::v2_result{0, 0} : ncm::v2_result{-1, status}; }

// One element (count null) or a contiguous hyperslab read with the typed call
// of the variable's type, in one bracket. The positions are normalised, so
// they convert to the library's unsigned ones as they are.
ncm::v2_result read_contiguous(ncm_file_object *file, const ncm::library_calls &library, int varid, int nd,
                               const long *start, const long *count, void *data)
{
    ncm::per_dimension<size_t> first(static_cast<size_t>(nd)), extent(static_cast<size_t>(nd));
    for (int i = 0; i < nd; ++i) {
        first[i] = static_cast<size_t>(start[i]);
        if (count) extent[i] = static_cast<size_t>(count[i]);
    }
    // A variable without dimensions takes the position 0.
    const size_t origin[1] = {0};
    const size_t *position = nd > 0 ? first.data() : origin;
    return as_v2(ncm::file_call(file, ncm::file_mode::data, [&](int ncid) {
        return count ? library.get_vara(ncid, varid, position, extent.data(), data)
                     : library.get_var1(ncid, varid, position, data);
    }));
}

// The library read of a normalised, non-empty selection, straight into the
// result's data. A strided selection goes through contiguous slabs when that
// is cheaper than the library's strided request; a single element through the
// one-element call. Every path reports failures as the version-2 code of the
// call that failed, or the closed-file status.
ncm::v2_result read_selection(ncm_file_object *file, const ncm::library_calls &library, int varid, int nd,
                              const long *start, const long *count, const long *stride, bool all_single, bool strided,
                              size_t elsize, char *data)
{
    constexpr auto data_mode = ncm::file_mode::data;
    if (all_single) return read_contiguous(file, library, varid, nd, start, nullptr, data);
    if (strided) {
        ncm::run_plan plan = ncm::plan_slab_read(nd, count, stride, elsize);
        std::vector<char> buffer;
        if (!plan.one_request && !plan.dense) {
            try {
                buffer.resize(plan.buffer);
            } catch (const std::bad_alloc &) {
                plan.one_request = true;  // the strided request needs no work memory
            }
        }
        if (!plan.one_request) {
            int error = 0;
            int result = ncm::file_call(file, data_mode, [&](int ncid) {
                return ncm::read_by_slabs(plan, ncid, varid, nd, start, count, stride, elsize, buffer.data(), data,
                                          &error);
            });
            if (result == ncm::status_file_closed) return ncm::v2_result{-1, result};
            return ncm::v2_result{result, result == -1 ? error : 0};
        }
        return ncm::file_call_v2(file, data_mode,
                                 [&](int ncid) { return ncvargetg(ncid, varid, start, count, stride, nullptr, data); });
    }
    return read_contiguous(file, library, varid, nd, start, count, data);
}

// A file whose header claims more records than its size holds shows only the
// records it holds; a position at that count is refused as the library
// refuses one at the end of any dimension.
bool past_held_records(ncm_variable_object *var, ncm_file_object *file, int64_t first_position)
{
    if (!var->unlimited || first_position < 0) return false;
    const size_t limit = ncm::file_record_limit(file);
    if (limit == SIZE_MAX || static_cast<uint64_t>(first_position) < limit) return false;
    ncm_report_v2_error(NC_EINVALCOORDS);
    return true;
}

}  // namespace

// The first steps of every data read: the file must be open, the variable's
// type must have an element type, and the file goes to data mode.
int ncm::begin_read(ncm_variable_object *var, ncm_file_object *file)
{
    if (ncm::require_open(file) < 0) return -1;
    if (var->type == ncm::element_type::none) {
        ncm::report_no_element_type();
        return -1;
    }
    return ncm_set_define_mode(file, 0);
}

namespace {

using ncm::begin_read;

int64_t cached_record_count(const ncm_variable_object *var)
{
    const size_t length = ncm::cached_length(var, 0);
    return length > INT64_MAX ? INT64_MAX : static_cast<int64_t>(length);
}

// A single record position at or past the record count the variable last
// saw, which normalisation put at that count for the library to refuse. The
// file may hold more records by now (sync() of a read-only file, records
// written through another variable, a library opened late on a file that
// grew), so the count is asked again: a position the file now holds is read
// where it is, never at the count it was put at. A position past the new
// count is refused here in the classic formats, with the library's answer
// for it, as the library's own count may be past the variable's (a file
// that answers from its header walk shows the records it had when opened).
// 0, or -1 with OSError.
int place_past_records(ncm_variable_object *var, ncm_file_object *file, int64_t requested, ncm::placed_range &placed)
{
    if (!ncm_variable_shape(var)) return -1;
    const int64_t count = cached_record_count(var);
    placed.start = ncm::normalise_position(requested, count);
    if (placed.start < count) return 0;
    if (ncm::is_netcdf4(file->format)) return 0;
    ncm_report_v2_error(NC_EINVALCOORDS);
    return -1;
}

PyObject *no_memory()
{
    ncm::raise_out_of_memory();
    return nullptr;
}

// A read's selection after normalisation: the result's shape and the library
// request that fills it.
struct read_request {
    explicit read_request(size_t nd) : shape(nd), start(nd), count(nd), stride(nd) {}
    ncm::per_dimension<Py_ssize_t> shape;  // one count per range without `single`
    int rank = 0;                          // the counts in shape
    bool empty = false;                    // some count is zero
    bool too_big = false;                  // the element count does not fit a Py_ssize_t
    Py_ssize_t total = 1;                  // the element count, unless too_big
    ncm::per_dimension<long> start, count, stride;
    bool all_single = true, strided = false;
};

// The result's shape and the library's start, count and stride for a
// normalised selection. The total is multiplied only while it cannot wrap: a
// wrapped product could reach zero and pass for an empty selection.
void plan_library_read(const ncm::selection &ranges, const ncm::per_dimension<ncm::placed_range> &placed, int nd,
                       read_request &request)
{
    for (int i = 0; i < nd; i++) {
        const ncm::placed_range &p = placed[i];
        if (!ranges[i].single) {
            const auto count = static_cast<Py_ssize_t>(p.count);
            request.shape[static_cast<size_t>(request.rank++)] = count;
            if (count == 0)
                request.empty = true;
            else if (!request.too_big && __builtin_mul_overflow(request.total, count, &request.total))
                request.too_big = true;
        }
        request.start[i] = p.start;
        request.count[i] = static_cast<long>(p.count);
        // With one position the stride does not matter; the library refuses
        // strides past the dimension, which a saturated step is.
        request.stride[i] = request.count[i] == 1 ? 1 : ranges[i].stride;
        request.all_single = request.all_single && ranges[i].single;
        request.strided = request.strided || request.stride[i] > 1;
    }
}

// The library refuses a step of 2^31 - 1 or more between two positions it
// reads ("Illegal stride"); the direct path, which could read them, refuses
// them alike, so both paths answer every subscript the same. A dimension of
// one position has its step set to 1 before (plan_library_read).
bool refused_stride(const long *count, const long *stride, int nd)
{
    for (int i = 0; i < nd; ++i) {
        if (count[i] > 1 && stride[i] >= INT32_MAX) {
            ncm_report_v2_error(NC_ESTRIDE);
            return true;
        }
    }
    return false;
}

}  // namespace

PyObject *ncm_variable_read_array(ncm_variable_object *var, ncm_index *records)
{
    const ncm::index_records owner(records);  // freed on every path
    if (!ncm::index_records_given(var, records)) return nullptr;
    ncm::selection wide = ncm::widen(records, var->nd);
    return ncm::read_variable(var, wide);
}

PyObject *ncm::read_variable(ncm_variable_object *var, const selection &ranges)
{
    const auto file = ncm::variable_file(var);
    if (begin_read(var, file.get()) < 0) return nullptr;

    const int nd = var->nd;
    ncm::per_dimension<ncm::placed_range> placed(static_cast<size_t>(nd));
    if (ncm::normalise_selection(var, ranges, -1, placed) < 0) return nullptr;
    read_request request(static_cast<size_t>(nd));
    plan_library_read(ranges, placed, nd, request);
    // Nothing selected asks for no element, whatever the record position.
    if (!request.empty && nd > 0 && ranges[0].single && var->unlimited && placed[0].start >= cached_record_count(var)) {
        if (place_past_records(var, file.get(), ranges[0].start, placed[0]) < 0) return nullptr;
        request.start[0] = placed[0].start;
    }
    // An empty selection needs no memory, however large its other counts.
    Py_ssize_t bytes;
    const auto element_size = static_cast<Py_ssize_t>(ncm::element_size(var->type));
    if (!request.empty && (request.too_big || __builtin_mul_overflow(request.total, element_size, &bytes)))
        return no_memory();

    auto result = ncm::owned::steal(ncm::array_new(request.rank, request.shape.data(), var->type));
    if (!result || request.empty) return result.release();  // nothing selected: no library call
    char *data = static_cast<char *>(ncm::array_data(result.get()));
    if (!ncm::read_region(var, file.get(), request.start.data(), request.count.data(), request.stride.data(),
                          request.all_single, request.strided, data))
        return nullptr;
    return result.release();
}

bool ncm::read_region(ncm_variable_object *var, ncm_file_object *file, const long *start, const long *count,
                      const long *stride, bool all_single, bool strided, char *data)
{
    const int nd = var->nd;
    if (nd > 0 && past_held_records(var, file, start[0])) return false;
    if (refused_stride(count, stride, nd)) return false;

    // One library call writes the whole selection straight into its place,
    // unless the direct path reads it.
    const int varid = var->id;
    // What the file holds is judged from its size, on both paths alike: the
    // library would fill data past the end from whatever its buffer held.
    const auto layout = ncm::file_layout(file);
    ncm::held_region held;
    if (ncm::check_file_holds(layout.get(), varid, var->type, nd, start, count, stride, false, &held) < 0) return false;
    if (!held.partial) {
        const auto direct = ncm::file_direct(file);
        if (ncm::direct_read(direct.get(), varid, var->type, nd, start, count, stride, data)) return true;
        if (PyErr_Occurred()) return false;  // a source only the direct path reads
        // A direct read that came up short may have met a file that shrank.
        if (direct && ncm::check_file_holds(layout.get(), varid, var->type, nd, start, count, stride, true, &held) < 0)
            return false;
    }
    const ncm::library_calls &library = ncm::traits_of(var->type).calls;
    const ncm::v2_result status = nd == 0 ? read_contiguous(file, library, varid, 0, nullptr, nullptr, data)
                                          : read_selection(file, library, varid, nd, start, count, stride, all_single,
                                                           strided, ncm::element_size(var->type), data);
    if (status.failed()) {
        ncm_report_v2_error(status.error);
        return false;
    }
    ncm::zero_unheld(layout.get(), varid, var->type, nd, start, count, stride, held, data);
    return true;
}

PyObject *ncm_variable_read_string(ncm_variable_object *var)
{
    if (var->type != ncm::element_type::character || var->nd != 1) {
        ncm::raise_io("not a string variable");
        return nullptr;
    }
    const auto file = ncm::variable_file(var);
    if (ncm::require_open(file.get()) < 0) return nullptr;
    if (ncm_set_define_mode(file.get(), 0) < 0) return nullptr;

    // Only the stored number of characters is asked for, so the buffer holds
    // what the library delivers even when the record dimension has grown
    // through another variable since the lengths were cached.
    size_t length = ncm::cached_length(var, 0);
    std::vector<char> buffer;
    try {
        buffer.assign(length + 1, '\0');
    } catch (const std::bad_alloc &) {
        return no_memory();
    }
    const int varid = var->id;
    int status = NC_NOERR;
    const long first = 0, stride = 1, count = static_cast<long>(length);
    const auto source = ncm::file_direct(file.get());
    const bool direct =
        length > 0 && ncm::direct_read(source.get(), var->id, var->type, 1, &first, &count, &stride, buffer.data());
    if (PyErr_Occurred()) return nullptr;
    if (length > 0 && !direct) {
        size_t start = 0;
        status = ncm::file_call(file.get(), ncm::file_mode::data, [&](int ncid) {
            return nc_get_vara_text(ncid, varid, &start, &length, buffer.data());
        });
    }
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return nullptr;
    }
    buffer[length] = '\0';
    return PyUnicode_DecodeUTF8(buffer.data(), static_cast<Py_ssize_t>(std::strlen(buffer.data())), "surrogateescape");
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
        int64_t value;
        if (!PyLong_Check(item) || ncm::index_value(item, &value) < 0) {
            PyErr_Clear();
            return false;
        }
        const auto length = static_cast<int64_t>(ncm::cached_length(var, i));
        // A record past the count last seen is placed by the general reader.
        if (i == 0 && var->unlimited && value >= length) return false;
        positions[i] = ncm::normalise_position(value, length);
    }
    return true;
}

// v[i, j, k]: the same checks, normalisation and library call as the general
// reader, without index records or a zero-dimensional array in between.
PyObject *read_single_element(ncm_variable_object *var, const long *positions)
{
    const auto file = ncm::variable_file(var);
    if (begin_read(var, file.get()) < 0) return nullptr;
    if (past_held_records(var, file.get(), positions[0])) return nullptr;
    alignas(8) char element[8];
    const auto layout = ncm::file_layout(file.get());
    ncm::held_region held;
    if (ncm::check_file_holds(layout.get(), var->id, var->type, var->nd, positions, nullptr, nullptr, false, &held) < 0)
        return nullptr;
    if (!held.partial) {
        const auto direct = ncm::file_direct(file.get());
        if (ncm::direct_read_one(direct.get(), var->id, var->type, var->nd, positions, element))
            return ncm::array_scalar(var->type, element);
        if (PyErr_Occurred()) return nullptr;
        if (direct && ncm::check_file_holds(layout.get(), var->id, var->type, var->nd, positions, nullptr, nullptr,
                                            true, &held) < 0)
            return nullptr;
    }
    const ncm::v2_result status =
        read_contiguous(file.get(), ncm::traits_of(var->type).calls, var->id, var->nd, positions, nullptr, element);
    if (status.failed()) {
        ncm_report_v2_error(status.error);
        return nullptr;
    }
    ncm::zero_unheld(layout.get(), var->id, var->type, var->nd, positions, nullptr, nullptr, held, element);
    return ncm::array_scalar(var->type, element);
}

}  // namespace

PyObject *ncm::variable_subscript(PyObject *self, PyObject *subscript)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    long positions[NC_MAX_VAR_DIMS];
    if (single_element_positions(var, subscript, positions)) return read_single_element(var, positions);
    ncm::selection ranges;
    ncm::outer_axes axes;
    if (ncm::subscript_selection(var, subscript, ncm::subscript_use::read, ranges, axes) < 0) return nullptr;
    if (!axes.empty()) return ncm::array_return(ncm::read_outer(var, ranges, axes));
    return ncm::array_return(ncm::read_variable(var, ranges));
}

PyObject *ncm::variable_item(PyObject *self, Py_ssize_t i)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    ncm::selection ranges;
    if (ncm::item_selection(var, i, ranges) < 0) return nullptr;
    return ncm::array_return(ncm::read_variable(var, ranges));
}

PyObject *ncm::variable_get_value(PyObject *self, PyObject *args)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (!PyArg_ParseTuple(args, "")) return nullptr;
    ncm::selection ranges = ncm::full_selection(var);  // none for a scalar variable
    return ncm::array_return(ncm::read_variable(var, ranges));
}
