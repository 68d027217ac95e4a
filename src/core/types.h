// The element types: the kinds of value the module moves between NumPy arrays
// and netCDF files, and everything it knows about each of them, in one table.
// Every correspondence (typecode, netCDF type, NumPy dtype, size, the range a
// value must lie in, the library calls that store it) is looked up here, so a
// new type is one more row.
//
// Two kinds of type meet here and are kept apart by their C++ types: the
// netCDF external types (nc_type, the library's numbers) and the module's
// element types (element_type, one per NumPy dtype the module uses).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <netcdf.h>
// Only the type numbers; NumPy's C interface itself stays in array.cpp.
#include <numpy/ndarraytypes.h>

#include <cstddef>
#include <cstdint>

namespace ncm {

// The in-memory type of data and attribute values; `none` for a netCDF type
// the module has no element type for.
enum class element_type : signed char {
    none = -1,
    character,
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    float32,
    float64,
};

enum class value_kind : unsigned char { text, signed_integer, unsigned_integer, floating };

constexpr bool is_integer(value_kind kind)
{
    return kind == value_kind::signed_integer || kind == value_kind::unsigned_integer;
}

// The library's typed calls for one element type, behind untyped data
// pointers so that one table holds them all. Each one moves the element
// type's own values to or from a file type of the same kind, so no
// conversion happens in the library; and none makes the library look the
// variable's type up first, as its untyped calls do. The contiguous calls
// are what unit strides take: the strided ones make more inquiries before
// they come to the same.
struct library_calls {
    int (*put_vars)(int ncid, int varid, const size_t *start, const size_t *count, const ptrdiff_t *stride,
                    const void *data);
    int (*put_vara)(int ncid, int varid, const size_t *start, const size_t *count, const void *data);
    int (*put_var1)(int ncid, int varid, const size_t *index, const void *data);
    int (*get_vara)(int ncid, int varid, const size_t *start, const size_t *count, void *data);
    int (*get_var1)(int ncid, int varid, const size_t *index, void *data);
    int (*put_att)(int ncid, int varid, const char *name, nc_type type, size_t count, const void *data);
    int (*get_att)(int ncid, int varid, const char *name, void *data);
};

// The data calls of one C type, by the library's name suffix.
#define NCM_DATA_CALLS(suffix)                                                                                         \
    nc_put_vars_##suffix, nc_put_vara_##suffix, nc_put_var1_##suffix, nc_get_vara_##suffix, nc_get_var1_##suffix

template <class T, auto put_vars, auto put_vara, auto put_var1, auto get_vara, auto get_var1, auto put_att,
          auto get_att>
struct typed_calls {
    static int vars(int ncid, int varid, const size_t *start, const size_t *count, const ptrdiff_t *stride,
                    const void *data)
    {
        return put_vars(ncid, varid, start, count, stride, static_cast<const T *>(data));
    }
    static int vara(int ncid, int varid, const size_t *start, const size_t *count, const void *data)
    {
        return put_vara(ncid, varid, start, count, static_cast<const T *>(data));
    }
    static int var1(int ncid, int varid, const size_t *index, const void *data)
    {
        return put_var1(ncid, varid, index, static_cast<const T *>(data));
    }
    static int get_a(int ncid, int varid, const size_t *start, const size_t *count, void *data)
    {
        return get_vara(ncid, varid, start, count, static_cast<T *>(data));
    }
    static int get_1(int ncid, int varid, const size_t *index, void *data)
    {
        return get_var1(ncid, varid, index, static_cast<T *>(data));
    }
    static int att(int ncid, int varid, const char *name, nc_type type, size_t count, const void *data)
    {
        return put_att(ncid, varid, name, type, count, static_cast<const T *>(data));
    }
    static int get(int ncid, int varid, const char *name, void *data)
    {
        return get_att(ncid, varid, name, static_cast<T *>(data));
    }
    static constexpr library_calls calls = {vars, vara, var1, get_a, get_1, att, get};
};

// The text attribute call has no type argument; this gives it the shape of
// the others.
inline int put_att_text(int ncid, int varid, const char *name, nc_type, size_t count, const char *data)
{
    return nc_put_att_text(ncid, varid, name, count, data);
}

struct element_traits {
    element_type type;
    char typecode;    // what createVariable takes and a variable reports
    nc_type nc;       // the netCDF type of the same values
    nc_type classic;  // what values are stored as in a file of the classic six types; NC_NAT: refused
    int numpy;        // NumPy type number of the arrays
    size_t size;      // bytes per element, in memory and in the file
    value_kind kind;
    long double lo, hi;  // integers: the values accepted; bytes take -128..255, stored as their low 8 bits
    library_calls calls;
};

// One row per element type, in the order of the enumeration; the typecodes
// are NumPy's own except for the classic six. Signed bytes are stored through
// the signed-char calls: every format keeps them unchanged that way, while
// the unsigned-char calls are range checked by the CDF-5 and netCDF-4
// formats. A file of the classic six types stores uint8 values as byte and
// int64 values as int, and has no place for the other unsigned types.
inline constexpr element_traits element_table[] = {
    {element_type::character, 'c', NC_CHAR, NC_CHAR, NPY_STRING, 1, value_kind::text, 0, 0,
     typed_calls<char, NCM_DATA_CALLS(text), put_att_text, nc_get_att_text>::calls},
    {element_type::int8, '1', NC_BYTE, NC_BYTE, NPY_BYTE, 1, value_kind::signed_integer, -128, 255,
     typed_calls<signed char, NCM_DATA_CALLS(schar), nc_put_att_schar, nc_get_att_schar>::calls},
    {element_type::uint8, 'B', NC_UBYTE, NC_BYTE, NPY_UBYTE, 1, value_kind::unsigned_integer, 0, UINT8_MAX,
     typed_calls<unsigned char, NCM_DATA_CALLS(uchar), nc_put_att_uchar, nc_get_att_uchar>::calls},
    {element_type::int16, 's', NC_SHORT, NC_SHORT, NPY_INT16, 2, value_kind::signed_integer, INT16_MIN, INT16_MAX,
     typed_calls<short, NCM_DATA_CALLS(short), nc_put_att_short, nc_get_att_short>::calls},
    {element_type::uint16, 'H', NC_USHORT, NC_NAT, NPY_UINT16, 2, value_kind::unsigned_integer, 0, UINT16_MAX,
     typed_calls<unsigned short, NCM_DATA_CALLS(ushort), nc_put_att_ushort, nc_get_att_ushort>::calls},
    {element_type::int32, 'i', NC_INT, NC_INT, NPY_INT32, 4, value_kind::signed_integer, INT32_MIN, INT32_MAX,
     typed_calls<int, NCM_DATA_CALLS(int), nc_put_att_int, nc_get_att_int>::calls},
    {element_type::uint32, 'I', NC_UINT, NC_NAT, NPY_UINT32, 4, value_kind::unsigned_integer, 0, UINT32_MAX,
     typed_calls<unsigned int, NCM_DATA_CALLS(uint), nc_put_att_uint, nc_get_att_uint>::calls},
    {element_type::int64, 'q', NC_INT64, NC_INT, NPY_INT64, 8, value_kind::signed_integer,
     static_cast<long double>(INT64_MIN), static_cast<long double>(INT64_MAX),
     typed_calls<long long, NCM_DATA_CALLS(longlong), nc_put_att_longlong, nc_get_att_longlong>::calls},
    {element_type::uint64, 'Q', NC_UINT64, NC_NAT, NPY_UINT64, 8, value_kind::unsigned_integer, 0,
     static_cast<long double>(UINT64_MAX),
     typed_calls<unsigned long long, NCM_DATA_CALLS(ulonglong), nc_put_att_ulonglong, nc_get_att_ulonglong>::calls},
    {element_type::float32, 'f', NC_FLOAT, NC_FLOAT, NPY_FLOAT32, 4, value_kind::floating, 0, 0,
     typed_calls<float, NCM_DATA_CALLS(float), nc_put_att_float, nc_get_att_float>::calls},
    {element_type::float64, 'd', NC_DOUBLE, NC_DOUBLE, NPY_FLOAT64, 8, value_kind::floating, 0, 0,
     typed_calls<double, NCM_DATA_CALLS(double), nc_put_att_double, nc_get_att_double>::calls},
};

#undef NCM_DATA_CALLS

constexpr size_t element_type_count = sizeof element_table / sizeof element_table[0];

// The row of an element type other than `none`.
constexpr const element_traits &traits_of(element_type type) { return element_table[static_cast<size_t>(type)]; }

// Whether a netCDF type is one of the classic six, which every format has.
constexpr bool is_classic(const element_traits &row) { return row.classic == row.nc; }

// The element type that data and attributes of a netCDF type read as; none
// for the types without one (netCDF-4 strings and user-defined types).
constexpr element_type element_of_nc_type(nc_type type)
{
    for (const element_traits &row : element_table)
        if (row.nc == type) return row.type;
    return element_type::none;
}

// Typecodes that createVariable takes besides the table's: 'b' and 'l' name
// byte and int, as they always have (the variables report '1' and 'i').
struct typecode_alias {
    char typecode;
    nc_type nc;
};
inline constexpr typecode_alias typecode_aliases[] = {{'b', NC_BYTE}, {'l', NC_INT}};

// The netCDF type a variable created with a typecode has; NC_NAT for a
// character that names none. Case-sensitive.
constexpr nc_type nc_type_of_typecode(char typecode)
{
    for (const element_traits &row : element_table)
        if (row.typecode == typecode) return row.nc;
    for (const typecode_alias &alias : typecode_aliases)
        if (alias.typecode == typecode) return alias.nc;
    return NC_NAT;
}

// The netCDF type an attribute value of an element type is stored as: its
// own where the file's format has every type of the table, else the classic
// type it has always been stored as (NC_NAT: none, refused).
constexpr nc_type stored_nc_type(element_type type, bool all_types)
{
    if (type == element_type::none) return NC_NAT;
    return all_types ? traits_of(type).nc : traits_of(type).classic;
}

// The typecode a variable of an element type reports; ' ' for none.
constexpr char typecode_of(element_type type) { return type == element_type::none ? ' ' : traits_of(type).typecode; }

// Bytes per element (1 for none, which has no data).
constexpr size_t element_size(element_type type) { return type == element_type::none ? 1 : traits_of(type).size; }

constexpr bool rows_in_enumeration_order()
{
    for (size_t i = 0; i < element_type_count; ++i)
        if (static_cast<size_t>(element_table[i].type) != i) return false;
    return true;
}
static_assert(rows_in_enumeration_order(), "traits_of indexes the table by element type");
static_assert(element_of_nc_type(NC_BYTE) == element_type::int8, "bytes are signed");
static_assert(element_of_nc_type(NC_STRING) == element_type::none, "strings have no element type");
static_assert(typecode_of(element_of_nc_type(nc_type_of_typecode('l'))) == 'i', "l reads as i");
static_assert(typecode_of(element_of_nc_type(nc_type_of_typecode('b'))) == '1', "b reads as 1");

}  // namespace ncm
