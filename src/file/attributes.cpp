// Attribute transfer between a file and an attribute dictionary.
#include "file/attributes.h"

#include "numpy/array.h"

#include "core/library_call.h"
#include "core/object_names.h"
#include "core/report.h"
#include "core/text.h"
#include "core/types.h"
#include "file/file.h"
#include "format/byteswap.h"
#include "format/header_attributes.h"

#include <cstring>
#include <vector>

namespace {

// Stores count elements of an element type's array as netCDF type `type`.
int put_attribute(ncm_file_object *file, int varid, const char *name, ncm::element_type element, nc_type type,
                  size_t count, const void *data)
{
    const auto put = ncm::traits_of(element).calls.put_att;
    return ncm::file_call(file, ncm::file_mode::define,
                          [&](int ncid) { return put(ncid, varid, name, type, count, data); });
}

int write_text(ncm_file_object *file, int varid, PyObject *dict, const char *name, PyObject *value, const char *text,
               Py_ssize_t length)
{
    int status =
        put_attribute(file, varid, name, ncm::element_type::character, NC_CHAR, static_cast<size_t>(length), text);
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return PyDict_SetItemString(dict, name, value);
}

// One attribute on its way from the file to the dictionary.
struct attribute_entry {
    char name[NC_MAX_NAME + 1] = {0};
    nc_type type = 0;
    int length = -1;
    bool found = false;
    std::vector<char> text;                               // NC_CHAR: the characters and a terminator
    ncm::owned array;                                     // the numeric types: the array to fill
    void *data = nullptr;                                 // where the library puts the value
    decltype(ncm::library_calls::get_att) get = nullptr;  // the call that reads it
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
            get = ncm::traits_of(ncm::element_type::character).calls.get_att;
            return;
        }
        const ncm::element_type element = ncm::element_of_nc_type(type);
        if (element == ncm::element_type::none) return;  // a type of another format
        const Py_ssize_t dims[1] = {length};
        array.reset(ncm::array_new(1, dims, element));
        if (!array) {
            PyErr_Clear();
            return;
        }
        data = ncm::array_data(array.get());
        get = ncm::traits_of(element).calls.get_att;
    }

    // The value the dictionary holds: text up to its first NUL, or the array.
    PyObject *value()
    {
        if (!read) return nullptr;
        if (type == NC_CHAR) return ncm::text_from_file(text.data(), std::strlen(text.data()));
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
    ncm::file_call(file, ncm::file_mode::as_is, [&](int ncid) {
        for (int i = 0; i < count; ++i) {
            attribute_entry &e = entries[static_cast<size_t>(i)];
            e.found =
                ncattname(ncid, varid, i, e.name) != -1 && ncattinq(ncid, varid, e.name, &e.type, &e.length) != -1;
        }
        return NC_NOERR;
    });
    for (attribute_entry &e : entries) e.make_room();
    ncm::file_call(file, ncm::file_mode::as_is, [&](int ncid) {
        for (attribute_entry &e : entries) {
            if (e.data) e.read = e.get(ncid, varid, e.name, e.data) == NC_NOERR;
        }
        return NC_NOERR;
    });
    for (attribute_entry &e : entries) {
        const auto value = ncm::owned::steal(e.value());
        if (!value || ncm::dict_set_name(dict, e.name, value.get()) < 0) PyErr_Clear();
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
    const int status = ncm::file_call(file, ncm::file_mode::as_is, [&](int ncid) {
        char name[NC_MAX_NAME + 1];
        int i = 0;
        for (const auto *e = owner.begin; same && e != owner.end; ++e, ++i)
            same = nc_inq_attname(ncid, varid, i, name) == NC_NOERR && walked.name(*e) == name;
        return NC_NOERR;
    });
    return status == NC_NOERR && same;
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
        return ncm::text_from_file(reinterpret_cast<const char *>(bytes), length);
    }
    const ncm::element_type element = ncm::element_of_nc_type(static_cast<nc_type>(e.type));
    if (element == ncm::element_type::none) return nullptr;  // no element type
    const Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(count)};
    PyObject *array = ncm::array_new(1, dims, element);
    if (array) {
        // Big-endian as the file stores them, then in the machine's order.
        const size_t size = ncm::element_size(element);
        std::memcpy(ncm::array_data(array), bytes, count * size);
        ncm::swap_in_place(ncm::array_data(array), count, size);
    }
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
        if (!value || ncm::dict_set_name(dict, text, value.get()) < 0) PyErr_Clear();
    }
}

}  // namespace

