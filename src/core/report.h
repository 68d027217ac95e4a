// Turning library failures into Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Version-3 status (negative library code or positive system errno): composes
// "netcdf: <library text>", writes it and a line feed to stderr, raises OSError.
// A system error is raised as the module's subclass of the OSError class
// Python gives that errno (FileNotFoundError, PermissionError, ...), with
// errno and strerror set and str() the composed text; a library code as
// OSError itself. Both carry `status` (the status) and `strerror` (the
// library's text for it). The closed-file status is raised as
// ClosedFileError.
void ncm_report_status(int status);

namespace ncm {
// The same for the open of a file: a system error also has its filename.
void report_status_for_file(int status, PyObject *filename);

// Makes the module's exception classes and adds ClosedFileError (a subclass
// of OSError) to the module. 0, or -1 with an exception.
int errors_init(PyObject *module);
}  // namespace ncm

// Version-2 failure: raises OSError with the module's text for the code the
// failed call left in ncerr, or the library's text for a code outside the
// table (a system error code as for ncm_report_status), with `status` the
// code and `strerror` the library's text for it; writes nothing.
void ncm_report_v2_error(int code);

namespace ncm {
// The module's text for a version-2 error code, or null for a code outside
// its table (the report gives the library's text for those).
const char *v2_message(int code);

// Raises OSError "netcdf: <text>" for one of the module's own messages.
void raise_io(const char *text);

// Raises OSError with the module's own message `text` for what it refuses
// before the library would, with `status` the status the library gives for
// the same refusal (NC_EUNLIMIT for a second unlimited dimension, ...) and
// `strerror` the library's text for it.
void raise_refusal(int status, const char *text);

// Raises TypeError "object has read-only attributes" for an attribute name
// the object keeps for its own state, with `reserved_name` that name.
void report_reserved_name(const char *name);
}  // namespace ncm
