// The NetCDFVariable object, its subscripts, and reading and writing data.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#define NCM_MODULE_BUILD
#include "Vextrum_netcdf.h"

#include "core/critical_section.h"
#include "core/ownership.h"
#include "core/per_dimension.h"
#include "core/types.h"

struct ncm_file_object;

struct ncm_variable_object {
    PyObject_HEAD
    ncm_file_object *file;   // owned; NULL once the file is closed
    PyObject *attributes;    // dict: attribute name -> value
    char *name;              // malloc'ed copy
    int32_t *dimids;         // nd dimension ids, malloc'ed; NULL for rank 0
    size_t *lengths;         // nd cached dimension lengths, malloc'ed: ncm::cached_length
    ncm::element_type type;  // none when the netCDF type has no element type
    int nd;                  // rank
    int id;                  // the library's variable id
    char unlimited;          // 1 when the first dimension is the record dimension
};

namespace ncm {
extern PyTypeObject variable_type;

// The variable's file, held, or empty once the file is closed and the
// variable detached. Read under the variable's critical section, in which
// the close detaches it.
inline ref<ncm_file_object> variable_file(ncm_variable_object *var)
{
    const critical_section guard(reinterpret_cast<PyObject *>(var));
    return hold(var->file);
}

int variable_type_ready();

// The cached length of dimension d, and its refresh. Any thread reads and
// refreshes the cache at any time (in parallel on a free-threaded build), so
// every access of the module is one of these two: a relaxed atomic load or
// store of the plain entry, which costs what a plain access costs and is
// never torn. The entries stay plain size_t, as the C table's slot 9 hands
// the array out. Nothing else is ordered by them: what a length means is
// settled by the library, under its lock.
inline size_t cached_length(const ncm_variable_object *var, int d)
{
    return __atomic_load_n(&var->lengths[d], __ATOMIC_RELAXED);
}
inline void cache_length(ncm_variable_object *var, int d, size_t length)
{
    __atomic_store_n(&var->lengths[d], length, __ATOMIC_RELAXED);
}

// Object (variable_object.cpp).
// A new variable object for variable `id` of an open file, with an empty
// attribute dictionary (the header scan fills it); it takes over the nd
// dimension ids (null for rank 0). Empty with an exception on failure.
ref<ncm_variable_object> new_variable(ncm_file_object *file, const char *name, int id, ncm::element_type type, int nd,
                                      ncm::malloc_ptr<int32_t> dimids);
}  // namespace ncm
size_t *ncm_variable_shape(ncm_variable_object *var);
PyObject *ncm_variable_get_attribute(ncm_variable_object *var, const char *name);
int ncm_variable_set_attribute(ncm_variable_object *var, const char *name, PyObject *value);
int ncm_variable_set_attribute_string(ncm_variable_object *var, const char *name, const char *text);
ncm_variable_object *ncm_file_get_variable(ncm_file_object *file, const char *name);
int ncm_variable_rank(ncm_variable_object *var);
namespace ncm {
// Gives a variable object the name its variable has after a rename; 0, or
// -1 with MemoryError.
int set_variable_name(ncm_variable_object *var, const char *name);
}  // namespace ncm
namespace ncm {
// The netCDF type of a variable whose type has no element type, for the error
// raised when its data are asked for.
void report_no_element_type();

// malloc'ed room for nd dimension ids: null for rank 0, and null with
// MemoryError when it cannot be had.
inline malloc_ptr<int32_t> dimension_ids(int nd)
{
    if (nd <= 0) return nullptr;
    malloc_ptr<int32_t> ids = malloc_array<int32_t>(static_cast<size_t>(nd));
    if (!ids) PyErr_SetString(PyExc_MemoryError, "out of memory");
    return ids;
}

// A malloc'ed array of the C table's index records, owned until it is handed
// on with release(); the table's reader and writer free theirs on every path
// this way.
using index_records = malloc_ptr<ncm_index>;

// What a subscript selects of one dimension: a range of positions (start,
// stop, stride) or, with `single`, one position that drops the dimension. The
// C table's index record (ncm_index) with 64-bit positions and step, so that
// every position of a dimension longer than 2^31 (which CDF-5 and netCDF-4
// files may have) can be named from Python. "Records" in the module's names
// are netCDF records, except the C table's index records.
struct range {
    int64_t start;
    int64_t stop;
    int64_t stride;
    bool single;
};
// A selection: one range per dimension, on the stack for up to eight
// dimensions (per_dimension.h).
using selection = per_dimension<range>;

// The C table's index records for nd dimensions, widened.
selection widen(const ncm_index *records, int nd);

// Whether a C table caller gave index records where the variable has dimensions;
// false with ValueError when not.
bool index_records_given(ncm_variable_object *var, const ncm_index *records);

// A position of a range normalised against a dimension length: a negative
// position counts from the end once and what is still negative becomes 0;
// above the length it is clamped unless the caller keeps it (the record
// dimension of a write, which may grow the file).
constexpr int64_t normalise_position(int64_t position, int64_t length, bool clamp_above = true)
{
    if (position < 0) position += length;
    if (position < 0) position = 0;
    if (clamp_above && position > length) position = length;
    return position;
}
}  // namespace ncm

// Subscripts (indices.cpp).
// The C table's index records covering the whole variable: a malloc'ed array of nd
// records, or NULL with an exception set. Their int32 positions reach
// INT32_MAX, where the stop of a longer dimension is capped.
ncm_index *ncm_variable_full_indices(ncm_variable_object *var);

