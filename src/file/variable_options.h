// What createVariable takes besides the name and the dimensions, spelled as
// netCDF4-python spells it: the element type as a typecode or a NumPy dtype,
// the fill value, and the storage settings of netCDF-4 files (compression,
// shuffle, checksums, chunks, byte order, quantization).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/ownership.h"
#include "file/formats.h"

#include <netcdf.h>

#include <cstddef>
#include <vector>

namespace ncm {

enum class compressor { none, zlib, zstd, bzip2 };

// The options of one definition. Values that the caller did not give stay at
// "not given" (-1, none, empty), so that only what was asked is applied.
struct variable_options {
    owned fill_value;      // _FillValue, already of the variable's type
    bool no_fill = false;  // fill_value=False
    compressor compression = compressor::none;
    const char *compression_keyword = "compression";  // or "zlib", as it was asked
    bool complevel_given = false;                     // else the compressor's default level
    int complevel = 0;
    int shuffle = -1;  // -1: on with zlib, else off
    bool fletcher32 = false;
    std::vector<size_t> chunksizes;  // empty: the library's choice
    int contiguous = -1;             // -1: not given
    int endian = -1;                 // NC_ENDIAN_*, -1: not given
    int significant_digits = -1;
    int quantize_mode = NC_NOQUANTIZE;

    // Whether anything but the fill value was asked for.
    bool storage_asked() const;
};

// The keyword values of createVariable, each null when not given.
struct variable_keywords {
    PyObject *fill_value = nullptr;
    PyObject *compression = nullptr;
    PyObject *zlib = nullptr;
    PyObject *complevel = nullptr;
    PyObject *shuffle = nullptr;
    PyObject *fletcher32 = nullptr;
    PyObject *chunksizes = nullptr;
    PyObject *contiguous = nullptr;
    PyObject *endian = nullptr;
    PyObject *significant_digits = nullptr;
    PyObject *quantize_mode = nullptr;
};

// The netCDF type that createVariable's type argument names in a file of
// the given format: a one-character str is a typecode as it always was (one
// that names no type gives NC_NAT, which the library refuses); anything else
// is taken as NumPy takes a dtype ("f4", numpy.float32, numpy.dtype("int16"))
// and must have a type in the format. 0, or -1 with TypeError naming the
// accepted types.
int datatype_argument(PyObject *datatype, const file_format &format, nc_type *type);

// Checks the keywords against the format, the variable's type and its
// dimensions (lengths: 0 for the unlimited one) and fills `options`; nothing
// is defined yet. 0, or -1 with TypeError or ValueError (an option the
// format cannot hold names the format).
int parse_variable_options(const variable_keywords &keywords, const file_format &format, nc_type type,
                           const std::vector<size_t> &lengths, variable_options *options);

// Whether the library has the filter of a compressor; inside the library
// lock.
bool compressor_available(int ncid, compressor which);
const char *compressor_name(compressor which);

// Applies the storage settings to a variable just defined, inside the
// library lock; the library's status.
int apply_storage(int ncid, int varid, const variable_options &options);

}  // namespace ncm
