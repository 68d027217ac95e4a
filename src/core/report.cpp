#include "core/report.h"

#include "core/library_call.h"

#include <cstdio>

namespace {

// Codes -32 .. -61 of the version-2 interface, in order.
constexpr const char *v2_messages[] = {
    "XDR error",                                               // -32
    "Not a netCDF id",                                         // -33
    "Too many netCDF files open",                              // -34
    "netCDF file exists && NC_NOCLOBBER",                      // -35
    "Invalid argument",                                        // -36
    "Write to read only",                                      // -37
    "Operation not allowed in data mode",                      // -38
    "Operation not allowed in define mode",                    // -39
    "Index exceeds dimension bound",                           // -40
    "NC_MAX_DIMS exceeded",                                    // -41
    "String match to name in use",                             // -42
    "Attribute not found",                                     // -43
    "NC_MAX_ATTRS exceeded",                                   // -44
    "Not a netCDF data type or _FillValue type mismatch",      // -45
    "Invalid dimension id or name",                            // -46
    "NC_UNLIMITED in the wrong index",                         // -47
    "NC_MAX_VARS exceeded",                                    // -48
    "Variable not found",                                      // -49
    "Action prohibited on NC_GLOBAL varid",                    // -50
    "Not a netCDF file",                                       // -51
    "In Fortran, string too short",                            // -52
    "NC_MAX_NAME exceeded",                                    // -53
    "NC_UNLIMITED size already in use",                        // -54
    "nc_rec op when there are no record vars",                 // -55
    "Attempt to convert between text & numbers",               // -56
    "Edge+start exceeds dimension bound",                      // -57
    "Illegal stride",                                          // -58
    "Attribute or variable name contains illegal characters",  // -59
    "Numeric conversion not representable",                    // -60
    "Memory allocation (malloc) failure",                      // -61
};
constexpr int first_v2_code = -32;
constexpr int last_v2_code = -61;
static_assert(sizeof(v2_messages) / sizeof(v2_messages[0]) == first_v2_code - last_v2_code + 1,
              "one message per version-2 code");

}  // namespace

const char *ncm_v2_message(int code)
{
    if (code == 0) return "No error";
    if (code <= first_v2_code && code >= last_v2_code) return v2_messages[first_v2_code - code];
    return "Unknown error";
}

namespace {
void report_closed() { PyErr_SetString(PyExc_OSError, "netcdf: file has been closed"); }
}  // namespace

void ncm_report_v2_error(int code)
{
    if (code == ncm::status_file_closed) return report_closed();
    PyErr_SetString(PyExc_OSError, ncm_v2_message(code));
}

void ncm_report_status(int status)
{
    if (status == ncm::status_file_closed) return report_closed();
    // Each report composes into its own buffer, so a report in another thread
    // cannot overwrite the text between composing and raising it.
    char message[200];
    ncm::locked([&] { std::snprintf(message, sizeof message, "netcdf: %s", nc_strerror(status)); });
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    PyErr_SetString(PyExc_OSError, message);
}

void ncm_raise_io(const char *text) { PyErr_Format(PyExc_OSError, "netcdf: %s", text); }
