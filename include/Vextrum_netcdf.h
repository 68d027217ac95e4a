/*
 * Vextrum_netcdf C interface, for other extension modules.
 *
 * The module publishes a table of 22 pointers in a capsule named
 * "Vextrum_netcdf._C_API". Call import_Vextrum_netcdf() once (for example in
 * your module's init function); it returns 0, or -1 with a Python exception
 * set when the module or its table cannot be had. Then use the ncm_capi_*
 * wrappers below, or index Vextrum_netcdf_API by the NCM_SLOT_* numbers.
 *
 * Every function must be called with the interpreter lock held. Unless said
 * otherwise, a failing call returns NULL or -1 with a Python exception set, and
 * the object arguments are not type checked: pass a file object where a file
 * object is asked for and a variable object where a variable object is.
 *
 * Compiles as C99 and as C++; needs only Python.h and the standard headers.
 */
#ifndef VEXTRUM_NETCDF_H
#define VEXTRUM_NETCDF_H

#include <Python.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One hyperslab record per dimension. stop is exclusive; when single is
 * nonzero the dimension is selected at start alone and dropped from the shape
 * of the result (reading) or of the data expected (writing). Arrays of records
 * are allocated with malloc.
 *
 * The fields are 32-bit, so records name positions below 2^31 - 1: a longer
 * dimension (CDF-5 and netCDF-4 files may have them) is reached through its
 * first INT32_MAX positions, and slot 10 stops its records there. Counts of
 * elements and bytes are not limited by this: a selection may hold more than
 * 2^31 elements, and the lengths of slot 9 are size_t. Python's indexing of
 * the same variables reaches every position. */
typedef struct {
    int32_t start;
    int32_t stop;
    int32_t stride;
    int32_t single;
} ncm_index;

/* The file and variable objects; their layout is private to the module. */
typedef struct ncm_file_object ncm_file_object;
typedef struct ncm_variable_object ncm_variable_object;

/* Slot numbers of the table. */
enum {
    NCM_SLOT_FILE_TYPE = 0,     /* PyTypeObject* of NetCDFFile */
    NCM_SLOT_VARIABLE_TYPE = 1, /* PyTypeObject* of NetCDFVariable */
    NCM_SLOT_FILE_OPEN = 2,
    NCM_SLOT_FILE_CLOSE = 3,
    NCM_SLOT_FILE_SYNC = 4,
    NCM_SLOT_FILE_CREATE_DIMENSION = 5,
    NCM_SLOT_FILE_CREATE_VARIABLE = 6,
    NCM_SLOT_FILE_GET_VARIABLE = 7,
    NCM_SLOT_VARIABLE_RANK = 8,
    NCM_SLOT_VARIABLE_SHAPE = 9,
    NCM_SLOT_VARIABLE_FULL_INDICES = 10,
    NCM_SLOT_VARIABLE_READ_ARRAY = 11,
    NCM_SLOT_VARIABLE_WRITE_ARRAY = 12,
    NCM_SLOT_FILE_GET_ATTRIBUTE = 13,
    NCM_SLOT_FILE_SET_ATTRIBUTE = 14,
    NCM_SLOT_FILE_SET_ATTRIBUTE_STRING = 15,
    NCM_SLOT_VARIABLE_GET_ATTRIBUTE = 16,
    NCM_SLOT_VARIABLE_SET_ATTRIBUTE = 17,
    NCM_SLOT_VARIABLE_SET_ATTRIBUTE_STRING = 18,
    NCM_SLOT_FILE_ADD_HISTORY = 19,
    NCM_SLOT_VARIABLE_WRITE_STRING = 20,
    NCM_SLOT_VARIABLE_READ_STRING = 21,
    NCM_API_SLOTS = 22
};

/* Slot 2: opens path with a mode string ("r", "r+", "w", "a", with "s" for
 * shared access); returns a new reference. Adds no history line. */
typedef ncm_file_object *(*ncm_file_open_fn)(const char *path, const char *mode);
/* Slot 3: closes the file; its variables are detached. 0 or -1. */
typedef int (*ncm_file_close_fn)(ncm_file_object *file);
/* Slot 4: flushes the file to disk (read-only files too). 0 or -1. */
typedef int (*ncm_file_sync_fn)(ncm_file_object *file);
/* Slot 5: defines a dimension; length 0 makes the unlimited one. 0 or -1. */
typedef int (*ncm_file_create_dimension_fn)(ncm_file_object *file, const char *name, long length);
/* Slot 6: defines a variable from a typecode and dimension names (the names
 * array stays the caller's); returns a new reference to the variable. */
