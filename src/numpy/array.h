// The module's array layer: the only code that sees NumPy's C API. Everything
// else works with element types (core/types.h) and these operations.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/ownership.h"
#include "core/types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ncm {

// Imports NumPy's C interface; 0, or -1 with an exception set.
int array_init();

// A memoryview of n bytes that owns them (malloc'd; freed when the last view
// of them goes), over a uint8 array. Null with an exception; the bytes are
// freed then too.
PyObject *memoryview_owning(malloc_ptr<unsigned char> bytes, size_t n);

// A new C-contiguous array of the given shape and element type, for the
// library to fill completely. NULL on failure.
PyObject *array_new(int rank, const Py_ssize_t *dims, element_type type);

// The NumPy scalar of element type `type` holding the element at data: what
// array_return gives for a zero-dimensional array, without making one.
PyObject *array_scalar(element_type type, const void *data);

// The NumPy dtype of an element type (new reference); TypeError for none.
PyObject *array_dtype(element_type type);

// A new array of arr's shape converted to the element type (new reference).
PyObject *array_cast(PyObject *arr, element_type type);

// A new C-contiguous, native-order array holding obj's values, of element type
// `type`. Conversion is forced (floats into integers truncate), but a value
// that does not fit an integer type raises OverflowError; bytes take -128..255
// and keep the low eight bits. For
// characters, str and bytes stand for their bytes, and a sequence of strings
// becomes a two-dimensional array padded with NULs. The rank must lie in
// [min_rank, max_rank], else ValueError.
PyObject *array_from_object(PyObject *obj, element_type type, int min_rank, int max_rank);

// A new C-contiguous, native-order array holding obj's values in the dtype
// NumPy picks for them, converted to that dtype's element type when it has
// one; the rank must lie in [min_rank, max_rank], else ValueError.
PyObject *array_natural(PyObject *obj, int min_rank, int max_rank);

// The element type a dtype-like object names (a NumPy dtype, a scalar type
// such as numpy.float32 or float, a dtype string such as "f4" or "int16"):
// 1 with *type set (none when the dtype has no element type: bool, float16,
// complex, str, ...), or 0 with the exception cleared when NumPy makes no
// dtype of it. The byte order is not looked at.
int dtype_element_type(PyObject *obj, element_type *type);

// What Python gets: a zero-dimensional array becomes its scalar; other arrays
// are returned themselves. Steals arr; NULL stays NULL.
PyObject *array_return(PyObject *arr);

// Whether obj is an index array of a subscript: a list, a tuple (an item of
// a tuple subscript; the subscript itself is the tuple of items), a range,
// or a NumPy array of at least one dimension (a zero-dimensional one is an
// integer).
bool is_index_array(PyObject *obj);

// The positions an index array names: its integers as they are (negative
// ones not yet counted from the end; unsigned ones above INT64_MAX become
// INT64_MAX), or for a boolean mask the places where it is true, with
// *mask_length its length (-1 for integers). An empty list, tuple or range
// names nothing.
// 1 on success; 0 without an exception when its values are neither integers
// nor booleans; -1 with an exception (IndexError when it has more than one
// dimension).
int index_positions(PyObject *obj, std::vector<int64_t> &positions, int64_t *mask_length);

// Fields of an array made by the functions above.
void *array_data(PyObject *arr);
int array_rank(PyObject *arr);
Py_ssize_t array_dim(PyObject *arr, int i);
Py_ssize_t array_size(PyObject *arr);
// The array's element type, none when its dtype has none.
element_type array_type(PyObject *arr);

}  // namespace ncm
