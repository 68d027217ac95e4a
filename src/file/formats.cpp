// Reading the `format` argument of NetCDFFile, and the names of formats.
#include "file/formats.h"

#include <string>

namespace {

// "'A', 'B', 'C' (and 'D' for a file that is opened)", from the tables.
std::string accepted_names()
{
    std::string accepted;
    auto add = [&](const char *name) {
        accepted += accepted.empty() ? "'" : ", '";
        accepted += name;
        accepted += "'";
    };
    for (const ncm::file_format &known : ncm::file_formats)
        if (known.creatable) add(known.name);
    for (const ncm::format_alias &alias : ncm::format_aliases) add(alias.name);
    for (const ncm::file_format &known : ncm::file_formats) {
        if (known.creatable) continue;
        accepted += " (and '";
        accepted += known.name;
        accepted += "' for a file that is opened)";
    }
    return accepted;
}

}  // namespace

bool ncm::format_argument(const char *name, const ncm::file_format **format)
{
    *format = name ? ncm::format_named(name) : nullptr;
    if (name == nullptr || *format) return true;
    // A std::bad_alloc from the text reaches the boundary of the caller.
    PyErr_Format(PyExc_ValueError, "unknown format '%s': the accepted names are %s", name, accepted_names().c_str());
    return false;
}

const char *ncm::format_name(int number)
{
    const ncm::file_format *format = ncm::format_numbered(number);
    return format ? format->name : "NETCDF4";
}

bool ncm::format_has_all_types(int number)
{
    const ncm::file_format *format = ncm::format_numbered(number);
    return format ? format->all_types : true;
}
