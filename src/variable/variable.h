// The NetCDFVariable object, its subscripts, and reading and writing data.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#define NCM_MODULE_BUILD
#include "Vextrum_netcdf.h"

#include "module/types.h"

struct ncm_file_object;

struct ncm_variable_object {
    PyObject_HEAD
    ncm_file_object *file;  // owned; NULL once the file is closed
    PyObject *attributes;   // dict: attribute name -> value
    char *name;             // malloc'ed copy
    int32_t *dimids;        // nd dimension ids, malloc'ed; NULL for rank 0
    size_t *lengths;        // nd cached dimension lengths, malloc'ed
    ncm::element_type type;  // none when the netCDF type has no element type
    int nd;                 // rank
    int id;                 // the library's variable id
    char unlimited;         // 1 when the first dimension is the record dimension
};

extern PyTypeObject ncm_variable_type;

int ncm_variable_type_ready();

// Object (variable_object.cpp).
ncm_variable_object *ncm_variable_new(ncm_file_object *file, const char *name, int id, ncm::element_type type, int nd,
                                      int32_t *dimids, int nattributes);
size_t *ncm_variable_shape(ncm_variable_object *var);
PyObject *ncm_variable_get_attribute(ncm_variable_object *var, const char *name);
int ncm_variable_set_attribute(ncm_variable_object *var, const char *name, PyObject *value);
int ncm_variable_set_attribute_string(ncm_variable_object *var, const char *name, const char *text);
ncm_variable_object *ncm_file_get_variable(ncm_file_object *file, const char *name);
int ncm_variable_rank(ncm_variable_object *var);
// Creates the variables of a just-opened file (the header scan's variable
// pass); 1, or 0 with MemoryError.
int ncm_file_scan_variables(ncm_file_object *file, int nvariables);
// The netCDF type of a variable whose type has no element type, for the error
// raised when its data are asked for.
void ncm_report_no_element_type();

// Owns a malloc'ed record array until it is handed on with release(); the
// reader and the writer free theirs on every path this way.
struct ncm_index_free {
    void operator()(ncm_index *records) const { std::free(records); }
};
using ncm_index_holder = std::unique_ptr<ncm_index, ncm_index_free>;

// A record position normalised against a dimension length: a negative
// position counts from the end once and what is still negative becomes 0;
// above the length it is clamped unless the caller keeps it (the record
// dimension of a write, which may grow the file).
constexpr int64_t ncm_normalise_position(int64_t position, int64_t length, bool clamp_above = true)
{
    if (position < 0) position += length;
    if (position < 0) position = 0;
    if (clamp_above && position > length) position = length;
    return position;
}

// Subscripts (indices.cpp). Each returns a malloc'ed array of nd records, or
// NULL with an exception set.
ncm_index *ncm_variable_full_indices(ncm_variable_object *var);
ncm_index *ncm_subscript_to_indices(ncm_variable_object *var, PyObject *subscript);
ncm_index *ncm_item_to_indices(ncm_variable_object *var, Py_ssize_t i);
ncm_index *ncm_slice_to_indices(ncm_variable_object *var, Py_ssize_t i, Py_ssize_t j);
void ncm_clamp_write_slice(ncm_variable_object *var, Py_ssize_t *i, Py_ssize_t *j);
// True for a slice whose step is None: the simple-slice path.
bool ncm_is_simple_slice(PyObject *subscript);
// Converts a simple slice's bounds as the sequence protocol delivers them: a
// negative bound gets the variable's length added once, an omitted lower bound
// is 0 and an omitted upper bound INT32_MAX. 0, or -1 with an exception.
int ncm_simple_slice_bounds(ncm_variable_object *var, PyObject *slice, Py_ssize_t *i, Py_ssize_t *j);
// An integer-like object (int, bool, anything with __index__) saturated to
// the int32 range. 0, or -1 with an exception (TypeError for non-integers).
int ncm_index_value(PyObject *obj, int32_t *out);

// Reading (read.cpp).
PyObject *ncm_variable_read_array(ncm_variable_object *var, ncm_index *indices);
PyObject *ncm_variable_read_string(ncm_variable_object *var);
PyObject *ncm_variable_subscript(PyObject *self, PyObject *subscript);  // mp_subscript
PyObject *ncm_variable_item(PyObject *self, Py_ssize_t i);              // sq_item
PyObject *ncm_variable_get_value(PyObject *self, PyObject *args);       // getValue

// Writing (write.cpp).
int ncm_variable_write_array(ncm_variable_object *var, ncm_index *indices, PyObject *value);
int ncm_variable_write_string(ncm_variable_object *var, PyObject *string);
int ncm_variable_ass_subscript(PyObject *self, PyObject *subscript, PyObject *value);  // mp_ass_subscript
int ncm_variable_ass_item(PyObject *self, Py_ssize_t i, PyObject *value);              // sq_ass_item
PyObject *ncm_variable_assign_value(PyObject *self, PyObject *args);                  // assignValue
