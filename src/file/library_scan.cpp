// The header scan of a just-opened file: its dimensions, variables and
// global attributes, read through the library into the file object's three
// dictionaries.
#include "file/file.h"

#include "core/text.h"
#include "core/types.h"
#include "file/attributes.h"
#include "format/header_attributes.h"
#include "format/header_walk.h"
#include "variable/variable.h"

#include <utility>

namespace {

// The dimension pass of the header scan. The lengths come from the
// version-3 call: the version-2 one hands them over as int, which wraps
// lengths past 2^31.
int scan_dimensions(ncm_file_object *file, int ndims)
{
    for (int i = 0; i < ndims; ++i) {
        char name[NC_MAX_NAME + 1] = {0};
        size_t length = 0;
        const int status =
            ncm::file_call(file, ncm::file_mode::as_is, [&](int ncid) { return nc_inq_dim(ncid, i, name, &length); });
        if (status != NC_NOERR) continue;
        PyObject *value = i == file->recdim ? Py_NewRef(Py_None) : PyLong_FromSize_t(length);
        if (!value || ncm::dict_set_name(file->dimensions, name, value) < 0) {
            Py_XDECREF(value);
            return 0;
        }
        Py_DECREF(value);
    }
    return 1;
}

// The variable pass: a variable object for each variable the library can
// describe; one it cannot, or whose object cannot be made, is left out.
// 1, or 0 with MemoryError.
int scan_variables(ncm_file_object *file, int nvariables, const ncm::header_attributes *walked)
{
    for (int varid = 0; varid < nvariables; ++varid) {
        char name[NC_MAX_NAME + 1] = {0};
        nc_type type = 0;
        int ndims = 0, natts = 0;
        auto found = ncm::file_call_v2(file, ncm::file_mode::as_is, [&](int ncid) {
            return ncvarinq(ncid, varid, name, &type, &ndims, nullptr, &natts);
        });
        if (found.failed() || ndims < 0) continue;
        ncm::malloc_ptr<int32_t> dimids = ncm::dimension_ids(ndims);
        if (ndims > 0) {
            if (!dimids) return 0;
            auto got = ncm::file_call_v2(file, ncm::file_mode::as_is, [&](int ncid) {
                return ncvarinq(ncid, varid, nullptr, nullptr, nullptr, dimids.get(), nullptr);
            });
            if (got.failed()) continue;
        }
        const auto var = ncm::new_variable(file, name, varid, ncm::element_of_nc_type(type), ndims, std::move(dimids));
        if (!var) {
            // The file opens without this variable.
            PyErr_Clear();
            continue;
        }
        ncm::read_attributes(file, varid, var->attributes, natts, walked);
        if (ncm::dict_set_name(file->variables, name, reinterpret_cast<PyObject *>(var.get())) < 0) PyErr_Clear();
    }
    return 1;
}

}  // namespace

int ncm::scan_file(ncm_file_object *file, const ncm::header_attributes *walked)
{
    file->dimensions = PyDict_New();
    file->variables = PyDict_New();
    file->attributes = PyDict_New();
    if (!file->dimensions || !file->variables || !file->attributes) return 0;
    int ndims = 0, nvars = 0, natts = 0, recdim = -1;
    ncm::file_call_v2(file, ncm::file_mode::as_is,
                      [&](int ncid) { return ncinquire(ncid, &ndims, &nvars, &natts, &recdim); });
    file->recdim = recdim;
    // The walk's attribute lists are the file's and then one per variable;
    // a walk that found another number of variables is not used at all.
    if (walked && walked->owners() != static_cast<size_t>(nvars) + 1) walked = nullptr;
    if (!scan_dimensions(file, ndims)) return 0;
    if (!scan_variables(file, nvars, walked)) return 0;
    ncm::read_attributes(file, NC_GLOBAL, file->attributes, natts, walked);
    return 1;
}

int ncm::scan_walked(ncm_file_object *file, const ncm::walked_header &header, const ncm::header_attributes &attributes)
{
    file->dimensions = PyDict_New();
    file->variables = PyDict_New();
    file->attributes = PyDict_New();
    if (!file->dimensions || !file->variables || !file->attributes) return 0;
    int recdim = -1;
    for (size_t i = 0; i < header.dims.size() && recdim < 0; ++i)
        if (header.dims[i].length == 0) recdim = static_cast<int>(i);
    file->recdim = recdim;
    for (size_t i = 0; i < header.dims.size(); ++i) {
        const ncm::walked_dimension &d = header.dims[i];
        PyObject *value = static_cast<int>(i) == recdim ? Py_NewRef(Py_None) : PyLong_FromUnsignedLongLong(d.length);
        if (!value || ncm::dict_set_name(file->dimensions, d.name.c_str(), value) < 0) {
            Py_XDECREF(value);
            return 0;
        }
        Py_DECREF(value);
    }
    for (size_t varid = 0; varid < header.vars.size(); ++varid) {
        const ncm::walked_variable &w = header.vars[varid];
        const int ndims = static_cast<int>(w.dimids.size());
        ncm::malloc_ptr<int32_t> dimids = ncm::dimension_ids(ndims);
        if (ndims > 0 && !dimids) return 0;
        for (int k = 0; k < ndims; ++k) dimids.get()[k] = static_cast<int32_t>(w.dimids[static_cast<size_t>(k)]);
        const auto var =
            ncm::new_variable(file, w.name.c_str(), static_cast<int>(varid),
                              ncm::element_of_nc_type(static_cast<nc_type>(w.type)), ndims, std::move(dimids));
        if (!var) {
            // The file opens without this variable, as on the library's scan.
            PyErr_Clear();
            continue;
        }
        ncm::read_walked_attributes(static_cast<int>(varid), var->attributes, attributes);
        if (ncm::dict_set_name(file->variables, w.name.c_str(), reinterpret_cast<PyObject *>(var.get())) < 0)
            PyErr_Clear();
    }
    ncm::read_walked_attributes(NC_GLOBAL, file->attributes, attributes);
    return 1;
}
