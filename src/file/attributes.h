// Moving attributes between a file and the dictionaries that serve them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

struct ncm_file_object;
namespace ncm {
class header_attributes;
}

namespace ncm {
// Copies the first `count` attributes of variable `varid` (NC_GLOBAL for the
// file's) into `dict`: text as str (up to the first NUL), numbers as 1-D
// arrays. Attributes that cannot be read, or whose type has no element type,
// are left out, and so is everything when the file has been closed. Never
// fails.
//
// With `walked` (the attributes the walk before the open kept), values are
// taken from there when the library is sure to give the same: the library
// then answers only for the names, by number. Otherwise each attribute costs
// the library two lookups by name.
void read_attributes(ncm_file_object *file, int varid, PyObject *dict, int count,
                     const ncm::header_attributes *walked = nullptr);

// The attributes of variable `varid` (NC_GLOBAL for the file's) into `dict`
// from the walk alone, as read_attributes gives them from the library, for a
// file that answers from its walk (whose owners all have plain names). No
// library call; never fails.
void read_walked_attributes(int varid, PyObject *dict, const ncm::header_attributes &walked);
}  // namespace ncm

// Writes one attribute from a Python value (str, bytes, number, sequence,
// array) and, once the library accepted it, records it in `dict`. Numbers
// keep their element type in a file whose format has every type, and take
// their classic type otherwise. The value is converted first (which may run
// Python code, even code that closes the file); the write itself checks in
// its bracket that the file is still open and enters define mode there. 0,
// or -1 with an exception.
int ncm_write_attribute(ncm_file_object *file, int varid, PyObject *dict, const char *name, PyObject *value);

namespace ncm {
// Removes an attribute from the file and from `dict`; AttributeError when
// `dict` has no such name. The removal checks that the file is open and
// enters define mode in its bracket. 0, or -1 with an exception.
int delete_attribute(ncm_file_object *file, int varid, PyObject *dict, const char *name);

// Renames an attribute in the file (nc_rename_att, in define mode) and then in
// `dict`, where it keeps its place. The library's refusal (no such attribute,
// the new name in use or not a legal name) is raised with its own text.
// 0, or -1 with an exception.
int rename_attribute(ncm_file_object *file, int varid, PyObject *dict, const char *old_name, const char *new_name);
}  // namespace ncm
