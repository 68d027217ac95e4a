// Operations that change an open file, and the file's Python methods.
#include "file/file.h"
#include "file/variable_options.h"

#include "core/boundary.h"
#include "core/library_call.h"
#include "core/object_names.h"
#include "core/report.h"
#include "core/text.h"
#include "core/types.h"
#include "file/attributes.h"
#include "variable/variable.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The history line goes in before the close, since adding it needs an open, writable file. A
// history failure does not stop the close: it ends as a RuntimeWarning, and the call still returns
// what file_closed_bytes gives for the closed file.
PyObject *file_close_method(PyObject *self, PyObject *args)
{
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    const char *line = nullptr;
    if (!PyArg_ParseTuple(args, "|z:close", &line)) return nullptr;
    // Without an argument, or with None, `line` stays null and the history step is skipped.
    const bool history_failed = line && ncm_file_add_history(file, line) < 0;
    ncm::saved_error history_failure;  // empty unless the history line failed
    const int closed = ncm_file_close(file);
    if (history_failed) {
        // The close's own failure is the one the caller sees.
        if (closed < 0) return nullptr;
        // warn_history_failure reads the pending error, so the saved one has to be put back before
        // the call.
        history_failure.restore();
        // A warning filter set to "error" turns the warning into an exception. The file is closed
        // by then, and the caller gets the exception instead of the bytes.
        if (ncm::warn_history_failure() < 0) return nullptr;
    }
    if (closed < 0) return nullptr;
    return ncm::file_closed_bytes(file);
}

