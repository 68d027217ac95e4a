#include "core/report.h"

#include "core/critical_section.h"
#include "core/library_call.h"
#include "core/ownership.h"
#include "core/text.h"

#include <cstddef>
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

const char *ncm::v2_message(int code)
{
    if (code == 0) return "No error";
    if (code <= first_v2_code && code >= last_v2_code) return v2_messages[first_v2_code - code];
    return nullptr;
}

namespace {

// Vextrum_netcdf.ClosedFileError, made at initialisation.
PyObject *closed_file_error = nullptr;
// The built-in OSError classes met so far -> the module's subclass of each.
PyObject *system_error_classes = nullptr;

void report_closed() { PyErr_SetString(closed_file_error, "netcdf: file has been closed"); }

void report_inherited()
{
    PyErr_SetString(PyExc_OSError, "netcdf: file opened before a fork, for writing or since replaced: "
                                   "open it again in this process");
}

// The module's subclass of the OSError class that Python itself raises for
// a system error number (FileNotFoundError for ENOENT, OSError itself for a
// number without one): its str() is the exception's one argument, the text
// the module has always given, where the built-in class would format errno,
// strerror and filename into it.
PyObject *system_error_class(int error_number)
{
    const auto probe = ncm::owned::steal(PyObject_CallFunction(PyExc_OSError, "is", error_number, ""));
    if (!probe) return nullptr;
    PyObject *builtin = reinterpret_cast<PyObject *>(Py_TYPE(probe.get()));
    PyObject *known = nullptr;
    const int found = ncm::dict_get_ref(system_error_classes, builtin, &known);
    if (found != 0) return known;
    const auto namespace_dict = ncm::owned::steal(PyDict_New());
    if (!namespace_dict) return nullptr;
    // BaseException's own __str__ (its slot wrapper). Looked up as an
    // attribute: since Python 3.12 a built-in type's tp_dict is null.
    const auto text_form = ncm::owned::steal(PyObject_GetAttrString(PyExc_BaseException, "__str__"));
    const auto module_name = ncm::owned::steal(PyUnicode_FromString("Vextrum_netcdf"));
    const auto doc = ncm::owned::steal(PyUnicode_FromFormat(
        "%s raised by Vextrum_netcdf: errno, strerror and filename as usual; str() is the module's message.",
        reinterpret_cast<PyTypeObject *>(builtin)->tp_name));
    if (!text_form || !module_name || !doc ||
        PyDict_SetItemString(namespace_dict.get(), "__str__", text_form.get()) < 0 ||
        PyDict_SetItemString(namespace_dict.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(namespace_dict.get(), "__doc__", doc.get()) < 0)
        return nullptr;
    const auto made = ncm::owned::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O)O",
                                                              reinterpret_cast<PyTypeObject *>(builtin)->tp_name,
                                                              builtin, namespace_dict.get()));
    if (!made) return nullptr;
    // Two threads may make the class for the same built-in one at once
    // without the interpreter lock: the first one stored is the one every
    // raise uses. Entries are never removed, so the borrowed one stays good.
    PyObject *kept = PyDict_SetDefault(system_error_classes, builtin, made.get());
    return kept ? Py_NewRef(kept) : nullptr;
}

// Gives a raised error the library's status (`status`) and the library's
// text for it (`strerror`); 0, or -1 with an exception.
int set_status(PyObject *error, int status, const char *status_text)
{
    const auto number = ncm::owned::steal(PyLong_FromLong(status));
    const auto text = ncm::owned::steal(PyUnicode_FromString(status_text));
    if (!number || !text || PyObject_SetAttrString(error, "status", number.get()) < 0) return -1;
    return PyObject_SetAttrString(error, "strerror", text.get());
}

