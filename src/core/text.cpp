/*
 * Turns file bytes into str through one decoder, so names and dictionary keys follow the same
 * escape rule, and lends out a Python name's UTF-8 for the opposite direction.
 */
#include "core/text.h"

#include <cstring>

PyObject *ncm::text_from_file(const char *bytes, size_t length)
{
    return PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(length), "surrogateescape");
}

PyObject *ncm::name_from_file(const char *name) { return ncm::text_from_file(name, std::strlen(name)); }

int ncm::dict_set_name(PyObject *dict, const char *name, PyObject *value)
{
    PyObject *key = ncm::name_from_file(name);
    if (!key) return -1;
    int result = PyDict_SetItem(dict, key, value);
    // The dictionary holds its own reference to the key, so this one is dropped whether or not the
    // store succeeded.
    Py_DECREF(key);
    return result;
}

const char *ncm::attribute_name(PyObject *name)
{
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    // The size counts every byte while strlen stops at the first NUL: "a\0b" gives 3 against 1.
    if (text && std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in attribute name");
        return nullptr;
    }
    // Borrowed from the str's cached UTF-8: valid only while name is alive, and not to be freed.
    return text;
}
