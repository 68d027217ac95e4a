// The NumPy layer. This is the only file that includes NumPy's C API; the rest
// of the module speaks element types (core/types.h).
#include "numpy/array.h"

#include "core/ownership.h"
#include "core/types.h"

#include <numpy/arrayobject.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

namespace ncm {

namespace {

// The character type is 'S1'; the others are NumPy's own dtypes.
PyArray_Descr *char_descr = nullptr;

PyArray_Descr *descr_for(element_type type)
{
    if (type == element_type::none) {
        PyErr_SetString(PyExc_TypeError, "no array type for a type without element type");
        return nullptr;
    }
    if (type == element_type::character) {
        Py_INCREF(char_descr);
        return char_descr;
    }
    return PyArray_DescrFromType(traits_of(type).numpy);
}

PyArrayObject *as_array(PyObject *obj) { return reinterpret_cast<PyArrayObject *>(obj); }

// The element type of a dtype: integers by signedness and size (NumPy has
// two names for 64-bit ints), the others by type number.
element_type type_of_descr(int type_num, Py_ssize_t itemsize)
{
    for (const element_traits &row : element_table) {
        bool same;
        switch (row.kind) {
        case value_kind::text: same = type_num == NPY_STRING && itemsize == 1; break;
        case value_kind::signed_integer:
            same = PyTypeNum_ISSIGNED(type_num) && static_cast<size_t>(itemsize) == row.size;
            break;
        case value_kind::unsigned_integer:
            same = PyTypeNum_ISUNSIGNED(type_num) && static_cast<size_t>(itemsize) == row.size;
            break;
        default: same = type_num == row.numpy; break;
        }
        if (same) return row.type;
    }
    return element_type::none;
}

bool is_integer_type(element_type type) { return type != element_type::none && is_integer(traits_of(type).kind); }

// A C-contiguous, aligned, native-order version of arr with the given dtype
// (stolen). Returns arr itself, with a new reference, when it already is one.
PyObject *contiguous_as(PyObject *arr, PyArray_Descr *descr)
{
    if (!descr) return nullptr;
    return PyArray_FromAny(arr, descr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr);
}

// Widens src to T and runs `check` over every element until one fails (it
// sets the exception and returns -1).
template <class T, class Check>
int check_each(PyArrayObject *src, int wide_type, Check check)
{
    const auto wide = owned::steal(contiguous_as(reinterpret_cast<PyObject *>(src), PyArray_DescrFromType(wide_type)));
    if (!wide) return -1;
    const T *values = static_cast<const T *>(PyArray_DATA(as_array(wide.get())));
    const npy_intp n = PyArray_SIZE(as_array(wide.get()));
    int result = 0;
    for (npy_intp k = 0; k < n && result == 0; ++k) result = check(values[k]);
    return result;
}

int out_of_range()
{
    PyErr_SetString(PyExc_OverflowError, "value out of range for the variable's type");
    return -1;
}

// Whether every value of an integer dtype lies in [lo, hi], so that no
// element needs looking at.
bool always_fits(int type_num, Py_ssize_t itemsize, long double lo, long double hi)
{
    const int bits = 8 * static_cast<int>(itemsize);
    if (PyTypeNum_ISUNSIGNED(type_num)) return lo <= 0 && std::ldexp(1.0L, bits) - 1 <= hi;
    return -std::ldexp(1.0L, bits - 1) >= lo && std::ldexp(1.0L, bits - 1) - 1 <= hi;
}

// Refuses values that would change on their way into an integer type: NaN
// and infinities, and anything outside the type's range after truncation.
int check_integer_values(PyArrayObject *src, element_type type)
{
    const int type_num = PyArray_TYPE(src);
    if (PyTypeNum_ISBOOL(type_num)) return 0;
    const long double lo = traits_of(type).lo, hi = traits_of(type).hi;
    if (PyTypeNum_ISINTEGER(type_num)) {
        if (always_fits(type_num, PyArray_ITEMSIZE(src), lo, hi)) return 0;
        if (PyTypeNum_ISUNSIGNED(type_num))
            return check_each<uint64_t>(src, NPY_UINT64, [&](uint64_t v) { return v > hi ? out_of_range() : 0; });
        return check_each<int64_t>(src, NPY_INT64, [&](int64_t v) { return v < lo || v > hi ? out_of_range() : 0; });
    }
    if (PyTypeNum_ISFLOAT(type_num)) {
        return check_each<long double>(src, NPY_LONGDOUBLE, [&](long double v) {
            if (!std::isfinite(v)) {
                PyErr_SetString(PyExc_ValueError, "cannot convert float NaN or infinity to integer");
                return -1;
            }
            v = std::trunc(v);
            return v < lo || v > hi ? out_of_range() : 0;
        });
    }
    return 0;
}

int check_rank(PyObject *arr, int min_rank, int max_rank)
{
    int rank = PyArray_NDIM(as_array(arr));
    if (rank < min_rank || rank > max_rank) {
        PyErr_Format(PyExc_ValueError, "array of rank %d where rank %d to %d is expected", rank, min_rank, max_rank);
        return -1;
    }
    return 0;
}

// A character array from bytes: one element per byte.
PyObject *chars_from_bytes(const char *bytes, Py_ssize_t length)
{
    npy_intp dims[1] = {length};
    Py_INCREF(char_descr);
    PyObject *arr = PyArray_NewFromDescr(&PyArray_Type, char_descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (arr && length > 0) std::memcpy(PyArray_DATA(as_array(arr)), bytes, static_cast<size_t>(length));
    return arr;
}

// An 'S<k>' array of shape s seen as characters of shape s + (k,).
PyObject *chars_from_string_array(PyObject *arr)
{
    PyArrayObject *src = as_array(arr);
    const int rank = PyArray_NDIM(src);
    std::vector<npy_intp> dims(PyArray_DIMS(src), PyArray_DIMS(src) + rank);
    dims.push_back(PyArray_ITEMSIZE(src));
    const auto contiguous =
        owned::steal(PyArray_FromAny(arr, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!contiguous) return nullptr;
    Py_INCREF(char_descr);
    PyObject *result =
        PyArray_NewFromDescr(&PyArray_Type, char_descr, rank + 1, dims.data(), nullptr, nullptr, 0, nullptr);
    if (result) {
        std::memcpy(PyArray_DATA(as_array(result)), PyArray_DATA(as_array(contiguous.get())),
                    static_cast<size_t>(PyArray_NBYTES(as_array(contiguous.get()))));
    }
    return result;
}

// For a list or tuple whose items are all str, a list of their UTF-8 bytes;
// NULL without an exception for anything else.
PyObject *encode_text_items(PyObject *obj)
{
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) return nullptr;
    const auto items = owned::steal(PySequence_Fast(obj, ""));
    if (!items) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    bool all_text = n > 0;
    for (Py_ssize_t i = 0; i < n && all_text; ++i) all_text = PyUnicode_Check(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!all_text) return nullptr;
    auto encoded = owned::steal(PyList_New(n));
    if (!encoded) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item =
            PyUnicode_AsEncodedString(PySequence_Fast_GET_ITEM(items.get(), i), "utf-8", "surrogateescape");
        if (!item) return nullptr;
        PyList_SET_ITEM(encoded.get(), i, item);
    }
    return encoded.release();
}

// Text given for a character variable: str as its UTF-8 bytes, bytes as they
// are, arrays of strings as their bytes with a trailing dimension, and
// integers as byte values.
PyObject *chars_from_object(PyObject *obj)
{
    if (PyUnicode_Check(obj)) {
        const auto encoded = owned::steal(PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
        if (!encoded) return nullptr;
        return chars_from_bytes(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
    }
    if (PyBytes_Check(obj)) return chars_from_bytes(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
    if (PyByteArray_Check(obj)) return chars_from_bytes(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj));

    // A list or tuple of str: each item as its UTF-8 bytes, NULs included.
    const auto encoded_items = owned::steal(encode_text_items(obj));
    if (!encoded_items && PyErr_Occurred()) return nullptr;
    auto arr = owned::steal(PyArray_FromAny(encoded_items ? encoded_items.get() : obj, nullptr, 0, 0, 0, nullptr));
    if (!arr) return nullptr;
    if (PyArray_TYPE(as_array(arr.get())) == NPY_UNICODE) {
        // NumPy's own cast to bytes is ASCII only; encode as UTF-8 instead.
        const auto numpy = owned::steal(PyImport_ImportModule("numpy"));
        const auto numpy_char = owned::steal(numpy ? PyObject_GetAttrString(numpy.get(), "char") : nullptr);
        arr = owned::steal(
            numpy_char ? PyObject_CallMethod(numpy_char.get(), "encode", "Oss", arr.get(), "utf-8", "surrogateescape")
                       : nullptr);
        if (!arr) return nullptr;
    }
    PyArrayObject *src = as_array(arr.get());
    if (PyArray_TYPE(src) == NPY_STRING) {
        if (PyArray_ITEMSIZE(src) != 1) return chars_from_string_array(arr.get());
        Py_INCREF(char_descr);
        return contiguous_as(arr.get(), char_descr);
    }
    if (PyTypeNum_ISNUMBER(PyArray_TYPE(src)) && !PyTypeNum_ISCOMPLEX(PyArray_TYPE(src))) {
        if (check_integer_values(src, element_type::int8) < 0) return nullptr;
        const auto bytes = owned::steal(contiguous_as(arr.get(), PyArray_DescrFromType(NPY_UBYTE)));
        if (!bytes) return nullptr;
        Py_INCREF(char_descr);
        return PyArray_View(as_array(bytes.get()), char_descr, nullptr);
    }
    PyErr_Format(PyExc_TypeError, "cannot store values of type %s as characters", Py_TYPE(obj)->tp_name);
    return nullptr;
}

int refuse_dates()
{
    PyErr_SetString(PyExc_TypeError, "datetime64 and timedelta64 values cannot be stored in netCDF as numbers");
    return -1;
}

int refuse_complex()
{
    PyErr_SetString(PyExc_TypeError, "complex values cannot be stored in a netCDF variable");
    return -1;
}

// Dates and durations are counts of a unit that the value does not carry, and
// a complex number has a part no netCDF number holds: converted to numbers
// they would reach the file changed, so they are refused. Object arrays are
// looked at element by element, since NumPy turns a datetime64 object into
// its count and drops an imaginary part of a NumPy complex. Structured and
// raw (void) records have no numeric value at all.
int refuse_changing_values(PyArrayObject *src)
{
    const int type_num = PyArray_TYPE(src);
    if (type_num == NPY_DATETIME || type_num == NPY_TIMEDELTA) return refuse_dates();
    if (PyTypeNum_ISCOMPLEX(type_num)) return refuse_complex();
    if (type_num == NPY_VOID) {
        PyErr_SetString(PyExc_TypeError, "structured or void values cannot be stored in a netCDF variable");
        return -1;
    }
    if (type_num != NPY_OBJECT || PyArray_SIZE(src) == 0) return 0;
    const auto flat = owned::steal(PyArray_Ravel(src, NPY_CORDER));
    if (!flat) return -1;
    auto *const *items = static_cast<PyObject *const *>(PyArray_DATA(as_array(flat.get())));
    for (npy_intp k = 0, n = PyArray_SIZE(as_array(flat.get())); k < n; ++k) {
        PyObject *item = items[k];
        if (!item) continue;
        if (PyArray_IsScalar(item, Datetime) || PyArray_IsScalar(item, Timedelta)) return refuse_dates();
        if (PyComplex_Check(item) || PyArray_IsScalar(item, ComplexFloating)) return refuse_complex();
    }
    return 0;
}

// A uint64 array from an array of Python objects, each value kept exactly or
// refused: integers as they are, floats truncated, anything else taken as
// int() takes it, as NumPy's cast does for the other integer types (so an
// object with only __float__ is refused with TypeError there as here).
PyObject *uint64_from_objects(PyObject *arr)
{
    const auto objects =
        owned::steal(PyArray_FromAny(arr, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!objects) return nullptr;
    auto result =
        owned::steal(PyArray_NewLikeArray(as_array(objects.get()), NPY_CORDER, PyArray_DescrFromType(NPY_UINT64), 0));
    if (!result) return nullptr;
    PyObject *const *items = static_cast<PyObject *const *>(PyArray_DATA(as_array(objects.get())));
    auto *values = static_cast<uint64_t *>(PyArray_DATA(as_array(result.get())));
    const long double hi = traits_of(element_type::uint64).hi;
    int failed = 0;
    for (npy_intp k = 0, n = PyArray_SIZE(as_array(objects.get())); k < n && !failed; ++k) {
        PyObject *item = items[k];
        const bool real = PyFloat_Check(item) || PyArray_IsScalar(item, Floating);
        if (!real) {
            const auto number = owned::steal(PyIndex_Check(item) ? PyNumber_Index(item) : PyNumber_Long(item));
            const unsigned long long v = number ? PyLong_AsUnsignedLongLong(number.get()) : 0;
            if (PyErr_Occurred()) {
                if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                    PyErr_Clear();
                    out_of_range();
                }
                failed = 1;
            }
            values[k] = v;
            continue;
        }
        const long double v = PyFloat_AsDouble(item);
        if (v == -1 && PyErr_Occurred()) {
            failed = 1;
        } else if (!std::isfinite(v)) {
            PyErr_SetString(PyExc_ValueError, "cannot convert float NaN or infinity to integer");
            failed = 1;
        } else if (std::trunc(v) < 0 || std::trunc(v) > hi) {
            failed = out_of_range();
        } else {
            values[k] = static_cast<uint64_t>(std::trunc(v));
        }
    }
    if (failed) return nullptr;
    return result.release();
}

// Converts an array to element type `type`, refusing values that would change.
PyObject *convert_array(PyObject *arr, element_type type)
{
    PyArrayObject *src = as_array(arr);
    if (type == element_type::character) return chars_from_object(arr);
    if (refuse_changing_values(src) < 0) return nullptr;
    // Python ints above INT64_MAX have to be read one by one.
    if (type == element_type::uint64 && PyArray_TYPE(src) == NPY_OBJECT) return uint64_from_objects(arr);
    if (is_integer_type(type)) {
        // Python ints beyond 64 bits raise OverflowError in the cast.
        const auto checked = PyArray_TYPE(src) == NPY_OBJECT
                                 ? owned::steal(contiguous_as(arr, PyArray_DescrFromType(NPY_INT64)))
                                 : owned::borrow(arr);
        if (!checked || check_integer_values(as_array(checked.get()), type) < 0) return nullptr;
        return contiguous_as(checked.get(), descr_for(type));
    }
    return contiguous_as(arr, descr_for(type));
}

}  // namespace

int array_init()
{
    if (_import_array() < 0) return -1;
    const auto code = owned::steal(PyUnicode_FromString("S1"));
    if (!code) return -1;
    return PyArray_DescrConverter(code.get(), &char_descr) ? 0 : -1;
}

namespace {
void free_capsule_bytes(PyObject *capsule) { std::free(PyCapsule_GetPointer(capsule, "Vextrum_netcdf.bytes")); }
}  // namespace

PyObject *memoryview_owning(malloc_ptr<unsigned char> bytes, size_t n)
{
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return nullptr;
    }
    // A capsule holds the bytes, and the array over them holds the capsule.
    unsigned char *data = bytes ? bytes.get() : nullptr;
    if (!data) {
        bytes.reset(static_cast<unsigned char *>(std::malloc(1)));
        if (!bytes) return PyErr_NoMemory();
        data = bytes.get();
    }
    owned capsule = owned::steal(PyCapsule_New(data, "Vextrum_netcdf.bytes", free_capsule_bytes));
    if (!capsule) return nullptr;
    bytes.release();
    npy_intp length = static_cast<npy_intp>(n);
    owned array = owned::steal(PyArray_SimpleNewFromData(1, &length, NPY_UINT8, data));
    if (!array) return nullptr;
    if (PyArray_SetBaseObject(as_array(array.get()), capsule.release()) < 0) return nullptr;
    return PyMemoryView_FromObject(array.get());
}

PyObject *array_new(int rank, const Py_ssize_t *dims, element_type type)
{
    PyArray_Descr *descr = descr_for(type);
    if (!descr) return nullptr;
    static_assert(sizeof(npy_intp) == sizeof(Py_ssize_t), "NumPy sizes are Py_ssize_t");
    return PyArray_Empty(rank, const_cast<npy_intp *>(reinterpret_cast<const npy_intp *>(dims)), descr, 0);
}

PyObject *array_scalar(element_type type, const void *data)
{
    const auto descr = ref<PyArray_Descr>::steal(descr_for(type));
    if (!descr) return nullptr;
    return PyArray_Scalar(const_cast<void *>(data), descr.get(), nullptr);
}

int dtype_element_type(PyObject *obj, element_type *type)
{
    PyArray_Descr *converted = nullptr;
    const bool ok = PyArray_DescrConverter(obj, &converted);
    const auto descr = ref<PyArray_Descr>::steal(converted);
    if (!ok || !descr) {
        PyErr_Clear();
        return 0;
    }
    *type = PyDataType_HASFIELDS(descr.get()) || PyDataType_HASSUBARRAY(descr.get())
                ? element_type::none
                : type_of_descr(descr->type_num, PyDataType_ELSIZE(descr.get()));
    return 1;
}

PyObject *array_dtype(element_type type) { return reinterpret_cast<PyObject *>(descr_for(type)); }

PyObject *array_cast(PyObject *arr, element_type type) { return convert_array(arr, type); }

namespace {

// The value itself when it already is what the conversion below would make
// of it: a base-class array of a numeric element type's own dtype, in native
// byte order, aligned, C-contiguous, of an accepted rank. Such an array
// passes every check unchanged, so the conversion would give back the same
// object.
PyObject *ready_array(PyObject *obj, element_type type, int min_rank, int max_rank)
{
    if (type == element_type::none || type == element_type::character || !PyArray_CheckExact(obj)) return nullptr;
    PyArrayObject *a = as_array(obj);
    if (PyArray_TYPE(a) != traits_of(type).numpy || !PyArray_ISCARRAY_RO(a) || !PyArray_ISNOTSWAPPED(a)) return nullptr;
    if (PyArray_NDIM(a) < min_rank || PyArray_NDIM(a) > max_rank) return nullptr;
    Py_INCREF(obj);
    return obj;
}

// A zero-dimensional array of the element type holding value.
template <class T>
PyObject *scalar_array(element_type type, T value)
{
    static_assert(std::is_trivially_copyable_v<T>, "copied as bytes");
    PyObject *arr = array_new(0, nullptr, type);
    if (arr) std::memcpy(PyArray_DATA(as_array(arr)), &value, sizeof value);
    return arr;
}

// An integer in range of an integer type, as its low bytes: what NumPy's
// cast from int64 stores (bytes keep their low eight bits).
PyObject *integer_array(element_type type, long long v)
{
    switch (traits_of(type).size) {
    case 1: return scalar_array(type, static_cast<uint8_t>(v));
    case 2: return scalar_array(type, static_cast<uint16_t>(v));
    case 4: return scalar_array(type, static_cast<uint32_t>(v));
    default: return scalar_array(type, static_cast<uint64_t>(v));
    }
}

// A Python float or int written to a numeric variable, converted as NumPy
// converts it, without the arrays NumPy makes on the way: NULL without an
// exception whenever the conversion could raise or warn (ints beyond 64 bits
// or outside an integer type's range, floats for integer types, floats that
// overflow or underflow single precision), which leaves those values to the
// general path.
PyObject *python_number_array(PyObject *obj, element_type type)
{
    if (type == element_type::none || type == element_type::character) return nullptr;
    if (PyFloat_CheckExact(obj)) {
        const double d = PyFloat_AS_DOUBLE(obj);
        if (type == element_type::float64) return scalar_array(type, d);
        if (type != element_type::float32) return nullptr;
        const double magnitude = std::fabs(d);
        const bool exact_range =
            d == 0.0 || !std::isfinite(d) || (magnitude >= double(FLT_MIN) && magnitude <= double(FLT_MAX));
        return exact_range ? scalar_array(type, static_cast<float>(d)) : nullptr;
    }
    if (!PyLong_CheckExact(obj)) return nullptr;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return nullptr;
    }
    if (type == element_type::float64) return scalar_array(type, static_cast<double>(v));
    if (type == element_type::float32) return scalar_array(type, static_cast<float>(v));
    const element_traits &row = traits_of(type);
    const auto wide = static_cast<long double>(v);
    return wide >= row.lo && wide <= row.hi ? integer_array(type, v) : nullptr;
}

}  // namespace

PyObject *array_from_object(PyObject *obj, element_type type, int min_rank, int max_rank)
{
    if (PyObject *ready = ready_array(obj, type, min_rank, max_rank)) return ready;
    if (min_rank == 0) {
        if (PyObject *number = python_number_array(obj, type)) return number;
        if (PyErr_Occurred()) return nullptr;
    }
    owned result;
    if (type == element_type::character) {
        // An empty str or bytes given for one character stands for NUL: it is
        // what reading a NUL character gives back (NumPy's empty bytes), so
        // element-by-element copies of character data work.
        const bool empty_text = max_rank == 0 &&
                                (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) &&
                                PyObject_Length(obj) == 0;
        result = owned::steal(empty_text ? chars_from_bytes("", 1) : chars_from_object(obj));
        // One character given for a place that holds one (a scalar character
        // variable) stands for that character rather than for a 1-element row.
        if (result && max_rank == 0 && PyArray_NDIM(as_array(result.get())) == 1 &&
            PyArray_DIM(as_array(result.get()), 0) == 1) {
            PyArray_Dims no_dims = {nullptr, 0};
            result = owned::steal(PyArray_Newshape(as_array(result.get()), &no_dims, NPY_CORDER));
        }
    } else {
        auto natural = owned::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
        if (!natural) return nullptr;
        // NumPy gives Python ints above INT64_MAX, mixed with other ints, the
        // dtype float64, which rounds them; for a uint64 variable they are
        // taken as the Python objects they are.
        if (type == element_type::uint64 && !PyArray_Check(obj) && PyArray_TYPE(as_array(natural.get())) == NPY_DOUBLE)
            natural = owned::steal(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_OBJECT), 0, 0, 0, nullptr));
        if (!natural) return nullptr;
        result = owned::steal(convert_array(natural.get(), type));
    }
    if (!result || check_rank(result.get(), min_rank, max_rank) < 0) return nullptr;
    return result.release();
}