// None and the integer 0 both arrive as size 0, which ncm_file_create_dimension takes as the
// unlimited dimension. Negative sizes are not checked here; they go on to the library.
PyObject *file_create_dimension_method(PyObject *self, PyObject *args)
{
    const char *name;
    PyObject *size_object;
    if (!PyArg_ParseTuple(args, "sO:createDimension", &name, &size_object)) return nullptr;
    long size = 0;
    if (size_object != Py_None) {
        if (!PyIndex_Check(size_object)) {
            PyErr_SetString(PyExc_TypeError, "size must be None or integer");
            return nullptr;
        }
        // PyNumber_Index takes whatever has __index__, such as a NumPy integer, and gives the real
        // int that the conversion below needs. A float has been turned away by PyIndex_Check.
        const auto index = ncm::owned::steal(PyNumber_Index(size_object));
        if (!index) return nullptr;
        int overflow = 0;
        // On overflow this call returns -1 and sets the flag but raises nothing, so the exception
        // has to be made here. The limit is that of C long: where long has 32 bits, 2147483648 is
        // already too large.
        size = PyLong_AsLongAndOverflow(index.get(), &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "dimension size too large");
            return nullptr;
        }
        // -1 is also a valid result, so it counts as a failure just when an error is pending.
        if (size == -1 && PyErr_Occurred()) return nullptr;
    }
    if (ncm_file_create_dimension(reinterpret_cast<ncm_file_object *>(self), name, size) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The lengths of the named dimensions as the file object knows them (0 for
// the unlimited one, and for a name it does not know, which the library
// refuses later), for checking the storage options.
bool dimension_lengths(ncm_file_object *file, const std::vector<const char *> &names, std::vector<size_t> *lengths)
{
    // One length is pushed per name, in order, so that lengths[i] belongs to names[i]. For
    // dimensions ("time", "x") with time unlimited and x of 10 the result is {0, 10}.
    for (const char *name : names) {
        PyObject *found = nullptr;
        if (ncm::dict_get_ref(file->dimensions, name, &found) < 0) return false;
        const auto length = ncm::owned::steal(found);
        size_t n = 0;
        // The unlimited dimension is stored as None, which is no int, and a name not found leaves
        // `length` empty; both keep n at 0.
        if (length && PyLong_Check(length.get())) {
            n = PyLong_AsSize_t(length.get());
            if (n == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
        }
        lengths->push_back(n);
    }
    return true;
}

// Collects the arguments, checks them against the file's format, and leaves the definition to
// ncm::create_variable. The parsed objects are borrowed from args and kwargs. The `$` in the
// format string makes the parameters after `dimensions` keyword-only, and the pointers must stay
// in the order of `keywords`.
PyObject *file_create_variable_method(PyObject *self, PyObject *args, PyObject *kwargs)
{
    // clang-format off
    static const char *keywords[] = {"varname", "datatype", "dimensions", "fill_value", "compression",
                                     "zlib", "complevel", "shuffle", "fletcher32", "chunksizes",
                                     "contiguous", "endian", "significant_digits", "quantize_mode", nullptr};
    // clang-format on
    const char *name;
    PyObject *datatype;
    PyObject *dimensions = nullptr;
    ncm::variable_keywords given;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|O!$OOOOOOOOOOO:createVariable", const_cast<char **>(keywords),
                                     &name, &datatype, &PyTuple_Type, &dimensions, &given.fill_value,
                                     &given.compression, &given.zlib, &given.complevel, &given.shuffle,
                                     &given.fletcher32, &given.chunksizes, &given.contiguous, &given.endian,
                                     &given.significant_digits, &given.quantize_mode))
        return nullptr;
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    // Without `dimensions`, or with an empty tuple, the count is 0 and the variable is a scalar.
    Py_ssize_t count = dimensions ? PyTuple_GET_SIZE(dimensions) : 0;
    std::vector<const char *> names;
    names.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PyTuple_GET_ITEM(dimensions, i);
        // The text belongs to the str object, which the tuple keeps alive during the call, so
        // `names` may hold bare pointers without copies.
        const char *text = PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
        if (!text) {
            // An item that is no str arrives here with no error pending and gets the TypeError. A
            // str that UTF-8 cannot encode, such as a lone surrogate, has raised
            // UnicodeEncodeError, which goes on unchanged.
            if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "dimension name must be a string");
            }
            return nullptr;
        }
        names.push_back(text);
    }
    // The count is cast to int for create_variable further down, so a larger one has to be refused
    // first.
    if (count > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "too many dimensions");
        return nullptr;
    }
    // A closed or read-only file says so before any argument is looked at.
    if (ncm::require_writable(file) < 0) return nullptr;
    const ncm::file_format *format = ncm::format_numbered(file->format);
    // A format number that the table lacks is treated as NETCDF4, as format_name does; `format` is
    // dereferenced below and must not be null.
    if (!format) format = ncm::format_named("NETCDF4");
    nc_type type = NC_NAT;
    if (ncm::datatype_argument(datatype, *format, &type) < 0) return nullptr;
    std::vector<size_t> lengths;
    ncm::variable_options options;
    // The order matters: the lengths have to be filled in before parse_variable_options reads
    // them, and `||` runs the two from left to right and stops at the first failure.
    if (!dimension_lengths(file, names, &lengths) ||
        ncm::parse_variable_options(given, *format, type, lengths, &options) < 0)
        return nullptr;
    return reinterpret_cast<PyObject *>(
        ncm::create_variable(file, name, type, names.data(), static_cast<int>(count), &options));
}

// set_fill(on): the library's fill mode for the data written from now on
// (nc_set_fill); the earlier mode is returned, True for filling.
PyObject *file_set_fill_mode(ncm_file_object *file, bool on)
{
    int old_mode = NC_FILL;
    const int status = ncm::file_call(file, ncm::file_mode::as_is,
                                      [&](int ncid) { return nc_set_fill(ncid, on ? NC_FILL : NC_NOFILL, &old_mode); });
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return nullptr;
    }
    return PyBool_FromLong(old_mode == NC_FILL);
}

// The `p` conversion takes the truth value of any object, so set_fill(0) is the same as
// set_fill(False).
PyObject *file_set_fill_method(PyObject *self, PyObject *args)
{
    int on;
    if (!PyArg_ParseTuple(args, "p:set_fill", &on)) return nullptr;
    return file_set_fill_mode(reinterpret_cast<ncm_file_object *>(self), on != 0);
}

