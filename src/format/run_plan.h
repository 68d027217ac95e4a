// Reading a selection in runs, on the library path and the direct path alike.
//
// The library serves a strided request element by element, which costs about
// as much as reading everything; the direct path reads the file with one
// system call per contiguous range. Either way a selection is read fastest in
// runs of some size, each read whole and, where it holds more than the
// selected elements, picked from in memory. One planner weighs the runs for
// both paths with each path's costs; this also reads the library path's
// runs (slabs).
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

// Work memory a slab of the library path may take; the result itself is not
// counted.
constexpr size_t slab_memory_limit = size_t{16} << 20;

// How a selection is read, on either path: in runs. A run covers `block`
// selected positions of dimension `dim` and everything selected after it, one
// selected position of each dimension before it. A dense run holds only
// selected elements, in order, and is read straight into the result; any
// other run is read into a work buffer of `buffer` bytes and the selected
// elements are picked out of it. On the direct path a run is one contiguous
// range of the file; on the library path it is one contiguous request (a
// slab), the bounding box of what it covers.
//
// `one_request`: no runs at all, the whole selection in one request that
// fetches the selected elements themselves (the library's strided call).
struct run_plan {
    int dim = 0;
    size_t block = 1;
    bool dense = true;
    std::uint64_t inner_span = 0;  // bytes of one position of `dim`, the dimensions after it covered
    size_t buffer = 0;
    bool one_request = false;
};

// Picks the cheapest runs for a selection of nd dimensions (count and stride
// per dimension, counts all above zero) of elements of elsize bytes, where
// step[k] bytes separate neighbouring positions of dimension k in what a run
// reads. Work buffers take at most memory_limit bytes; a plan of single
// elements is always possible, and one request for the whole selection is
// weighed too where the costs give it a price (per_element above zero).
run_plan plan_runs(int nd, const long *count, const long *stride, const std::uint64_t *step, size_t elsize,
                   const read_costs &costs, size_t memory_limit);

// The steps of the library path's slabs: a slab arrives in memory as the
// bounding box of the selection's dimensions after its first, so
// neighbouring positions of dimension k lie the box's extent of the
// dimensions after k apart. Products too large for 64 bits stick at the
// largest value, which no work buffer fits.
void slab_steps(int nd, const long *count, const long *stride, size_t elsize, std::uint64_t *step);

// The library path's plan for a strided selection: slabs, or the library's
// strided request.
run_plan plan_slab_read(int nd, const long *count, const long *stride, size_t elsize);

// Copies the selected elements of dimensions first..nd-1 out of a piece read
// into memory at src, in C order: dimension k has count[k] selected positions,
// step[k] bytes apart. Returns the end of what it wrote.
char *pick_elements(int first, int nd, const long *count, const size_t *step, size_t elsize, const char *src,
                    char *out);

// Reads the selection slab by slab into `result` (C order over the counts),
// a dense slab straight into its place, any other through `buffer` (of
// plan.buffer bytes).
// Makes only library calls and memory copies: it runs inside the library call
// bracket. Returns the failing version-2 call's -1 (with *error set from ncerr)
// or 0.
int read_by_slabs(const run_plan &plan, int ncid, int varid, int nd, const long *start, const long *count,
                  const long *stride, size_t elsize, char *buffer, char *result, int *error);

}  // namespace ncm
