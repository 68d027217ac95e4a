// The direct read path: data of a read-only classic-family file read with
// pread straight into the result and byte-swapped in place, without the
// library and without its lock, so threads read in parallel.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

struct ncm_file_object;
struct ncm_variable_object;

// Reads a normalised, non-empty selection (start, count and stride per
// dimension; count 1 and stride 1 for a single position) of the variable into
// data, in C order and the machine's byte order, exactly as the library read
// would. Called with the interpreter held; releases it for the reading.
// False when the direct path does not answer for this read: the file is not
// read directly, a position lies outside what the path knows of the file, or
// a read fails or comes up short. The caller then asks the library, which
// answers (or refuses) as it always does; data may have been written to.
bool ncm_direct_read(ncm_file_object *file, ncm_variable_object *var, const long *start, const long *count,
                     const long *stride, char *data);

// The same for one element at the given positions (one per dimension; none
// for rank zero): a single exact pread.
bool ncm_direct_read_one(ncm_file_object *file, ncm_variable_object *var, const long *position, char *data);

// The module's private _direct_path_info(): reads the direct path answered,
// declined (left to the library after looking) and split over threads since
// the module was loaded, and the byte-swap variant in use.
PyObject *ncm_direct_path_info(PyObject *, PyObject *);
