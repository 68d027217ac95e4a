// In-place conversion of big-endian netCDF values to the machine's order.
#pragma once

#include <cstddef>

namespace ncm {

// Reverses the bytes of each of the n elements of elsize bytes (1, 2, 4 or 8)
// at data, which need not be aligned. Nothing to do for single bytes or on a
// big-endian machine. Touches no interpreter object: it runs with the
// interpreter released.
void swap_in_place(void *data, std::size_t n, std::size_t elsize);

// The instruction set the swap uses: "avx2", "ssse3" or "portable". Chosen
// once, the first time it is needed, from what the processor supports; the
// environment variable VEXTRUM_NETCDF_SIMD (one of those names) may ask for a
// lower one, for the tests of every variant.
const char *swap_variant();

}  // namespace ncm
