// Strided reads through contiguous slabs.
//
// The library serves a strided request element by element, which costs about
// as much as reading everything. Reading the bounding region of the selection
// in contiguous slabs of bounded size and picking the wanted elements out in
// memory is usually many times faster; this decides when, and does it.
#pragma once

#include <cstddef>
#include <vector>

namespace ncm {

// How a strided selection is read: slabs span every dimension after
// block_dim as a bounding box, `block` selected positions of block_dim, and
// one selected position of each dimension before it.
struct slab_plan {
    bool use_slabs = false;
    int block_dim = 0;
    size_t block = 1;
    size_t slab_elements = 0;  // size of the work buffer, in elements
};

// Work memory a slab may take; the result itself is not counted.
constexpr size_t slab_memory_limit = size_t{16} << 20;

// Picks the cheaper way to read a selection of nd dimensions (count and stride
// per dimension, counts all above zero) with elements of elsize bytes.
slab_plan plan_slab_read(int nd, const long *count, const long *stride, size_t elsize);

// Reads the selection slab by slab into `result` (C order over the counts).
// Makes only library calls and memory copies: it runs inside the library call
// bracket. Returns the failing version-2 call's -1 (with *error set from ncerr)
// or 0.
int read_by_slabs(const slab_plan &plan, int ncid, int varid, int nd, const long *start, const long *count,
                  const long *stride, size_t elsize, char *buffer, char *result, int *error);

}  // namespace ncm
