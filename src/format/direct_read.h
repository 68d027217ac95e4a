// The direct read path: data of a read-only classic-family file read with
// pread straight into the result and byte-swapped in place, without the
// library and without its lock, so threads read in parallel.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/types.h"

#include <cstddef>
#include <cstdint>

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

// What of a selection a read-only classic-family file holds, judged from the
// file's size (never from what the library has buffered).
struct held_region {
    bool partial = false;    // some selected record data lie past the end
    std::uint64_t size = 0;  // the file's size the judgement used
};

// Checks a normalised, non-empty selection (as for direct_read; count
// and stride null for one element) of variable varid against the file's
// size, through `source` whether or not it reads (nothing to say without
// one): the size is asked of the file again when `fresh`, when the file's
// reads go through the library, or when the selection ends past the size
// last seen. Fixed-size data the file does not hold are refused: -1 with
// OSError "netcdf: the file is shorter than its header says: it ends at
// byte N, the variable needs M". Record data past the end (a last record
// that only begins in the file) set `partial`; 0 otherwise.
int check_file_holds(const direct_source *source, int varid, element_type type, int nd, const long *start,
                     const long *count, const long *stride, bool fresh, held_region *held);

// Zeroes, in a selection read into data, the bytes of every element that the
// file does not hold at the size in `held`: what a partial last record reads
// as (the bytes it holds stay).
void zero_unheld(const direct_source *source, int varid, element_type type, int nd, const long *start,
                 const long *count, const long *stride, const held_region &held, char *data);

// The module's private _direct_path_info(): reads the direct path answered,
// declined (left to the library after looking) and split over threads since
// the module was loaded, the byte-swap variant in use, and the two counts
// below.
PyObject *direct_path_info(PyObject *, PyObject *);
// Counted there too: files opened from their header walk alone, and the
// library opens that came later for them, at a call that needed it.
void count_walked_open();
void count_late_library_open();
}  // namespace ncm
