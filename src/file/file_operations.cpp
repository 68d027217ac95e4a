// Operations that change an open file, and the file's Python methods.
#include "file/file.h"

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

PyObject *file_close_method(PyObject *self, PyObject *args)
{
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    const char *line = nullptr;
    if (!PyArg_ParseTuple(args, "|z:close", &line)) return nullptr;
    bool history_failed = line && ncm_file_add_history(file, line) < 0;
    PyObject *pending_type = nullptr, *pending_value = nullptr, *pending_traceback = nullptr;
    if (history_failed) PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
    int closed = ncm_file_close(file);
    if (history_failed) {
        if (closed < 0) {
            // The close's own failure is the one the caller sees.
            Py_XDECREF(pending_type);
            Py_XDECREF(pending_value);
            Py_XDECREF(pending_traceback);
            return nullptr;
        }
        PyErr_Restore(pending_type, pending_value, pending_traceback);
        if (ncm::warn_history_failure() < 0) return nullptr;
    }
    if (closed < 0) return nullptr;
    Py_RETURN_NONE;
}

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
        const auto index = ncm::owned::steal(PyNumber_Index(size_object));
        if (!index) return nullptr;
        int overflow = 0;
        size = PyLong_AsLongAndOverflow(index.get(), &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "dimension size too large");
            return nullptr;
        }
        if (size == -1 && PyErr_Occurred()) return nullptr;
    }
    if (ncm_file_create_dimension(reinterpret_cast<ncm_file_object *>(self), name, size) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *file_create_variable_method(PyObject *self, PyObject *args)
{
    const char *name;
    int typecode;
    PyObject *dimensions;
    if (!PyArg_ParseTuple(args, "sCO!:createVariable", &name, &typecode, &PyTuple_Type, &dimensions)) return nullptr;
    // A character outside ASCII has no typecode; it must not alias one by its
    // low byte.
    char code = typecode > 0 && typecode < 128 ? static_cast<char>(typecode) : '\0';
    Py_ssize_t count = PyTuple_GET_SIZE(dimensions);
    std::vector<const char *> names;
    names.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PyTuple_GET_ITEM(dimensions, i);
        const char *text = PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
        if (!text) {
            if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "dimension name must be a string");
            }
            return nullptr;
        }
        names.push_back(text);
    }
    if (count > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "too many dimensions");
        return nullptr;
    }
    auto *var = ncm_file_create_variable(reinterpret_cast<ncm_file_object *>(self), name, code, names.data(),
                                         static_cast<int>(count));
    return reinterpret_cast<PyObject *>(var);
}