namespace ncm {
enum class subscript_use { read, write };

// How one dimension of a subscript is selected beyond its range.
// `range`: by the range alone. `reversed`: a slice with a negative step,
// whose range holds the same positions in increasing order (stride above
// 0), taken from the last. `list`: an integer sequence or a boolean mask,
// applied on this dimension alone (outer indexing), whose positions are
// already counted from the end and checked; its range is unused.
enum class axis_kind : char { range, reversed, list };
struct outer_axis {
    axis_kind kind = axis_kind::range;
    std::vector<int64_t> positions;  // list: positions in the order asked
};
// One entry per dimension, or none when every dimension is taken by its
// range alone (the plain hyperslab).
using outer_axes = std::vector<outer_axis>;

// The selection of the whole variable, from its cached lengths.
selection full_selection(ncm_variable_object *var);

// A range normalised against its dimension's cached length: its first
// position and how many positions it selects (1 for `single`).
struct placed_range {
    int64_t start = 0;
    int64_t count = 0;
};

// Normalises a selection against the variable's cached lengths, as reading
// and writing both do: positions as normalise_position puts them, where the
// dimension at grow_axis (-1: none) keeps positions past its end, so that a
// write can add records; counts computed without start + stride, which a huge
// step would overflow. Dimensions that `outer` gives an index array are left
// as they are (their range is unused). Every range is visited before the
// refusal: 0, or -1 with IndexError for a stride below 1.
int normalise_selection(const ncm_variable_object *var, const selection &ranges, int grow_axis,
                        per_dimension<placed_range> &placed, const outer_axes *outer = nullptr);

// The selection for a subscript of the mapping slots. A simple slice (step
// None) takes the simple-slice path: its bounds as the sequence protocol
// delivers them and, for a write, bounded by the stored record count so that
// it never adds records (integers, extended slices and tuples can). 0, or -1
// with an exception.
// Negative steps, integer sequences and masks fill `axes` (left empty
// otherwise); the reader and the writer then take the outer path.
int subscript_selection(ncm_variable_object *var, PyObject *subscript, subscript_use use, selection &ranges,
                        outer_axes &axes);

// The selection for v[i] through the sequence slots. 0, or -1 with TypeError
// for a variable without dimensions.
int item_selection(ncm_variable_object *var, Py_ssize_t i, selection &ranges);

// An integer-like object (int, bool, anything with __index__) saturated to
// the int64 range. 0, or -1 with an exception (TypeError for non-integers).
int index_value(PyObject *obj, int64_t *out);
}  // namespace ncm

// Reading (read.cpp). The C table's reader takes over its index records (NULL for a
// variable without dimensions); the module's own paths read through
// read_variable.
PyObject *ncm_variable_read_array(ncm_variable_object *var, ncm_index *records);
namespace ncm {
PyObject *read_variable(ncm_variable_object *var, const selection &ranges);
// The first steps of every data read: the file open, an element type, data
// mode. 0, or -1 with an exception.
int begin_read(ncm_variable_object *var, ncm_file_object *file);
// Reads one normalised, non-empty region (start, count, stride per
// dimension) into data: the direct path when it can, else the library.
// false with the exception set.
bool read_region(ncm_variable_object *var, ncm_file_object *file, const long *start, const long *count,
                 const long *stride, bool all_single, bool strided, char *data);
// A read with reversed or listed dimensions (outer.cpp).
PyObject *read_outer(ncm_variable_object *var, selection &ranges, const outer_axes &axes);
}  // namespace ncm
PyObject *ncm_variable_read_string(ncm_variable_object *var);
namespace ncm {
PyObject *variable_subscript(PyObject *self, PyObject *subscript);  // mp_subscript
PyObject *variable_item(PyObject *self, Py_ssize_t i);              // sq_item
PyObject *variable_get_value(PyObject *self, PyObject *args);       // getValue
}  // namespace ncm

// The array protocol (numpy_protocol.cpp): the dtype and ndim properties and
// __array__.
namespace ncm {
extern PyGetSetDef variable_getset[];
PyObject *variable_array(PyObject *self, PyObject *args, PyObject *kwargs);
}  // namespace ncm

// Writing (write.cpp), the same way.
int ncm_variable_write_array(ncm_variable_object *var, ncm_index *records, PyObject *value);
namespace ncm {
int write_variable(ncm_variable_object *var, const selection &ranges, PyObject *value);
// The variable's dimension along the file's record dimension, or -1: the
// first one in the classic formats, where the record dimension must come
// first, any one in netCDF-4 files. A write may grow it.
int record_axis(const ncm_variable_object *var, const ncm_file_object *file);
// A write with reversed or listed dimensions (outer.cpp).
int write_outer(ncm_variable_object *var, const selection &ranges, const outer_axes &axes, PyObject *value);
}  // namespace ncm
int ncm_variable_write_string(ncm_variable_object *var, PyObject *string);
namespace ncm {
int variable_ass_subscript(PyObject *self, PyObject *subscript, PyObject *value);  // mp_ass_subscript
int variable_ass_item(PyObject *self, Py_ssize_t i, PyObject *value);              // sq_ass_item
PyObject *variable_assign_value(PyObject *self, PyObject *args);                   // assignValue
}  // namespace ncm