typedef ncm_variable_object *(*ncm_file_create_variable_fn)(ncm_file_object *file, const char *name, char typecode,
                                                            const char **dimension_names, int ndims);
/* Slot 7: borrowed reference to the named variable, or NULL with no
 * exception set when there is none. Works after close too. */
typedef ncm_variable_object *(*ncm_file_get_variable_fn)(ncm_file_object *file, const char *name);
/* Slot 8: the variable's number of dimensions; cannot fail. */
typedef int (*ncm_variable_rank_fn)(ncm_variable_object *variable);
/* Slot 9: the variable's own length array, refreshed from the file; owned by
 * the variable and overwritten by later refreshes. NULL if the file is closed. */
typedef size_t *(*ncm_variable_shape_fn)(ncm_variable_object *variable);
/* Slot 10: a malloc'ed array of one record per dimension covering the whole
 * variable (up to position INT32_MAX of a longer dimension). The caller owns
 * it until it passes it to slot 11 or 12, or frees it with free(). */
typedef ncm_index *(*ncm_variable_full_indices_fn)(ncm_variable_object *variable);
/* Slot 11: reads a hyperslab; the records are taken over and freed on every
 * path (NULL for a variable without dimensions). Returns a new reference to a
 * NumPy array, zero-dimensional for a scalar read. */
typedef PyObject *(*ncm_variable_read_array_fn)(ncm_variable_object *variable, ncm_index *indices);
/* Slot 12: writes value into a hyperslab; the records are taken over and
 * freed on every path (NULL for a variable without dimensions). 0 or -1. */
typedef int (*ncm_variable_write_array_fn)(ncm_variable_object *variable, ncm_index *indices, PyObject *value);
/* Slot 13: a global attribute (or "dimensions", "variables", "__dict__", or a
 * method); new reference. */
typedef PyObject *(*ncm_file_get_attribute_fn)(ncm_file_object *file, const char *name);
/* Slot 14: sets a global attribute from any value (not NULL). 0 or -1. */
typedef int (*ncm_file_set_attribute_fn)(ncm_file_object *file, const char *name, PyObject *value);
/* Slot 15: sets a global text attribute from a zero-terminated string. 0 or -1. */
typedef int (*ncm_file_set_attribute_string_fn)(ncm_file_object *file, const char *name, const char *text);
/* Slot 16: a variable attribute (or "shape", "dimensions", "__dict__", or a
 * method); new reference. */
typedef PyObject *(*ncm_variable_get_attribute_fn)(ncm_variable_object *variable, const char *name);
/* Slot 17: sets a variable attribute from any value (not NULL). 0 or -1. */
typedef int (*ncm_variable_set_attribute_fn)(ncm_variable_object *variable, const char *name, PyObject *value);
/* Slot 18: sets a variable text attribute from a zero-terminated string. 0 or -1. */
typedef int (*ncm_variable_set_attribute_string_fn)(ncm_variable_object *variable, const char *name, const char *text);
/* Slot 19: appends a line to the global "history" attribute. 0 or -1. */
typedef int (*ncm_file_add_history_fn)(ncm_file_object *file, const char *line);
/* Slot 20: stores a str or bytes object in a one-dimensional character
 * variable, NUL-terminated when shorter. 0 or -1. */
typedef int (*ncm_variable_write_string_fn)(ncm_variable_object *variable, PyObject *string);
/* Slot 21: a one-dimensional character variable as a new str, up to its first
 * NUL. */
typedef PyObject *(*ncm_variable_read_string_fn)(ncm_variable_object *variable);

#ifndef NCM_MODULE_BUILD /* the client side; the module itself fills the table */

/* The table, once import_Vextrum_netcdf() has succeeded. Each translation
 * unit that includes this header has its own copy of the pointer. */
static void **Vextrum_netcdf_API = NULL;

static inline int import_Vextrum_netcdf(void)
{
    Vextrum_netcdf_API = (void **)PyCapsule_Import("Vextrum_netcdf._C_API", 0);
    return Vextrum_netcdf_API != NULL ? 0 : -1;
}

#define NCM_SLOT(slot, type) ((type)(Vextrum_netcdf_API[(slot)]))

