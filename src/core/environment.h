// The module's settings from environment variables, in one place: what each
// variable is called, the values it takes, and what an unset one means.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ncm {

// VEXTRUM_NETCDF_DIRECT: "1" (the default) lets read-only classic-family
// files read without the library where they can, "0" sends every read
// through the library.
bool environment_direct_reads();

// VEXTRUM_NETCDF_LAZY_OPEN: "1" (the default) lets a read-only classic-family
// file opened by path answer from the module's header walk and open in the
// library only when a call needs it; "0" opens every file in the library at
// once. Files whose reads go through the library (VEXTRUM_NETCDF_DIRECT=0)
// always open in it at once.
bool environment_lazy_open();

// VEXTRUM_NETCDF_THREADS: the most threads one direct read may use, 1 to 64
// (default 4).
unsigned environment_read_threads();

// VEXTRUM_NETCDF_SIMD: the highest instruction set the byte swap may use,
// 0 "portable", 1 "ssse3", 2 "avx2" (the default: the best there is).
int environment_simd_ceiling();

// Warns (RuntimeWarning) about each of these variables that is set to a value
// it does not understand, naming the variable and the values it takes; such a
// variable counts as unset. 0, or -1 when a warning was turned into an error.
// Needs the interpreter.
int warn_unknown_environment();

}  // namespace ncm