// Raises the system error error_number with the module's text, and errno,
// strerror (the system's own text) and filename (when given) set as Python's
// own OSError has them; status is errno.
void raise_system_error(int error_number, const char *text, const char *system_text, PyObject *filename)
{
    const auto type = ncm::owned::steal(system_error_class(error_number));
    if (!type) return;
    const auto error =
        ncm::owned::steal(filename ? PyObject_CallFunction(type.get(), "isO", error_number, system_text, filename)
                                   : PyObject_CallFunction(type.get(), "is", error_number, system_text));
    if (!error) return;
    const auto args = ncm::owned::steal(Py_BuildValue("(s)", text));
    if (!args || PyObject_SetAttrString(error.get(), "args", args.get()) < 0 ||
        set_status(error.get(), error_number, system_text) < 0)
        return;
    PyErr_SetObject(type.get(), error.get());
}

// A failure with a status, the module's text as its message: a system error
// as above; a library code as OSError itself, with the status and the
// library's text as attributes. Its errno stays None, so that str() is the
// message and not OSError's "[Errno ...]" form.
void raise_for_status(int status, const char *text, const char *library_text, PyObject *filename)
{
    if (status > 0) return raise_system_error(status, text, library_text, filename);
    const auto error = ncm::owned::steal(PyObject_CallFunction(PyExc_OSError, "(s)", text));
    if (!error || set_status(error.get(), status, library_text) < 0) return;
    PyErr_SetObject(PyExc_OSError, error.get());
}

// The library's text for a status (nc_strerror), into `out`.
template <std::size_t N>
void library_text_for(int status, char (&out)[N])
{
    ncm::locked([&] { std::snprintf(out, N, "%s", nc_strerror(status)); });
}

void report_status(int status, PyObject *filename)
{
    if (status == ncm::status_file_closed) return report_closed();
    if (status == ncm::status_inherited) return report_inherited();
    // Each report composes into its own buffer, so a report in another thread
    // cannot overwrite the text between composing and raising it.
    char library_text[160];
    char message[200];
    ncm::locked([&] {
        std::snprintf(library_text, sizeof library_text, "%s", nc_strerror(status));
        std::snprintf(message, sizeof message, "netcdf: %s", library_text);
    });
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    raise_for_status(status, message, library_text, filename);
}

}  // namespace

int ncm::errors_init(PyObject *module)
{
    system_error_classes = PyDict_New();
    if (!system_error_classes) return -1;
    closed_file_error = PyErr_NewExceptionWithDoc(
        "Vextrum_netcdf.ClosedFileError",
        "Raised by every use of a file, or of one of its variables, after the file has been closed.", PyExc_OSError,
        nullptr);
    if (!closed_file_error) return -1;
    return PyModule_AddObjectRef(module, "ClosedFileError", closed_file_error);
}

void ncm_report_v2_error(int code)
{
    if (code == ncm::status_file_closed) return report_closed();
    if (code == ncm::status_inherited) return report_inherited();
    if (code == 0) {
        PyErr_SetString(PyExc_OSError, ncm::v2_message(code));
        return;
    }
    char library_text[160];
    library_text_for(code, library_text);
    // A code the version-2 table has no text for (a system error, or a code
    // the library added later) gets the library's own text as its message.
    const char *text = ncm::v2_message(code);
    raise_for_status(code, text ? text : library_text, library_text, nullptr);
}

void ncm_report_status(int status) { report_status(status, nullptr); }

void ncm::report_status_for_file(int status, PyObject *filename) { report_status(status, filename); }

void ncm::raise_io(const char *text) { PyErr_Format(PyExc_OSError, "netcdf: %s", text); }

void ncm::raise_refusal(int status, const char *text)
{
    char library_text[160];
    library_text_for(status, library_text);
    raise_for_status(status, text, library_text, nullptr);
}

void ncm::report_reserved_name(const char *name)
{
    const auto error =
        ncm::owned::steal(PyObject_CallFunction(PyExc_TypeError, "s", "object has read-only attributes"));
    if (!error) return;
    const auto text = ncm::owned::steal(ncm::name_from_file(name));
    if (!text || PyObject_SetAttrString(error.get(), "reserved_name", text.get()) < 0) return;
    PyErr_SetObject(PyExc_TypeError, error.get());
}