static inline PyTypeObject *ncm_capi_file_type(void) { return (PyTypeObject *)Vextrum_netcdf_API[NCM_SLOT_FILE_TYPE]; }
static inline PyTypeObject *ncm_capi_variable_type(void)
{
    return (PyTypeObject *)Vextrum_netcdf_API[NCM_SLOT_VARIABLE_TYPE];
}
static inline ncm_file_object *ncm_capi_file_open(const char *path, const char *mode)
{
    return NCM_SLOT(NCM_SLOT_FILE_OPEN, ncm_file_open_fn)(path, mode);
}
static inline int ncm_capi_file_close(ncm_file_object *file)
{
    return NCM_SLOT(NCM_SLOT_FILE_CLOSE, ncm_file_close_fn)(file);
}
static inline int ncm_capi_file_sync(ncm_file_object *file)
{
    return NCM_SLOT(NCM_SLOT_FILE_SYNC, ncm_file_sync_fn)(file);
}
static inline int ncm_capi_file_create_dimension(ncm_file_object *file, const char *name, long length)
{
    return NCM_SLOT(NCM_SLOT_FILE_CREATE_DIMENSION, ncm_file_create_dimension_fn)(file, name, length);
}
static inline ncm_variable_object *ncm_capi_file_create_variable(ncm_file_object *file, const char *name, char typecode,
                                                                 const char **dimension_names, int ndims)
{
    return NCM_SLOT(NCM_SLOT_FILE_CREATE_VARIABLE, ncm_file_create_variable_fn)(file, name, typecode, dimension_names,
                                                                                ndims);
}
static inline ncm_variable_object *ncm_capi_file_get_variable(ncm_file_object *file, const char *name)
{
    return NCM_SLOT(NCM_SLOT_FILE_GET_VARIABLE, ncm_file_get_variable_fn)(file, name);
}
static inline int ncm_capi_variable_rank(ncm_variable_object *variable)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_RANK, ncm_variable_rank_fn)(variable);
}
static inline size_t *ncm_capi_variable_shape(ncm_variable_object *variable)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_SHAPE, ncm_variable_shape_fn)(variable);
}
static inline ncm_index *ncm_capi_variable_full_indices(ncm_variable_object *variable)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_FULL_INDICES, ncm_variable_full_indices_fn)(variable);
}
static inline PyObject *ncm_capi_variable_read_array(ncm_variable_object *variable, ncm_index *indices)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_READ_ARRAY, ncm_variable_read_array_fn)(variable, indices);
}
static inline int ncm_capi_variable_write_array(ncm_variable_object *variable, ncm_index *indices, PyObject *value)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_WRITE_ARRAY, ncm_variable_write_array_fn)(variable, indices, value);
}
static inline PyObject *ncm_capi_file_get_attribute(ncm_file_object *file, const char *name)
{
    return NCM_SLOT(NCM_SLOT_FILE_GET_ATTRIBUTE, ncm_file_get_attribute_fn)(file, name);
}
static inline int ncm_capi_file_set_attribute(ncm_file_object *file, const char *name, PyObject *value)
{
    return NCM_SLOT(NCM_SLOT_FILE_SET_ATTRIBUTE, ncm_file_set_attribute_fn)(file, name, value);
}
static inline int ncm_capi_file_set_attribute_string(ncm_file_object *file, const char *name, const char *text)
{
    return NCM_SLOT(NCM_SLOT_FILE_SET_ATTRIBUTE_STRING, ncm_file_set_attribute_string_fn)(file, name, text);
}
static inline PyObject *ncm_capi_variable_get_attribute(ncm_variable_object *variable, const char *name)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_GET_ATTRIBUTE, ncm_variable_get_attribute_fn)(variable, name);
}
static inline int ncm_capi_variable_set_attribute(ncm_variable_object *variable, const char *name, PyObject *value)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_SET_ATTRIBUTE, ncm_variable_set_attribute_fn)(variable, name, value);
}
static inline int ncm_capi_variable_set_attribute_string(ncm_variable_object *variable, const char *name,
                                                         const char *text)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_SET_ATTRIBUTE_STRING, ncm_variable_set_attribute_string_fn)(variable, name, text);
}
static inline int ncm_capi_file_add_history(ncm_file_object *file, const char *line)
{
    return NCM_SLOT(NCM_SLOT_FILE_ADD_HISTORY, ncm_file_add_history_fn)(file, line);
}
static inline int ncm_capi_variable_write_string(ncm_variable_object *variable, PyObject *string)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_WRITE_STRING, ncm_variable_write_string_fn)(variable, string);
}
static inline PyObject *ncm_capi_variable_read_string(ncm_variable_object *variable)
{
    return NCM_SLOT(NCM_SLOT_VARIABLE_READ_STRING, ncm_variable_read_string_fn)(variable);
}

#endif /* NCM_MODULE_BUILD */

#ifdef __cplusplus
}
#endif

#endif /* VEXTRUM_NETCDF_H */