PyObject *file_sync_method(PyObject *self, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":sync")) return nullptr;
    if (ncm_file_sync(reinterpret_cast<ncm_file_object *>(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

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
    if (file->open && ncm_file_close(file) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *file_dir_method(PyObject *self, PyObject *)
{
    return ncm::dir_names(reinterpret_cast<ncm_file_object *>(self)->attributes, ncm::file_reserved_names,
                          ncm::file_methods, Py_TYPE(self)->tp_getset);
}

}  // namespace

int ncm::warn_history_failure()
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *text = value ? PyObject_Str(value) : nullptr;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (!text) PyErr_Clear();
    int result = PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "history line not added: %S", text ? text : Py_None);
    Py_XDECREF(text);
    return result;
}

PyMethodDef ncm::file_methods[] = {
    {"close", ncm::guarded<file_close_method>, METH_VARARGS, ""},
    {"createDimension", ncm::guarded<file_create_dimension_method>, METH_VARARGS, ""},
    {"createVariable", ncm::guarded<file_create_variable_method>, METH_VARARGS, ""},
    {"sync", ncm::guarded<file_sync_method>, METH_VARARGS, ""},
    {"flush", ncm::guarded<file_sync_method>, METH_VARARGS, "ensures that all modified data is written to the file"},
    {"__enter__", ncm::guarded<file_enter_method>, METH_NOARGS,
     "Returns the file itself, for use in a with statement."},
    {"__exit__", ncm::guarded<file_exit_method>, METH_VARARGS, "Closes the file at the end of a with statement."},
    {"__dir__", ncm::guarded<file_dir_method>, METH_NOARGS, "Lists the file's methods and attributes."},
    {nullptr, nullptr, 0, nullptr},
};

int ncm_file_sync(ncm_file_object *file)
{
    if (ncm::require_open(file) < 0) return -1;
    auto synced = ncm::file_call_v2(file, ncm::file_mode::data, [](int ncid) { return ncsync(ncid); });
    if (synced.failed()) {
        ncm_report_v2_error(synced.error);
        return -1;
    }
    return 0;
}

int ncm_file_create_dimension(ncm_file_object *file, const char *name, long size)
{
    if (ncm::require_writable(file) < 0) return -1;
    if (size == 0 && file->recdim != -1) {
        PyErr_SetString(PyExc_OSError, "netcdf: there is already an unlimited dimension");
        return -1;
    }
    auto defined =
        ncm::file_call_v2(file, ncm::file_mode::define, [&](int ncid) { return ncdimdef(ncid, name, size); });
    if (defined.failed()) {
        ncm_report_v2_error(defined.error);
        return -1;
    }
    const auto value = ncm::owned::steal(size == 0 ? Py_NewRef(Py_None) : PyLong_FromLong(size));
    if (!value) return -1;
    int stored = PyDict_SetItemString(file->dimensions, name, value.get());
    if (stored < 0) return -1;
    if (size == 0) file->recdim = static_cast<int>(defined.value);
    return 0;
}

ncm_variable_object *ncm_file_create_variable(ncm_file_object *file, const char *name, char typecode,
                                              const char **dimension_names, int ndims)
{
    if (ncm::require_writable(file) < 0) return nullptr;
    // Define mode first, before any further check, so a failed definition
    // leaves the file in define mode whatever it failed on.
    ncm_set_define_mode(file, 1);
    ncm::malloc_ptr<int32_t> dimids = ncm::dimension_ids(ndims);
    if (ndims > 0 && !dimids) return nullptr;
    const bool netcdf4 = file->format == NC_FORMAT_NETCDF4 || file->format == NC_FORMAT_NETCDF4_CLASSIC;
    for (int i = 0; i < ndims; ++i) {
        auto found = ncm::file_call_v2(file, ncm::file_mode::define,
                                       [&](int ncid) { return ncdimid(ncid, dimension_names[i]); });
        if (found.failed()) {
            ncm_report_v2_error(found.error);
            return nullptr;
        }
        dimids.get()[i] = static_cast<int32_t>(found.value);
        // netCDF-4 files take the record dimension in any place, as the
        // library does; the classic formats only first.
        if (dimids.get()[i] == file->recdim && i != 0 && !netcdf4) {
            PyErr_SetString(PyExc_OSError, "netcdf: unlimited dimension must be first");
            return nullptr;
        }
    }
    const nc_type type = ncm::nc_type_of_typecode(typecode);
    int varid = -1;
    int status = ncm::file_call(file, ncm::file_mode::define,
                                [&](int ncid) { return nc_def_var(ncid, name, type, ndims, dimids.get(), &varid); });
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return nullptr;
    }
    ncm_variable_object *var =
        ncm::new_variable(file, name, varid, ncm::element_of_nc_type(type), ndims, std::move(dimids));
    if (!var) return nullptr;
    if (PyDict_SetItemString(file->variables, name, reinterpret_cast<PyObject *>(var)) < 0) {
        Py_DECREF(var);
        return nullptr;
    }
    return var;
}

int ncm_file_set_attribute(ncm_file_object *file, const char *name, PyObject *value)
{
    if (ncm::require_writable(file) < 0) return -1;
    if (ncm::reserved_index(ncm::file_reserved_names, name) >= 0) {
        PyErr_SetString(PyExc_TypeError, "object has read-only attributes");
        return -1;
    }
    ncm_set_define_mode(file, 1);
    if (!value) return ncm::delete_attribute(file, NC_GLOBAL, file->attributes, name);
    return ncm_write_attribute(file, NC_GLOBAL, file->attributes, name, value);
}

int ncm_file_set_attribute_string(ncm_file_object *file, const char *name, const char *text)
{
    const auto value = ncm::owned::steal(ncm::text_from_file(text, std::strlen(text)));
    if (!value) return -1;
    return ncm_file_set_attribute(file, name, value.get());
}

int ncm_file_add_history(ncm_file_object *file, const char *line)
{
    // The old text, as the bytes the file holds: lengths count bytes.
    std::string old_value;
    bool has_old = false;
    const auto old = ncm::owned::steal(ncm_file_get_attribute(file, "history"));
    if (old && PyUnicode_Check(old.get())) {
        const auto encoded = ncm::owned::steal(PyUnicode_AsEncodedString(old.get(), "utf-8", "surrogateescape"));
        if (encoded) {
            old_value.assign(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
            has_old = true;
        }
    }
    PyErr_Clear();

    const size_t line_length = std::strlen(line);
    const size_t old_length = has_old ? old_value.size() : 0;
    const size_t old_text = has_old ? std::strlen(old_value.c_str()) : 0;
    const size_t needed = has_old ? old_text + line_length + 1 : line_length;
    const size_t length = needed <= old_length ? old_length : needed + 500;

    std::string history(length, '\0');
    if (has_old) {
        history.replace(0, old_text, old_value, 0, old_text);
        history[old_text] = '\n';
        history.replace(old_text + 1, line_length, line, line_length);
    } else {
        history.replace(0, line_length, line, line_length);
    }
    const auto value = ncm::owned::steal(ncm::text_from_file(history.data(), history.size()));
    if (!value) return -1;
    return ncm_file_set_attribute(file, "history", value.get());
}