void ncm::read_attributes(ncm_file_object *file, int varid, PyObject *dict, int count,
                          const ncm::header_attributes *walked)
{
    if (count <= 0) return;
    if (walked) {
        const ncm::header_attributes::owner owner = walked->of(varid);
        if (walked_match_library(file, varid, *walked, owner, count)) return read_walked(dict, *walked, owner);
    }
    read_from_library(file, varid, dict, count);
}

void ncm::read_walked_attributes(int varid, PyObject *dict, const ncm::header_attributes &walked)
{
    const ncm::header_attributes::owner owner = walked.of(varid);
    if (owner.size() > 0) read_walked(dict, walked, owner);
}

int ncm_write_attribute(ncm_file_object *file, int varid, PyObject *dict, const char *name, PyObject *value)
{
    // Text: str as its UTF-8 bytes, bytes as they are; zero bytes count.
    if (PyUnicode_Check(value)) {
        const auto encoded = ncm::owned::steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogateescape"));
        if (!encoded) return -1;
        return write_text(file, varid, dict, name, value, PyBytes_AS_STRING(encoded.get()),
                          PyBytes_GET_SIZE(encoded.get()));
    }
    if (PyBytes_Check(value)) {
        const auto text = ncm::owned::steal(
            ncm::text_from_file(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value))));
        if (!text) return -1;
        return write_text(file, varid, dict, name, text.get(), PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
    }

    auto arr = ncm::owned::steal(ncm::array_natural(value, 0, 1));
    if (!arr) return -1;
    size_t count = ncm::array_rank(arr.get()) == 0 ? 1 : static_cast<size_t>(ncm::array_dim(arr.get(), 0));
    // The value's own element type and the file's format decide the netCDF
    // type it is stored as; it is converted to that type's element type. The
    // format is fixed from the open on.
    const ncm::element_type own = ncm::array_type(arr.get());
    const nc_type stored = ncm::stored_nc_type(own, ncm::format_has_all_types(file->format));
    int status = NC_EINVAL;
    if (stored != NC_NAT) {
        const ncm::element_type wanted = ncm::element_of_nc_type(stored);
        if (own != wanted) {
            arr = ncm::owned::steal(ncm::array_cast(arr.get(), wanted));
            if (!arr) return -1;
        }
        status = put_attribute(file, varid, name, wanted, stored, count, ncm::array_data(arr.get()));
    }
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return PyDict_SetItemString(dict, name, arr.get());
}

int ncm::delete_attribute(ncm_file_object *file, int varid, PyObject *dict, const char *name)
{
    PyObject *known = PyDict_GetItemString(dict, name);
    if (!known) {
        PyErr_SetString(PyExc_AttributeError, name);
        return -1;
    }
    int status = ncm::file_call(file, ncm::file_mode::define, [&](int ncid) { return nc_del_att(ncid, varid, name); });
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return PyDict_DelItemString(dict, name);
}

int ncm::rename_attribute(ncm_file_object *file, int varid, PyObject *dict, const char *old_name, const char *new_name)
{
    const int status = ncm::file_call(file, ncm::renaming_mode(file),
                                      [&](int ncid) { return nc_rename_att(ncid, varid, old_name, new_name); });
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return ncm::rename_key(dict, old_name, new_name);
}