// Drops the earlier mode, which file_set_fill_mode returns as a new reference, and gives None. A
// null result means that an error is pending and is passed on.
PyObject *file_set_fill_on_method(PyObject *self, PyObject *)
{
    PyObject *old = file_set_fill_mode(reinterpret_cast<ncm_file_object *>(self), true);
    if (!old) return nullptr;
    Py_DECREF(old);
    Py_RETURN_NONE;
}

PyObject *file_set_fill_off_method(PyObject *self, PyObject *)
{
    PyObject *old = file_set_fill_mode(reinterpret_cast<ncm_file_object *>(self), false);
    if (!old) return nullptr;
    Py_DECREF(old);
    Py_RETURN_NONE;
}

// Renames the dimension or variable named old_name in the library: its id
// by `find` (nc_inq_dimid, nc_inq_varid), then `rename` (nc_rename_dim,
// nc_rename_var), in define mode for a writable file. 0, or -1 with the
// library's status reported.
int rename_in_library(ncm_file_object *file, const char *old_name, const char *new_name,
                      int (*find)(int, const char *, int *), int (*rename)(int, int, const char *))
{
    // Lookup and rename share one file_call. When the old name is unknown, the status of `find`
    // becomes the result and `rename` is not called.
    const int status = ncm::file_call(file, ncm::renaming_mode(file), [&](int ncid) {
        int id = -1;
        const int found = find(ncid, old_name, &id);
        return found != NC_NOERR ? found : rename(ncid, id, new_name);
    });
    if (status == NC_NOERR) return 0;
    ncm_report_status(status);
    return -1;
}

