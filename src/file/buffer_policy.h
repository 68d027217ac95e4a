// The size of the library's file buffer for the files the module creates.
//
// The library moves a classic-family file's bytes through one buffer whose
// size it takes from a hint given when the file is created or opened. Its
// default here is 8 KiB, so filling a large variable or appending many records
// costs a pair of system calls every few kilobytes. A larger buffer makes
// those writes faster, but every read of a piece that is not in the buffer
// fetches a whole buffer. Measured through the library on this machine
// against its default (bench W5, W6, W10):
//
//   buffer    append records   fill a variable   single elements and rows read back
//   32 KiB    0.6 x            0.5 x             1.3 x to 1.5 x
//   64 KiB    0.55 x           0.5 x             1.6 x, up to 10 x in some processes
//   256 KiB   0.5 x            0.5 x             4 x to 35 x
//
// so 32 KiB takes most of the gain at a small cost to reads. Only files the
// module creates ('w', and 'a' on a missing file) get it: they are written
// first. A file that is opened keeps the library's default whatever the mode,
// since reading existing data is what 'r+' and 'a' are often for; so does a
// file in shared mode, whose reads and writes go to the file at once, and a
// netCDF-4 file, which has no such buffer. The buffer changes how the library
// reaches the file, never what it writes.
#pragma once

#include <cstddef>

namespace ncm {

constexpr size_t created_file_buffer = size_t{32} << 10;

}  // namespace ncm