PyObject *array_natural(PyObject *obj, int min_rank, int max_rank)
{
    const auto natural = owned::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
    if (!natural) return nullptr;
    PyArrayObject *src = as_array(natural.get());
    const int type_num = PyArray_TYPE(src);
    if (type_num == NPY_DATETIME || type_num == NPY_TIMEDELTA) {
        refuse_dates();
        return nullptr;
    }
    const element_type own = type_of_descr(type_num, PyArray_ITEMSIZE(src));
    // Types without an element type stay as they are; the caller refuses them.
    auto result =
        owned::steal(own == element_type::none ? PyArray_FromAny(natural.get(), nullptr, 0, 0,
                                                                 NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr)
                                               : contiguous_as(natural.get(), descr_for(own)));
    if (!result || check_rank(result.get(), min_rank, max_rank) < 0) return nullptr;
    return result.release();
}

bool is_index_array(PyObject *obj)
{
    if (PyList_Check(obj) || PyTuple_Check(obj) || PyRange_Check(obj)) return true;
    return PyArray_Check(obj) && PyArray_NDIM(as_array(obj)) > 0;
}

int index_positions(PyObject *obj, std::vector<int64_t> &positions, int64_t *mask_length)
{
    *mask_length = -1;
    positions.clear();
    if ((PyList_Check(obj) || PyTuple_Check(obj)) && PySequence_Size(obj) == 0) return 1;
    const auto natural = owned::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
    if (!natural) return -1;
    PyArrayObject *a = as_array(natural.get());
    if (PyArray_NDIM(a) != 1) {
        PyErr_SetString(PyExc_IndexError, "index arrays must have one dimension");
        return -1;
    }
    const int type_num = PyArray_TYPE(a);
    const npy_intp n = PyArray_DIM(a, 0);
    int result = 1;
    if (type_num == NPY_BOOL) {
        const auto mask = owned::steal(contiguous_as(natural.get(), PyArray_DescrFromType(NPY_BOOL)));
        if (!mask) return -1;
        const auto *flags = static_cast<const npy_bool *>(PyArray_DATA(as_array(mask.get())));
        for (npy_intp k = 0; k < n; ++k)
            if (flags[k]) positions.push_back(static_cast<int64_t>(k));
        *mask_length = static_cast<int64_t>(n);
    } else if (PyTypeNum_ISUNSIGNED(type_num)) {
        const auto wide = owned::steal(contiguous_as(natural.get(), PyArray_DescrFromType(NPY_UINT64)));
        if (!wide) return -1;
        const auto *values = static_cast<const npy_uint64 *>(PyArray_DATA(as_array(wide.get())));
        positions.resize(static_cast<size_t>(n));
        for (npy_intp k = 0; k < n; ++k)
            positions[static_cast<size_t>(k)] =
                values[k] > static_cast<npy_uint64>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(values[k]);
    } else if (PyTypeNum_ISSIGNED(type_num)) {
        const auto wide = owned::steal(contiguous_as(natural.get(), PyArray_DescrFromType(NPY_INT64)));
        if (!wide) return -1;
        const auto *values = static_cast<const npy_int64 *>(PyArray_DATA(as_array(wide.get())));
        positions.assign(values, values + n);
    } else {
        result = 0;  // floats, strings, objects: not positions
    }
    return result;
}

PyObject *array_return(PyObject *arr)
{
    if (!arr) return nullptr;
    return PyArray_Return(as_array(arr));
}

void *array_data(PyObject *arr) { return PyArray_DATA(as_array(arr)); }
int array_rank(PyObject *arr) { return PyArray_NDIM(as_array(arr)); }
Py_ssize_t array_dim(PyObject *arr, int i) { return PyArray_DIM(as_array(arr), i); }
Py_ssize_t array_size(PyObject *arr) { return PyArray_SIZE(as_array(arr)); }

element_type array_type(PyObject *arr)
{
    PyArrayObject *a = as_array(arr);
    return type_of_descr(PyArray_TYPE(a), PyArray_ITEMSIZE(a));
}

}  // namespace ncm
