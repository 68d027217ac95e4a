// The library's typed data calls, picked by the variable's netCDF type.
//
// Each moves values of the variable's own type, so the library converts
// nothing, and none of them makes the library look the type up first as its
// untyped calls do. Signed bytes go through the signed-char calls: every
// format stores them unchanged that way, while the unsigned-char calls are
// range checked by the CDF-5 and netCDF-4 formats. A type without a call
// gives NC_EBADTYPE. Plain library calls: they run inside the bracket.
#pragma once

#include <netcdf.h>

#include <cstddef>

namespace ncm {

// Calls a typed member of one call family: fn(T *) for the C type T of the
// netCDF type, or NC_EBADTYPE.
template <class Fn>
int typed_call(int nc_type, Fn &&fn)
{
    switch (nc_type) {
    case NC_CHAR: return fn(static_cast<char *>(nullptr));
    case NC_BYTE: return fn(static_cast<signed char *>(nullptr));
    case NC_SHORT: return fn(static_cast<short *>(nullptr));
    case NC_INT: return fn(static_cast<int *>(nullptr));
    case NC_FLOAT: return fn(static_cast<float *>(nullptr));
    case NC_DOUBLE: return fn(static_cast<double *>(nullptr));
    case NC_UBYTE: return fn(static_cast<unsigned char *>(nullptr));
    case NC_USHORT: return fn(static_cast<unsigned short *>(nullptr));
    case NC_UINT: return fn(static_cast<unsigned int *>(nullptr));
    case NC_INT64: return fn(static_cast<long long *>(nullptr));
    case NC_UINT64: return fn(static_cast<unsigned long long *>(nullptr));
    default: return NC_EBADTYPE;
    }
}

// The typed library functions as overloads on the element pointer.
#define NCM_TYPED_OVERLOADS(suffix, type)                                                                     \
    inline int get_var1(int ncid, int varid, const size_t *index, type *v)                                    \
    {                                                                                                          \
        return nc_get_var1_##suffix(ncid, varid, index, v);                                                    \
    }                                                                                                          \
    inline int get_vara(int ncid, int varid, const size_t *start, const size_t *count, type *v)               \
    {                                                                                                          \
        return nc_get_vara_##suffix(ncid, varid, start, count, v);                                             \
    }                                                                                                          \
    inline int get_vars(int ncid, int varid, const size_t *start, const size_t *count, const ptrdiff_t *stride, \
                        type *v)                                                                               \
    {                                                                                                          \
        return nc_get_vars_##suffix(ncid, varid, start, count, stride, v);                                     \
    }                                                                                                          \
    inline int put_var1(int ncid, int varid, const size_t *index, const type *v)                              \
    {                                                                                                          \
        return nc_put_var1_##suffix(ncid, varid, index, v);                                                    \
    }                                                                                                          \
    inline int put_vara(int ncid, int varid, const size_t *start, const size_t *count, const type *v)         \
    {                                                                                                          \
        return nc_put_vara_##suffix(ncid, varid, start, count, v);                                             \
    }                                                                                                          \
    inline int put_vars(int ncid, int varid, const size_t *start, const size_t *count, const ptrdiff_t *stride, \
                        const type *v)                                                                         \
    {                                                                                                          \
        return nc_put_vars_##suffix(ncid, varid, start, count, stride, v);                                     \
    }

NCM_TYPED_OVERLOADS(text, char)
NCM_TYPED_OVERLOADS(schar, signed char)
NCM_TYPED_OVERLOADS(short, short)
NCM_TYPED_OVERLOADS(int, int)
NCM_TYPED_OVERLOADS(float, float)
NCM_TYPED_OVERLOADS(double, double)
NCM_TYPED_OVERLOADS(ubyte, unsigned char)
NCM_TYPED_OVERLOADS(ushort, unsigned short)
NCM_TYPED_OVERLOADS(uint, unsigned int)
NCM_TYPED_OVERLOADS(longlong, long long)
NCM_TYPED_OVERLOADS(ulonglong, unsigned long long)
#undef NCM_TYPED_OVERLOADS

// One element, or a hyperslab with unit strides (stride null) or with strides.
inline int get_typed(int nc_type, int ncid, int varid, const size_t *start, const size_t *count,
                     const ptrdiff_t *stride, void *data)
{
    return typed_call(nc_type, [&](auto *type) {
        auto *values = static_cast<decltype(type)>(data);
        if (!count) return get_var1(ncid, varid, start, values);
        if (!stride) return get_vara(ncid, varid, start, count, values);
        return get_vars(ncid, varid, start, count, stride, values);
    });
}

inline int put_typed(int nc_type, int ncid, int varid, const size_t *start, const size_t *count,
                     const ptrdiff_t *stride, const void *data)
{
    return typed_call(nc_type, [&](auto *type) {
        auto *values = static_cast<const std::remove_pointer_t<decltype(type)> *>(data);
        if (!count) return put_var1(ncid, varid, start, values);
        if (!stride) return put_vara(ncid, varid, start, count, values);
        return put_vars(ncid, varid, start, count, stride, values);
    });
}

}  // namespace ncm
