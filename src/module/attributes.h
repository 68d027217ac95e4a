// Moving attributes between a file and the dictionaries that serve them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

// Copies the first `count` attributes of variable `varid` (NC_GLOBAL for the
// file's) into `dict`: text as str (up to the first NUL), numbers as 1-D
// arrays. Attributes that cannot be read, or whose type has no element type,
// are left out. Never fails.
void ncm_read_attributes(int ncid, int varid, PyObject *dict, int count);

// Writes one attribute from a Python value (str, bytes, number, sequence,
// array) and, once the library accepted it, records it in `dict`. Numbers
// keep their element type in a file that has every type (all_types), and
// take their classic type otherwise. The caller has checked the file and
// entered define mode. 0, or -1 with an exception.
int ncm_write_attribute(int ncid, int varid, PyObject *dict, const char *name, PyObject *value, bool all_types);

// What dir() lists for an object with an attribute dictionary: its reserved
// names, its methods and its attributes. A new list, or NULL.
PyObject *ncm_dir_names(PyObject *attributes, std::initializer_list<const char *> reserved,
                        const PyMethodDef *methods);

// Removes an attribute from the file and from `dict`; AttributeError when
// `dict` has no such name. The caller has checked the file and entered define
// mode. 0, or -1 with an exception.
int ncm_delete_attribute(int ncid, int varid, PyObject *dict, const char *name);

