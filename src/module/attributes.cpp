// Attribute transfer between a file and an attribute dictionary.
#include "module/attributes.h"

#include "module/array.h"
#include "module/library_call.h"
#include "module/report.h"
#include "module/types.h"

#include <cstring>
#include <vector>

namespace {

// Text read from a file becomes str; undecodable bytes survive as surrogates,
// so any bytes round-trip.
PyObject *text_value(const char *text, size_t length)
{
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "surrogateescape");
}

// One attribute's value as the dictionary holds it, or NULL (no exception)
// when it cannot be read.
PyObject *read_one(int ncid, int varid, const char *name, nc_type type, int length)
{
    if (length < 0) return nullptr;
    if (type == NC_CHAR) {
        std::vector<char> text;
        try {
            text.resize(static_cast<size_t>(length) + 1);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        auto got = ncm::locked_v2([&] { return ncattget(ncid, varid, name, text.data()); });
        if (got.failed()) return nullptr;
        text[static_cast<size_t>(length)] = '\0';
        PyObject *value = text_value(text.data(), std::strlen(text.data()));
        if (!value) PyErr_Clear();
        return value;
    }
    int numeric = ncm_nc_type_to_numeric(type);
    if (numeric == ncm::type_none) return nullptr;  // a type of another format
    Py_ssize_t dims[1] = {length};
    PyObject *arr = ncm::array_new(1, dims, numeric);
    if (!arr) {
        PyErr_Clear();
        return nullptr;
    }
    void *data = ncm::array_data(arr);
    auto got = ncm::locked_v2([&] { return ncattget(ncid, varid, name, data); });
    if (got.failed()) {
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

// The library call that stores count elements of an array of the netCDF
// type's element type.
int put_attribute(int ncid, int varid, const char *name, nc_type type, size_t count, const void *data)
{
    return ncm::locked([&] {
        switch (type) {
        // Signed bytes through the signed calls: stored unchanged in every format.
        case NC_BYTE: return nc_put_att_schar(ncid, varid, name, NC_BYTE, count, static_cast<const signed char *>(data));
        case NC_CHAR: return nc_put_att_text(ncid, varid, name, count, static_cast<const char *>(data));
        case NC_SHORT: return nc_put_att_short(ncid, varid, name, NC_SHORT, count, static_cast<const short *>(data));
        case NC_INT: return nc_put_att_int(ncid, varid, name, NC_INT, count, static_cast<const int *>(data));
        case NC_FLOAT: return nc_put_att_float(ncid, varid, name, NC_FLOAT, count, static_cast<const float *>(data));
        case NC_DOUBLE: return nc_put_att_double(ncid, varid, name, NC_DOUBLE, count, static_cast<const double *>(data));
        default: return NC_EINVAL;
        }
    });
}

int write_text(int ncid, int varid, PyObject *dict, const char *name, PyObject *value, const char *text,
               Py_ssize_t length)
{
    int status = put_attribute(ncid, varid, name, NC_CHAR, static_cast<size_t>(length), text);
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return PyDict_SetItemString(dict, name, value);
}

}  // namespace

void ncm_read_attributes(int ncid, int varid, PyObject *dict, int count)
{
    for (int i = 0; i < count; ++i) {
        char name[NC_MAX_NAME + 1] = {0};
        nc_type type = 0;
        int length = 0;
        auto found = ncm::locked_v2([&] {
            if (ncattname(ncid, varid, i, name) == -1) return -1;
            return ncattinq(ncid, varid, name, &type, &length);
        });
        if (found.failed()) continue;
        PyObject *value = read_one(ncid, varid, name, type, length);
        if (!value) continue;
        if (PyDict_SetItemString(dict, name, value) < 0) PyErr_Clear();
        Py_DECREF(value);
    }
}

int ncm_write_attribute(int ncid, int varid, PyObject *dict, const char *name, PyObject *value)
{
    // Text: str as its UTF-8 bytes, bytes as they are; zero bytes count.
    if (PyUnicode_Check(value)) {
        PyObject *encoded = PyUnicode_AsEncodedString(value, "utf-8", "surrogateescape");
        if (!encoded) return -1;
        int result = write_text(ncid, varid, dict, name, value, PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
        Py_DECREF(encoded);
        return result;
    }
    if (PyBytes_Check(value)) {
        PyObject *text = text_value(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
        if (!text) return -1;
        int result = write_text(ncid, varid, dict, name, text, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
        Py_DECREF(text);
        return result;
    }

    PyObject *arr = ncm::array_from_object(value, ncm::type_any, 0, 1);
    if (!arr) return -1;
    size_t count = ncm::array_rank(arr) == 0 ? 1 : static_cast<size_t>(ncm::array_dim(arr, 0));
    int own_type = ncm::array_type(arr);
    int nc_type_of_value = own_type == ncm::type_none ? 0 : ncm_typecode_to_nc_type(ncm_numeric_to_typecode(own_type));
    int status = NC_EINVAL;
    if (nc_type_of_value != 0) {
        int wanted = ncm_nc_type_to_numeric(nc_type_of_value);
        if (own_type != wanted) {
            PyObject *converted = ncm::array_cast(arr, wanted);
            Py_DECREF(arr);
            if (!converted) return -1;
            arr = converted;
        }
        status = put_attribute(ncid, varid, name, nc_type_of_value, count, ncm::array_data(arr));
    }
    if (status != NC_NOERR) {
        ncm_report_status(status);
        Py_DECREF(arr);
        return -1;
    }
    int result = PyDict_SetItemString(dict, name, arr);
    Py_DECREF(arr);
    return result;
}

int ncm_delete_attribute(int ncid, int varid, PyObject *dict, const char *name)
{
    PyObject *known = PyDict_GetItemString(dict, name);
    if (!known) {
        PyErr_SetString(PyExc_AttributeError, name);
        return -1;
    }
    int status = ncm::locked([&] { return nc_del_att(ncid, varid, name); });
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return PyDict_DelItemString(dict, name);
}

const char *ncm_attribute_name(PyObject *name)
{
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text && std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in attribute name");
        return nullptr;
    }
    return text;
}
