// Strided reads through contiguous slabs.
//
// The library serves a strided request element by element, which costs about
// as much as reading everything. Reading the bounding region of the selection
// in contiguous slabs of bounded size and picking the wanted elements out in
// memory is usually many times faster; this decides when, and does it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ncm {

// What reading a selection in pieces costs, in nanoseconds: a fixed cost per
// call, a cost per byte a call moves, a cost per byte picked out of a piece in
// memory, and, for the alternative the pieces replace, a cost per element of
// one request that fetches the selected elements themselves.
struct read_costs {
    double per_call;
    double per_byte;
    double per_pick_byte;
    double per_element;
};

// Measured on the library's calls: a strided request spends about 50 ns per
// element selected; a contiguous request has a fixed cost per call and then
// copies from the page cache.
constexpr read_costs library_costs{1500.0, 0.25, 0.25, 50.0};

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

// How the direct path reads a selection: in runs, each one contiguous range
// of the file. A run covers `block` selected positions of dimension `dim`
// and everything selected after it, one selected position of each dimension
// before it. A dense run holds only selected elements, in order, and is read
// straight into the result; any other run is read into a work buffer of
// `buffer` bytes and the selected elements are picked out of it.
struct run_plan {
    int dim = 0;
    size_t block = 1;
    bool dense = true;
    std::uint64_t inner_span = 0;  // bytes of one position of `dim`, the dimensions after it covered
    size_t buffer = 0;
};

// Picks the cheapest runs for a selection of nd dimensions (count and stride
// per dimension, counts all above zero) of elements of elsize bytes, where
// step[k] bytes separate neighbouring positions of dimension k in the file.
// Work buffers take at most memory_limit bytes; a plan of single elements is
// always possible.
run_plan plan_covering_runs(int nd, const long *count, const long *stride, const std::uint64_t *step, size_t elsize,
                            const read_costs &costs, size_t memory_limit);

// Copies the selected elements of dimensions first..nd-1 out of a piece read
// into memory at src, in C order: dimension k has count[k] selected positions,
// step[k] bytes apart. Returns the end of what it wrote.
char *pick_elements(int first, int nd, const long *count, const size_t *step, size_t elsize, const char *src,
                    char *out);

// Reads the selection slab by slab into `result` (C order over the counts).
// Makes only library calls and memory copies: it runs inside the library call
// bracket. Returns the failing version-2 call's -1 (with *error set from ncerr)
// or 0.
int read_by_slabs(const slab_plan &plan, int ncid, int varid, int nd, const long *start, const long *count,
                  const long *stride, size_t elsize, char *buffer, char *result, int *error);

}  // namespace ncm
