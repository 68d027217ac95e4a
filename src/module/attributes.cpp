// Attribute transfer between a file and an attribute dictionary.
#include "module/attributes.h"

#include "module/array.h"

#include "file/file.h"
#include "file/header_attributes.h"
#include "module/library_call.h"
#include "module/report.h"
#include "module/text.h"
#include "module/types.h"

#include <cstring>
#include <vector>

namespace {

// The library call that stores count elements of an array of the netCDF
// type's element type.
int put_attribute(ncm_file_object *file, int varid, const char *name, nc_type type, size_t count, const void *data)
{
    return ncm::locked(file, ncm::file_mode::define, [&](int ncid) {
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

int write_text(ncm_file_object *file, int varid, PyObject *dict, const char *name, PyObject *value,
               const char *text, Py_ssize_t length)
{
    int status = put_attribute(file, varid, name, NC_CHAR, static_cast<size_t>(length), text);
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return PyDict_SetItemString(dict, name, value);
}

// The library call that reads an attribute's values as its own type: one
// lookup by name, where the untyped call makes two.
int get_attribute(int ncid, int varid, const char *name, nc_type type, void *data)
{
    switch (type) {
    case NC_CHAR: return nc_get_att_text(ncid, varid, name, static_cast<char *>(data));
    case NC_BYTE: return nc_get_att_schar(ncid, varid, name, static_cast<signed char *>(data));
    case NC_SHORT: return nc_get_att_short(ncid, varid, name, static_cast<short *>(data));
    case NC_INT: return nc_get_att_int(ncid, varid, name, static_cast<int *>(data));
    case NC_FLOAT: return nc_get_att_float(ncid, varid, name, static_cast<float *>(data));
    case NC_DOUBLE: return nc_get_att_double(ncid, varid, name, static_cast<double *>(data));
    case NC_UBYTE: return nc_get_att_ubyte(ncid, varid, name, static_cast<unsigned char *>(data));
    case NC_USHORT: return nc_get_att_ushort(ncid, varid, name, static_cast<unsigned short *>(data));
    case NC_UINT: return nc_get_att_uint(ncid, varid, name, static_cast<unsigned int *>(data));
    case NC_INT64: return nc_get_att_longlong(ncid, varid, name, static_cast<long long *>(data));
    case NC_UINT64: return nc_get_att_ulonglong(ncid, varid, name, static_cast<unsigned long long *>(data));
    default: return NC_EBADTYPE;
    }
}

// One attribute on its way from the file to the dictionary.
struct attribute_entry {
    char name[NC_MAX_NAME + 1] = {0};
    nc_type type = 0;
    int length = -1;
    bool found = false;
    std::vector<char> text;     // NC_CHAR: the characters and a terminator
    ncm::owned array;           // the numeric types: the array to fill
    void *data = nullptr;       // where the library puts the value
    bool read = false;

    // Room for the value, made with the interpreter held; attributes whose
    // room cannot be had, or whose type has no element type, are left out.
    void make_room()
    {
        if (!found || length < 0) return;
        if (type == NC_CHAR) {
            try {
                text.assign(static_cast<size_t>(length) + 1, '\0');
            } catch (const std::bad_alloc &) {
                return;
            }
            data = text.data();
            return;
        }
        const int numeric = ncm_nc_type_to_numeric(type);
        if (numeric == ncm::type_none) return;  // a type of another format
        const Py_ssize_t dims[1] = {length};
        array.reset(ncm::array_new(1, dims, numeric));
        if (!array) {
            PyErr_Clear();
            return;
        }
        data = ncm::array_data(array.get());
    }

    // The value the dictionary holds: text up to its first NUL, or the array.
    PyObject *value()
    {
        if (!read) return nullptr;
        if (type == NC_CHAR) return ncm_text_from_file(text.data(), std::strlen(text.data()));
        return array.release();
    }
};

// Reads the attributes through the library.
void read_from_library(ncm_file_object *file, int varid, PyObject *dict, int count)
{
    std::vector<attribute_entry> entries;
    try {
        entries = std::vector<attribute_entry>(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        return;
    }
    // All names and inquiries in one bracket, all values in a second: the
    // numbers run below the count that the library reported itself.
    ncm::locked(file, ncm::file_mode::as_is, [&](int ncid) {
        for (int i = 0; i < count; ++i) {
            attribute_entry &e = entries[static_cast<size_t>(i)];
            e.found = ncattname(ncid, varid, i, e.name) != -1 && ncattinq(ncid, varid, e.name, &e.type, &e.length) != -1;
        }
        return NC_NOERR;
    });
    for (attribute_entry &e : entries) e.make_room();
    ncm::locked(file, ncm::file_mode::as_is, [&](int ncid) {
        for (attribute_entry &e : entries) {
            if (e.data) e.read = get_attribute(ncid, varid, e.name, e.type, e.data) == NC_NOERR;
        }
        return NC_NOERR;
    });
    for (attribute_entry &e : entries) {
        PyObject *value = e.value();
        if (!value || ncm_dict_set_name(dict, e.name, value) < 0) PyErr_Clear();
        Py_XDECREF(value);
    }
}

// Whether the walked attributes of an owner are the ones the library holds:
// as many, with plain names (header_attributes.h), each the name the library
// gives for its number. The names are asked by number, which involves no
// lookup, in one bracket.
bool walked_match_library(ncm_file_object *file, int varid, const ncm::header_attributes &walked,
                          const ncm::header_attributes::owner &owner, int count)
{
    if (!owner.plain || owner.size() != static_cast<size_t>(count)) return false;
    bool same = true;
    const int status = ncm::locked(file, ncm::file_mode::as_is, [&](int ncid) {
        char name[NC_MAX_NAME + 1];
        int i = 0;
        for (const auto *e = owner.begin; same && e != owner.end; ++e, ++i)
            same = nc_inq_attname(ncid, varid, i, name) == NC_NOERR && walked.name(*e) == name;
        return NC_NOERR;
    });
    return status == NC_NOERR && same;
}

// count values of size bytes, big-endian as the file stores them, in the
// machine's order.
void from_big_endian(const unsigned char *bytes, size_t count, size_t size, void *out)
{
    auto *to = static_cast<unsigned char *>(out);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    std::memcpy(to, bytes, count * size);
#else
    if (size == 1) {
        std::memcpy(to, bytes, count);
        return;
    }
    for (size_t i = 0; i < count; ++i, bytes += size, to += size)
        for (size_t b = 0; b < size; ++b) to[b] = bytes[size - 1 - b];
#endif
}

// The dictionary's value for a walked attribute, as the library path makes
// it: text up to its first NUL, numbers as a 1-D array. NULL without an
// exception for a type without an element type.
PyObject *walked_value(const ncm::header_attributes &walked, const ncm::header_attributes::entry &e)
{
    const unsigned char *bytes = walked.values(e);
    const auto count = static_cast<size_t>(e.count);
    if (e.type == NC_CHAR) {
        const void *nul = std::memchr(bytes, 0, count);
        const size_t length = nul ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - bytes) : count;
        return ncm_text_from_file(reinterpret_cast<const char *>(bytes), length);
    }
    const int numeric = ncm_nc_type_to_numeric(static_cast<int>(e.type));
    if (numeric == ncm::type_none) return nullptr;  // a type of another format
    const Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(count)};
    PyObject *array = ncm::array_new(1, dims, numeric);
    if (array) from_big_endian(bytes, count, ncm_element_size(numeric), ncm::array_data(array));
    return array;
}

void read_walked(PyObject *dict, const ncm::header_attributes &walked, const ncm::header_attributes::owner &owner)
{
    for (const auto *e = owner.begin; e != owner.end; ++e) {
        // An attribute whose value cannot be made is left out, as on the
        // library path.
        const auto value = ncm::owned::steal(walked_value(walked, *e));
        const std::string_view name = walked.name(*e);  // at most NC_MAX_NAME bytes
        char text[NC_MAX_NAME + 1];
        std::memcpy(text, name.data(), name.size());
        text[name.size()] = '\0';
        if (!value || ncm_dict_set_name(dict, text, value.get()) < 0) PyErr_Clear();
    }
}

}  // namespace

void ncm_read_attributes(ncm_file_object *file, int varid, PyObject *dict, int count,
                         const ncm::header_attributes *walked)
{
    if (count <= 0) return;
    if (walked) {
        const ncm::header_attributes::owner owner = walked->of(varid);
        if (walked_match_library(file, varid, *walked, owner, count)) return read_walked(dict, *walked, owner);
    }
    read_from_library(file, varid, dict, count);
}

int ncm_write_attribute(ncm_file_object *file, int varid, PyObject *dict, const char *name, PyObject *value)
{
    // Text: str as its UTF-8 bytes, bytes as they are; zero bytes count.
    if (PyUnicode_Check(value)) {
        PyObject *encoded = PyUnicode_AsEncodedString(value, "utf-8", "surrogateescape");
        if (!encoded) return -1;
        int result = write_text(file, varid, dict, name, value, PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
        Py_DECREF(encoded);
        return result;
    }
    if (PyBytes_Check(value)) {
        PyObject *text = ncm_text_from_file(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
        if (!text) return -1;
        int result = write_text(file, varid, dict, name, text, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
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
        status = put_attribute(file, varid, name, nc_type_of_value, count, ncm::array_data(arr));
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

int ncm_delete_attribute(ncm_file_object *file, int varid, PyObject *dict, const char *name)
{
    PyObject *known = PyDict_GetItemString(dict, name);
    if (!known) {
        PyErr_SetString(PyExc_AttributeError, name);
        return -1;
    }
    int status = ncm::locked(file, ncm::file_mode::define, [&](int ncid) { return nc_del_att(ncid, varid, name); });
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return PyDict_DelItemString(dict, name);
}
