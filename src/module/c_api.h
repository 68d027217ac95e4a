// The table of functions published to other extension modules.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ncm {
// Fills the table (once) and returns it wrapped in a capsule named
// "Vextrum_netcdf._C_API"; NULL with an exception on failure.
PyObject *c_interface_capsule();
}  // namespace ncm
