// Text between the file's bytes and Python str. Names and text attributes are
// UTF-8 in the file; bytes that are not valid UTF-8 survive as surrogates
// (surrogateescape), so any bytes round-trip.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace ncm {
// A str from bytes read from the file (new reference, or NULL).
PyObject *text_from_file(const char *bytes, size_t length);

// A str from a NUL-terminated name read from the file.
PyObject *name_from_file(const char *name);

// Stores value under a name read from the file; 0, or -1 with an exception.
int dict_set_name(PyObject *dict, const char *name, PyObject *value);

// The UTF-8 text of an attribute name given by Python, or NULL with an
// exception: a name with a NUL in it would silently name another attribute.
const char *attribute_name(PyObject *name);
}  // namespace ncm
