// The direct read path: data of a read-only classic-family file read with
// pread straight into the result and byte-swapped in place, without the
// library and without its lock, so threads read in parallel.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/types.h"

#include <cstddef>

namespace ncm {
class direct_source;
}

namespace ncm {
// Reads a normalised, non-empty selection (start, count and stride per
// dimension; count 1 and stride 1 for a single position) of variable varid,
// of element type `type` and rank nd, through `source` into data, in C order
// and the machine's byte order, exactly as the library read would. Called
// with the interpreter held; releases it for the reading. The caller keeps
// the source alive meanwhile. False when the direct path does not answer for
// this read: there is no source (the file is not read directly), the source
// does not read the variable as that type and rank, a position lies outside
// what the path knows of the file, or a read fails or comes up short. The
// caller then asks the library, which answers (or refuses) as it always does;
// data may have been written to.
bool direct_read(const ncm::direct_source *source, int varid, ncm::element_type type, int nd, const long *start,
                 const long *count, const long *stride, char *data);

// The same for one element at the given positions (one per dimension; none
// for rank zero): a single exact pread.
bool direct_read_one(const ncm::direct_source *source, int varid, ncm::element_type type, int nd, const long *position,
                     char *data);

// The module's private _direct_path_info(): reads the direct path answered,
// declined (left to the library after looking) and split over threads since
// the module was loaded, and the byte-swap variant in use.
PyObject *direct_path_info(PyObject *, PyObject *);
}  // namespace ncm
