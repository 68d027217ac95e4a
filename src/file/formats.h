// The file formats, by the names that netCDF4-python and xarray give them:
// the library's number for each, and the flags that create it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <netcdf.h>

#include <cstring>

namespace ncm {

struct file_format {
    const char *name;
    int number;        // what nc_inq_format answers for a file of the format
    int create_flags;  // the nc_create mode flags that make one
    bool creatable;    // whether NetCDFFile creates files of the format
    bool all_types;    // whether it has the unsigned and 64-bit types besides the classic six
};

inline constexpr file_format file_formats[] = {
    {"NETCDF3_CLASSIC", NC_FORMAT_CLASSIC, 0, true, false},
    {"NETCDF3_64BIT_OFFSET", NC_FORMAT_64BIT_OFFSET, NC_64BIT_OFFSET, true, false},
    {"NETCDF3_64BIT_DATA", NC_FORMAT_64BIT_DATA, NC_64BIT_DATA, true, true},
    {"NETCDF4_CLASSIC", NC_FORMAT_NETCDF4_CLASSIC, NC_NETCDF4 | NC_CLASSIC_MODEL, true, false},
    // Opened only: its strings and user-defined types have no element type.
    {"NETCDF4", NC_FORMAT_NETCDF4, NC_NETCDF4, false, true},
};

// The format of files created without a format named.
inline constexpr const file_format &default_format = file_formats[0];

// Another name of a format, accepted wherever a format is named.
struct format_alias {
    const char *name;
    int number;
};
inline constexpr format_alias format_aliases[] = {{"NETCDF3_64BIT", NC_FORMAT_64BIT_OFFSET}};

// Whether a format number is one of the netCDF-4 (HDF5) storage.
constexpr bool is_netcdf4(int number) { return number == NC_FORMAT_NETCDF4 || number == NC_FORMAT_NETCDF4_CLASSIC; }

inline const file_format *format_numbered(int number)
{
    for (const file_format &format : file_formats)
        if (format.number == number) return &format;
    return nullptr;
}

// The format of a name or alias (exact, case-sensitive), or nullptr.
inline const file_format *format_named(const char *name)
{
    for (const file_format &format : file_formats)
        if (std::strcmp(format.name, name) == 0) return &format;
    for (const format_alias &alias : format_aliases)
        if (std::strcmp(alias.name, name) == 0) return format_numbered(alias.number);
    return nullptr;
}

// The format a `format` argument names: nullptr for None, else the format,
// or ValueError listing the accepted names (returns false).
bool format_argument(const char *name, const ncm::file_format **format);

// A file's format name (file_format); "NETCDF4" stands in for a format
// number the table lacks, which only a newer library could answer.
const char *format_name(int number);

// Whether files of a format number have every element type (as NETCDF4 for
// numbers the table lacks).
bool format_has_all_types(int number);
}  // namespace ncm
