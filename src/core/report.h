// Turning library failures into Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Version-3 status (negative library code or positive system errno): composes
// "netcdf: <library text>", writes it and a line feed to stderr, raises OSError.
void ncm_report_status(int status);

// Version-2 failure: raises OSError with the module's text for the code the
// failed call left in ncerr; writes nothing.
void ncm_report_v2_error(int code);

// The module's text for a version-2 error code ("Unknown error" for codes
// outside its table).
const char *ncm_v2_message(int code);

// Raises OSError "netcdf: <text>" for one of the module's own messages.
void ncm_raise_io(const char *text);