// The library renames first, so a refused name leaves the dictionary as it was. The dictionary key
// follows after the library has accepted.
PyObject *file_rename_dimension_method(PyObject *self, PyObject *args)
{
    const char *old_name, *new_name;
    if (!PyArg_ParseTuple(args, "ss:renameDimension", &old_name, &new_name)) return nullptr;
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    if (rename_in_library(file, old_name, new_name, nc_inq_dimid, nc_rename_dim) < 0) return nullptr;
    if (ncm::rename_key(file->dimensions, old_name, new_name) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *file_rename_variable_method(PyObject *self, PyObject *args)
{
    const char *old_name, *new_name;
    if (!PyArg_ParseTuple(args, "ss:renameVariable", &old_name, &new_name)) return nullptr;
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    if (rename_in_library(file, old_name, new_name, nc_inq_varid, nc_rename_var) < 0) return nullptr;
    // The object is looked up under the old name, so this has to come before rename_key changes
    // the key. A variable that has no object, because the scan left it out, needs no new name
    // here.
    if (ncm_variable_object *var = ncm_file_get_variable(file, old_name))
        if (ncm::set_variable_name(var, new_name) < 0) return nullptr;
    if (ncm::rename_key(file->variables, old_name, new_name) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *file_rename_attribute_method(PyObject *self, PyObject *args)
{
    const char *old_name, *new_name;
    if (!PyArg_ParseTuple(args, "ss:renameAttribute", &old_name, &new_name)) return nullptr;
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    if (ncm::require_open(file) < 0) return nullptr;
    // A reserved name is answered from the object's state; no attribute
    // takes it by a rename either.
    if (ncm::reserved_index(ncm::file_reserved_names, new_name) >= 0) {
        ncm::report_reserved_name(new_name);
        return nullptr;
    }
    // NC_GLOBAL makes this the file's own attribute; the library and the `attributes` dictionary
    // are both handled by rename_attribute.
    if (ncm::rename_attribute(file, NC_GLOBAL, file->attributes, old_name, new_name) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Serves both `sync` and `flush` in the method table, so an argument error names sync for either.
PyObject *file_sync_method(PyObject *self, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":sync")) return nullptr;
    if (ncm_file_sync(reinterpret_cast<ncm_file_object *>(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Opens nothing: a file that has been closed raises here, so the same object cannot enter a second
// with-block after the first one closed it.
PyObject *file_enter_method(PyObject *self, PyObject *)
{
    if (ncm::require_open(reinterpret_cast<ncm_file_object *>(self)) < 0) return nullptr;
    return Py_NewRef(self);
}

// Closes the file when the with-block ends, however it ends; an exception
// from the block goes on (the method returns None, not True).
PyObject *file_exit_method(PyObject *self, PyObject *)
{
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    // A file already closed inside the block is left alone. When the close fails, its error is
    // raised from the with statement.
    if (file->open && ncm_file_close(file) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Lists names from three sources: the attributes dictionary, the reserved names, and the method
// and getter tables.
PyObject *file_dir_method(PyObject *self, PyObject *)
{
    return ncm::dir_names(reinterpret_cast<ncm_file_object *>(self)->attributes, ncm::file_reserved_names,
                          ncm::file_methods, Py_TYPE(self)->tp_getset);
}

}  // namespace

// Expects the history failure as the pending Python error and uses it up. Returns 0, or -1 when a
// warning filter has turned the warning into an exception.
int ncm::warn_history_failure()
{
    // The lambda's scope ends the saved error before the warning is issued, so that
    // PyErr_WarnFormat runs with no exception pending.
    const auto text = [] {
        ncm::saved_error failure;
        auto str = ncm::owned::steal(failure ? PyObject_Str(failure.value()) : nullptr);
        // When str() of the error itself fails, that second error is dropped and the warning reads
        // "history line not added: None".
        if (!str) PyErr_Clear();
        return str;
    }();
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "history line not added: %S", text ? text.get() : Py_None);
}

// createVariable takes a third argument for the keywords, so its pointer passes through void
// (*)(void) on the way to PyCFunction, and METH_KEYWORDS tells Python to call it with three.
// __exit__ needs METH_VARARGS because Python hands it the exception's type, value and traceback.
// __dir__ reads this same table, and the null entry marks its end.
PyMethodDef ncm::file_methods[] = {
    {"close", ncm::guarded<file_close_method>, METH_VARARGS, ""},
    {"createDimension", ncm::guarded<file_create_dimension_method>, METH_VARARGS, ""},
    {"createVariable",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ncm::guarded<file_create_variable_method>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"sync", ncm::guarded<file_sync_method>, METH_VARARGS, ""},
    {"set_fill", ncm::guarded<file_set_fill_method>, METH_VARARGS,
     "set_fill(on): the library's fill mode for data written from now on; returns the earlier one."},
    {"set_fill_on", ncm::guarded<file_set_fill_on_method>, METH_NOARGS, "The same as set_fill(True)."},
    {"set_fill_off", ncm::guarded<file_set_fill_off_method>, METH_NOARGS, "The same as set_fill(False)."},
    {"renameDimension", ncm::guarded<file_rename_dimension_method>, METH_VARARGS,
     "renameDimension(old, new): renames a dimension."},
    {"renameVariable", ncm::guarded<file_rename_variable_method>, METH_VARARGS,
     "renameVariable(old, new): renames a variable."},
    {"renameAttribute", ncm::guarded<file_rename_attribute_method>, METH_VARARGS,
     "renameAttribute(old, new): renames a global attribute."},
    {"flush", ncm::guarded<file_sync_method>, METH_VARARGS, "ensures that all modified data is written to the file"},
    {"__enter__", ncm::guarded<file_enter_method>, METH_NOARGS,
     "Returns the file itself, for use in a with statement."},
    {"__exit__", ncm::guarded<file_exit_method>, METH_VARARGS, "Closes the file at the end of a with statement."},
    {"__dir__", ncm::guarded<file_dir_method>, METH_NOARGS, "Lists the file's methods and attributes."},
    {nullptr, nullptr, 0, nullptr},
};

namespace {

// After a sync of a file open for reading the library may count more records
// than the variables last saw (another writer appended to it): each variable of
// the file asks for its lengths again, so that its shape and the positions
// counted from its end are those of the file now. 0, or -1 with an error.
int refresh_variable_lengths(ncm_file_object *file)
{
    // PyDict_Values makes a new list with its own references, so the loop does not depend on the
    // dictionary staying unchanged while shapes are asked for.
    const auto variables = ncm::owned::steal(PyDict_Values(file->variables));
    if (!variables) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(variables.get()); ++i) {
        PyObject *value = PyList_GET_ITEM(variables.get(), i);
        if (!PyObject_TypeCheck(value, &ncm::variable_type)) continue;
        // Called for its effect on the variable; the returned shape is just tested for null, which
        // means failure.
        if (!ncm_variable_shape(reinterpret_cast<ncm_variable_object *>(value))) return -1;
    }
    return 0;
}

}  // namespace

// Returns 0, or -1 with an error set. The file leaves define mode first, because the library
// refuses to sync a classic file that is still in it.
int ncm_file_sync(ncm_file_object *file)
{
    if (ncm::require_open(file) < 0) return -1;
    if (ncm_set_define_mode(file, 0) < 0) return -1;
    auto synced = ncm::file_call_v2(file, ncm::file_mode::data, [](int ncid) { return ncsync(ncid); });
    if (synced.failed()) {
        ncm_report_v2_error(synced.error);
        return -1;
    }
    // A writable file skips the refresh and is done once the library has synced.
    return file->writable ? 0 : refresh_variable_lengths(file);
}

// Size 0 means unlimited, and the file object keeps at most one such dimension, in netCDF-4 files
// too. The dictionary and recdim change after the library has accepted the definition, so a
// refused one leaves both as they were.
int ncm_file_create_dimension(ncm_file_object *file, const char *name, long size)
{
    if (ncm::require_writable(file) < 0) return -1;
    // recdim is -1 while the file has no unlimited dimension. The test comes before define mode is
    // entered, so this refusal does not change the file's mode.
    if (size == 0 && file->recdim != -1) {
        ncm::raise_refusal(NC_EUNLIMIT, "netcdf: there is already an unlimited dimension");
        return -1;
    }
    if (ncm_set_define_mode(file, 1) < 0) return -1;
    auto defined =
        ncm::file_call_v2(file, ncm::file_mode::define, [&](int ncid) { return ncdimdef(ncid, name, size); });
    if (defined.failed()) {
        ncm_report_v2_error(defined.error);
        return -1;
    }
    // Both branches yield a reference of their own, which `value` releases; the dictionary takes
    // another. An unlimited dimension is stored as None, one of 10 as the int 10.
    const auto value = ncm::owned::steal(size == 0 ? Py_NewRef(Py_None) : PyLong_FromLong(size));
    if (!value) return -1;
    int stored = PyDict_SetItemString(file->dimensions, name, value.get());
    if (stored < 0) return -1;
    // The id that the library gave becomes recdim, which create_variable compares with each
    // dimension of a new variable. If "time" is created first with None, its id 0 is stored, and a
    // second unlimited dimension is then refused.
    if (size == 0) file->recdim = static_cast<int>(defined.value);
    return 0;
}

// The null options mean no storage settings and no fill value, so the library's defaults apply.
ncm_variable_object *ncm_file_create_variable(ncm_file_object *file, const char *name, char typecode,
                                              const char **dimension_names, int ndims)
{
    return ncm::create_variable(file, name, ncm::nc_type_of_typecode(typecode), dimension_names, ndims, nullptr);
}

// Returns a new reference, or null with an error set. `options` may be null. Whatever can be
// refused beforehand (dimension names, their order, the compressor) is checked before nc_def_var,
// because a definition cannot be taken back.
ncm_variable_object *ncm::create_variable(ncm_file_object *file, const char *name, nc_type type,
                                          const char **dimension_names, int ndims, const variable_options *options)
{
    if (ncm::require_writable(file) < 0) return nullptr;
    // Define mode first, before any further check, so a failed definition
    // leaves the file in define mode whatever it failed on.
    if (ncm_set_define_mode(file, 1) < 0) return nullptr;
    ncm::malloc_ptr<int32_t> dimids = ncm::dimension_ids(ndims);
    // A scalar needs no ids, so a null array is a failure just for ndims above 0.
    if (ndims > 0 && !dimids) return nullptr;
    // True for NETCDF4_CLASSIC as well as NETCDF4, so both are free of the rule on the record
    // dimension's place.
    const bool netcdf4 = ncm::is_netcdf4(file->format);
    for (int i = 0; i < ndims; ++i) {
        // The ids come from the library and not from the dictionary, so an unknown name fails here
        // with the library's error.
        auto found = ncm::file_call_v2(file, ncm::file_mode::define,
                                       [&](int ncid) { return ncdimid(ncid, dimension_names[i]); });
        if (found.failed()) {
            ncm_report_v2_error(found.error);
            return nullptr;
        }
        // With recdim 0, the ids {0, 1} pass in every format, while {1, 0} meet the record
        // dimension at i = 1 and are refused in the classic ones. A recdim of -1 matches no id, as
        // ids start at 0.
        dimids.get()[i] = static_cast<int32_t>(found.value);
        // netCDF-4 files take the record dimension in any place, as the
        // library does; the classic formats only first.
        if (dimids.get()[i] == file->recdim && i != 0 && !netcdf4) {
            ncm::raise_refusal(NC_EUNLIMPOS, "netcdf: unlimited dimension must be first");
            return nullptr;
        }
    }
    if (options && options->compression != ncm::compressor::none) {
        const auto which = options->compression;
        bool available = true;
        // The lambda returns NC_NOERR whatever it finds, and the answer travels in `available`. A
        // bad status therefore means that the file call itself failed, not that the filter is
        // absent.
        const int status = ncm::file_call(file, ncm::file_mode::define, [&](int ncid) {
            available = ncm::compressor_available(ncid, which);
            return NC_NOERR;
        });
        if (status != NC_NOERR) {
            ncm_report_status(status);
            return nullptr;
        }
        if (!available) {
            PyErr_Format(PyExc_ValueError,
                         "createVariable(): compression='%s' needs the library's %s filter, which it does not find "
                         "(HDF5_PLUGIN_PATH names the folder of filter plugins)",
                         ncm::compressor_name(which), ncm::compressor_name(which));
            return nullptr;
        }
    }
    int varid = -1;
    // The storage settings are made in the bracket of the definition; when
    // the library refuses one, the variable is defined all the same (a
    // definition cannot be taken back) and the refusal is raised.
    int storage_status = NC_NOERR;
    // Two results leave the lambda: the returned status tells whether the variable exists, and
    // storage_status whether its settings were accepted. A failed definition skips the settings,
    // since varid would not be valid.
    int status = ncm::file_call(file, ncm::file_mode::define, [&](int ncid) {
        const int defined = nc_def_var(ncid, name, type, ndims, dimids.get(), &varid);
        if (defined == NC_NOERR && options) storage_status = ncm::apply_storage(ncid, varid, *options);
        return defined;
    });
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return nullptr;
    }
    // The id array moves into the new object, so `dimids` must not be used after this.
    auto var = ncm::new_variable(file, name, varid, ncm::element_of_nc_type(type), ndims, std::move(dimids));
    if (!var || PyDict_SetItemString(file->variables, name, reinterpret_cast<PyObject *>(var.get())) < 0)
        return nullptr;
    // From here on the variable is in the library and in the dictionary. A refused setting or fill
    // value raises, but the variable stays and can be found in file->variables.
    int failed = storage_status != NC_NOERR;
    if (failed)
        ncm_report_status(storage_status);
    else if (options && options->fill_value)
        failed = ncm_write_attribute(file, varid, var->attributes, "_FillValue", options->fill_value.get()) < 0;
    if (failed) return nullptr;
    // The dictionary holds its own reference; this one passes to the caller, who has to release
    // it.
    return var.release();
}

// A null `value` deletes the attribute, as Python's attribute deletion does. Reserved names are
// refused for both setting and deleting, before the file is put into define mode.
int ncm_file_set_attribute(ncm_file_object *file, const char *name, PyObject *value)
{
    if (ncm::require_writable(file) < 0) return -1;
    if (ncm::reserved_index(ncm::file_reserved_names, name) >= 0) {
        ncm::report_reserved_name(name);
        return -1;
    }
    if (ncm_set_define_mode(file, 1) < 0) return -1;
    if (!value) return ncm::delete_attribute(file, NC_GLOBAL, file->attributes, name);
    return ncm_write_attribute(file, NC_GLOBAL, file->attributes, name, value);
}

// `text` must be a terminated string and not null, since its length comes from strlen.
int ncm_file_set_attribute_string(ncm_file_object *file, const char *name, const char *text)
{
    const auto value = ncm::owned::steal(ncm::text_from_file(text, std::strlen(text)));
    if (!value) return -1;
    return ncm_file_set_attribute(file, name, value.get());
}

// Appends `line` to the history attribute after a newline, or starts the attribute with it. The
// value is padded with zero bytes, so later lines can fill the spare room while the attribute
// keeps its length. `line` must not be null. Returns 0, or -1 with an error set.
int ncm_file_add_history(ncm_file_object *file, const char *line)
{
    // The old text, as the bytes the file holds: lengths count bytes.
    std::string old_value;
    bool has_old = false;
    // An attribute that is absent, is no text or cannot be encoded counts as no old history, and
    // the new value takes its place.
    const auto old = ncm::owned::steal(ncm_file_get_attribute(file, "history"));
    if (old && PyUnicode_Check(old.get())) {
        // surrogateescape turns an escaped byte back into itself: U+DCE9 becomes the single byte
        // 0xE9, where plain UTF-8 encoding would fail.
        const auto encoded = ncm::owned::steal(PyUnicode_AsEncodedString(old.get(), "utf-8", "surrogateescape"));
        if (encoded) {
            old_value.assign(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
            has_old = true;
        }
    }
    // Drops an error left by the lookup or the encoding, which would otherwise still be pending
    // when the function succeeds.
    PyErr_Clear();

    const size_t line_length = std::strlen(line);
    const size_t old_length = has_old ? old_value.size() : 0;
    // strlen stops at the first zero byte, so this is the length of the text without its padding,
    // while old_length counts both.
    const size_t old_text = has_old ? std::strlen(old_value.c_str()) : 0;
    const size_t needed = has_old ? old_text + line_length + 1 : line_length;
    // A first line of 10 bytes gives 10 + 500 = 510. With those 510 bytes as the old value, a line
    // of 20 needs 10 + 20 + 1 = 31, which fits, so the length stays 510. Once 500 bytes are text,
    // the same line needs 521 and the length grows to 1021.
    const size_t length = needed <= old_length ? old_length : needed + 500;

    std::string history(length, '\0');
    if (has_old) {
        history.replace(0, old_text, old_value, 0, old_text);
        // The newline takes the place of the first padding byte. The index is in range because
        // `length` is at least old_text + line_length + 1.
        history[old_text] = '\n';
        history.replace(old_text + 1, line_length, line, line_length);
    } else {
        history.replace(0, line_length, line, line_length);
    }
    // The whole buffer is passed with its size, so the zero bytes at the end stay part of the
    // value.
    const auto value = ncm::owned::steal(ncm::text_from_file(history.data(), history.size()));
    if (!value) return -1;
    // The checks for a closed or read-only file are made in this call, so such a file fails here,
    // after the text has been built.
    return ncm_file_set_attribute(file, "history", value.get());
}
