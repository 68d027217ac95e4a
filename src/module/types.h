// The element-type correspondences: netCDF external types, the module's
// element-type numbers, and the one-character typecodes.
//
// Element-type numbers: 0 'c' characters, 1 'b' unsigned bytes (values only),
// 2 '1' signed bytes, 3 's' shorts, 5 'i' ints, 7 'l' 64-bit ints (values
// only), 8 'f' floats, 9 'd' doubles; 14 asks a conversion for any type.
// The mappings are not inverses of one another: a variable created with 'b'
// reports '1', one created with 'l' reports 'i'.
#pragma once

#include <netcdf.h>

#include <cstddef>

namespace ncm {

enum element_type : int {
    type_none = -1,
    type_char = 0,
    type_ubyte = 1,
    type_byte = 2,
    type_short = 3,
    type_int = 5,
    type_long = 7,
    type_float = 8,
    type_double = 9,
    type_any = 14,
};

// netCDF type 0..6 -> element-type number (-1: none).
constexpr int nc_type_to_numeric_table[7] = {-1, type_byte, type_char, type_short, type_int, type_float, type_double};

}  // namespace ncm

// Mapping 1. Types outside the six classic ones (NC_UBYTE, NC_INT64, NC_STRING
// and the rest, which other formats may hold) have no counterpart.
constexpr int ncm_nc_type_to_numeric(int nc_type)
{
    return (nc_type >= 0 && nc_type <= 6) ? ncm::nc_type_to_numeric_table[nc_type] : ncm::type_none;
}

// Mapping 2: typecode character to netCDF type, 0 for none. Case-sensitive.
constexpr int ncm_typecode_to_nc_type(char typecode)
{
    switch (typecode) {
    case '1': case 'b': return NC_BYTE;
    case 'c': return NC_CHAR;
    case 's': return NC_SHORT;
    case 'i': case 'l': return NC_INT;
    case 'f': return NC_FLOAT;
    case 'd': return NC_DOUBLE;
    default: return 0;
    }
}

// Mapping 3: element-type number to netCDF type, 0 for none; it picks the
// typed library call that writes a variable's data.
constexpr int ncm_numeric_to_nc_type(int numeric)
{
    switch (numeric) {
    case ncm::type_char: return NC_CHAR;
    case ncm::type_ubyte: case ncm::type_byte: return NC_BYTE;
    case ncm::type_short: return NC_SHORT;
    case ncm::type_int: case ncm::type_long: return NC_INT;
    case ncm::type_float: return NC_FLOAT;
    case ncm::type_double: return NC_DOUBLE;
    default: return 0;
    }
}

// Mapping 4: element-type number to typecode, ' ' for none.
constexpr char ncm_numeric_to_typecode(int numeric)
{
    switch (numeric) {
    case ncm::type_char: return 'c';
    case ncm::type_ubyte: return 'b';
    case ncm::type_byte: return '1';
    case ncm::type_short: return 's';
    case ncm::type_int: return 'i';
    case ncm::type_long: return 'l';
    case ncm::type_float: return 'f';
    case ncm::type_double: return 'd';
    default: return ' ';
    }
}

// Bytes per element of an element-type number (1 for types without one).
constexpr size_t ncm_element_size(int numeric)
{
    switch (numeric) {
    case ncm::type_short: return 2;
    case ncm::type_int: case ncm::type_float: return 4;
    case ncm::type_long: case ncm::type_double: return 8;
    default: return 1;
    }
}

static_assert(ncm_nc_type_to_numeric(NC_BYTE) == ncm::type_byte, "bytes are signed");
static_assert(ncm_nc_type_to_numeric(12) == ncm::type_none, "other formats' types have no counterpart");
static_assert(ncm_numeric_to_typecode(ncm_nc_type_to_numeric(ncm_typecode_to_nc_type('l'))) == 'i', "l reads as i");
