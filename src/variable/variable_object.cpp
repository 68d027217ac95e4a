// The NetCDFVariable type: creation, the variable pass of the header scan,
// cached lengths, attributes, and the slots that are neither reading nor
// writing.
#include "variable/variable.h"

#include "core/boundary.h"
#include "core/library_call.h"
#include "core/object_names.h"
#include "core/report.h"
#include "core/text.h"
#include "core/types.h"
#include "file/attributes.h"
#include "file/file.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The names a variable answers from its own state, in this order, ahead of
// its attributes; they cannot be assigned.
constexpr std::array<const char *, 3> reserved_names = {"shape", "dimensions", "__dict__"};
// The values are positions in reserved_names, since variable_getattro switches on the index
// reserved_index returns: "dimensions" is entry 1 and reserved_dimensions is 1. Reorder or extend
// both together.
enum reserved : int { reserved_shape, reserved_dimensions, reserved_dict };

// Returns a malloc'ed copy that its owner frees, or null without setting a Python exception, so
// the callers raise MemoryError themselves. The size counts the terminating NUL: "time" takes 5
// bytes.
char *copy_name(const char *name)
{
    size_t size = std::strlen(name) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy) std::memcpy(copy, name, size);
    return copy;
}

// Refreshes the cached lengths of the variable's dimensions, asked in one
// bracket. They are gathered there and stored after it, each entry whole
// (ncm::cache_length), so a thread reading meanwhile sees every length as
// it was before the refresh or after it. 0, or -1 with OSError when the file
// has been closed.
int refresh_lengths(ncm_file_object *file, ncm_variable_object *var)
{
    const int nd = var->nd;
    size_t lengths[NC_MAX_VAR_DIMS];
    if (nd > NC_MAX_VAR_DIMS) return 0;  // the library holds no such variable
    // Seeded from the cache, so an entry that neither the header walk nor the library fills in is
    // stored back with its former value.
    for (int i = 0; i < nd; ++i) lengths[i] = ncm::cached_length(var, i);
    const int32_t *dimids = var->dimids;
    // A file that answers from its header walk needs no library call.
    if (!ncm::walked_lengths(file, nd, dimids, lengths)) {
        const int status = ncm::file_call(file, ncm::file_mode::as_is, [&](int ncid) {
            for (int i = 0; i < nd; ++i) nc_inq_dimlen(ncid, dimids[i], &lengths[i]);
            return NC_NOERR;
        });
        // The lambda itself always returns NC_NOERR, so a different status means that the bracket
        // could not be run. The cache has not been touched at this point.
        if (status != NC_NOERR) {
            ncm_report_status(status);
            return -1;
        }
    }
    // The record dimension's only as far as the file's size holds records.
    if (nd > 0 && dimids[0] == file->recdim) lengths[0] = ncm::file_record_length(file, lengths[0]);
    // Each entry is stored on its own, not the set as one: a thread reading in between may pair
    // the new length of one dimension with the old length of another.
    for (int i = 0; i < nd; ++i) ncm::cache_length(var, i, lengths[i]);
    return 0;
}

// Builds a new tuple from the cache after refreshing it; for rank 0 that is the empty tuple.
PyObject *shape_tuple(ncm_variable_object *var)
{
    // Called for its refresh; the pointer is just tested. A scalar passes too, because
    // new_variable allocates at least one entry.
    if (!ncm_variable_shape(var)) return nullptr;
    PyObject *shape = PyTuple_New(var->nd);
    if (!shape) return nullptr;
    for (int i = 0; i < var->nd; ++i) {
        PyObject *length = PyLong_FromSize_t(ncm::cached_length(var, i));
        if (!length) {
            Py_DECREF(shape);
            return nullptr;
        }
        // The tuple takes over the reference to the length, so there is nothing to release here.
        // Slots not yet filled are null, which lets the error path above drop a partly built
        // tuple.
        PyTuple_SET_ITEM(shape, i, length);
    }
    return shape;
}

PyObject *dimension_names(ncm_variable_object *var)
{
    // Held for the whole loop, so the file object outlives a close made by another thread between
    // two names.
    const auto file = ncm::variable_file(var);
    if (ncm::require_open(file.get()) < 0) return nullptr;
    PyObject *names = PyTuple_New(var->nd);
    if (!names) return nullptr;
    for (int i = 0; i < var->nd; ++i) {
        // Zeroed anew for each dimension, so the buffer is a terminated string even when nothing
        // writes to it, and no name carries over from the previous dimension.
        char name[NC_MAX_NAME + 1] = {0};
        const int dimid = var->dimids[i];
        ncm::v2_result got{0, 0};
        if (!ncm::walked_dimension_name(file.get(), dimid, name))
            got = ncm::file_call_v2(file.get(), ncm::file_mode::as_is,
                                    [&](int ncid) { return ncdiminq(ncid, dimid, name, nullptr); });
        // A name answered from the header walk leaves the result at {0, 0} and passes this test. A
        // file closed in the middle of the loop gives an exception instead of a partly named
        // tuple.
        if (got.failed() && got.error == ncm::status_file_closed) {
            Py_DECREF(names);
            ncm_report_v2_error(got.error);
            return nullptr;
        }
        PyObject *text = ncm::name_from_file(name);
        if (!text) {
            Py_DECREF(names);
            return nullptr;
        }
        PyTuple_SET_ITEM(names, i, text);
    }
    return names;
}

// Looks in three places in order: the reserved names, the netCDF attributes, then the type's
// methods and properties. A netCDF attribute called "typecode" therefore hides the method of that
// name.
PyObject *variable_getattro(PyObject *self, PyObject *name)
{
    const char *text = ncm::attribute_name(name);
    if (!text) return nullptr;
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    switch (ncm::reserved_index(reserved_names, text)) {
    case reserved_shape: return shape_tuple(var);
    case reserved_dimensions: return dimension_names(var);
    // This is the live dictionary, not a copy. An entry changed through it does not go through
    // ncm_variable_set_attribute and so is not written to the file.
    case reserved_dict: return Py_NewRef(var->attributes);
    default: break;
    }
    PyObject *value = nullptr;
    if (ncm::dict_get_ref(var->attributes, name, &value) > 0) return value;
    // A lookup that failed counts as a miss; the generic lookup then raises its own AttributeError
    // if it finds nothing either.
    PyErr_Clear();
    return PyObject_GenericGetAttr(self, name);
}

// Python passes a null value for del v.name; it is handed on as it is, and
// ncm_variable_set_attribute turns it into a deletion.
int variable_setattro(PyObject *self, PyObject *name, PyObject *value)
{
    const char *text = ncm::attribute_name(name);
    if (!text) return -1;
    return ncm_variable_set_attribute(reinterpret_cast<ncm_variable_object *>(self), text, value);
}

PyObject *variable_typecode(PyObject *self, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":typecode")) return nullptr;
    char code = ncm::typecode_of(reinterpret_cast<ncm_variable_object *>(self)->type);
    return PyUnicode_FromStringAndSize(&code, 1);
}

// Declared ahead because the two need each other: the method table lists this function, and its
// body passes that table to dir_names.
PyObject *variable_dir(PyObject *self, PyObject *);

PyObject *variable_rename_attribute(PyObject *self, PyObject *args)
{
    const char *old_name, *new_name;
    if (!PyArg_ParseTuple(args, "ss:renameAttribute", &old_name, &new_name)) return nullptr;
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    const auto file = ncm::hold(var->file);
    if (ncm::require_open(file.get()) < 0) return nullptr;
    // A reserved name is answered from the object's state; no attribute
    // takes it by a rename either.
    if (ncm::reserved_index(reserved_names, new_name) >= 0) {
        ncm::report_reserved_name(new_name);
        return nullptr;
    }
    if (ncm::rename_attribute(file.get(), var->id, var->attributes, old_name, new_name) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef variable_methods[] = {
    {"assignValue", ncm::guarded<ncm::variable_assign_value>, METH_VARARGS, nullptr},
    {"getValue", ncm::guarded<ncm::variable_get_value>, METH_VARARGS, nullptr},
    {"typecode", ncm::guarded<variable_typecode>, METH_VARARGS, nullptr},
    {"renameAttribute", ncm::guarded<variable_rename_attribute>, METH_VARARGS,
     "renameAttribute(old, new): renames an attribute of the variable."},
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ncm::guarded<ncm::variable_array>)),
     METH_VARARGS | METH_KEYWORDS, "The variable's data as a NumPy array."},
    {"__dir__", ncm::guarded<variable_dir>, METH_NOARGS, "Lists the variable's methods and attributes."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *variable_dir(PyObject *self, PyObject *)
{
    return ncm::dir_names(reinterpret_cast<ncm_variable_object *>(self)->attributes, reserved_names, variable_methods,
                          ncm::variable_getset);
}

// Serves both len() slots and the iterator from the cached length, without asking the library. A
// scalar gives 0, which also makes it false in a truth test. Python adds this length to a negative
// index before it calls sq_item.
Py_ssize_t variable_length(PyObject *self)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (var->nd == 0) return 0;
    const size_t length = ncm::cached_length(var, 0);
    // The cache holds size_t, whose upper half does not fit Py_ssize_t; cast unchecked, such a
    // length would come out negative and read as an error without an exception.
    if (length > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "the first dimension is too long for len()");
        return -1;
    }
    return static_cast<Py_ssize_t>(length);
}

// Filling the slot gives v + x this message instead of the interpreter's generic one.
PyObject *variable_concat(PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_TypeError, "can't add netCDF variables");
    return nullptr;
}

PyObject *variable_repeat(PyObject *, Py_ssize_t)
{
    PyErr_SetString(PyExc_TypeError, "can't multiply netCDF variables");
    return nullptr;
}

// The file's dictionary holds its variables and each variable holds its file, a cycle that
// reference counts alone cannot free. Both owned references must be reported here for the
// collector to find it.
int variable_traverse(PyObject *self, visitproc visit, void *arg)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    Py_VISIT(reinterpret_cast<PyObject *>(var->file));
    Py_VISIT(var->attributes);
    return 0;
}

// May run twice, from the collector and then from variable_dealloc. Py_CLEAR nulls each field
// before dropping its reference, so the second run finds nothing to release.
int variable_clear(PyObject *self)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    Py_CLEAR(var->file);
    Py_CLEAR(var->attributes);
    return 0;
}

void variable_dealloc(PyObject *self)
{
    // Untracked first, so that a collection started by the releases below cannot traverse an
    // object that is partly torn down.
    PyObject_GC_UnTrack(self);
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    // These may still be null when new_variable gave up half way; free accepts that.
    std::free(var->dimids);
    std::free(var->lengths);
    std::free(var->name);
    variable_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// Iteration runs over the first dimension's stored length and ends there,
// instead of running into the library's refusal of the index past the end.
struct variable_iterator {
    PyObject_HEAD
    PyObject *variable;
    // Position the next step reads, counted from 0.
    Py_ssize_t next;
};

PyTypeObject variable_iterator_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject *variable_iter(PyObject *self)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (var->nd == 0) {
        PyErr_SetString(PyExc_TypeError, "Not a sequence");
        return nullptr;
    }
    auto *it = PyObject_GC_New(variable_iterator, &variable_iterator_type);
    if (!it) return nullptr;
    // PyObject_GC_New leaves the fields uninitialised, so both are set before the collector can
    // see the object. The reference keeps the variable alive as long as the iterator needs it.
    it->variable = Py_NewRef(self);
    it->next = 0;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

PyObject *iterator_next(PyObject *self)
{
    auto *it = reinterpret_cast<variable_iterator *>(self);
    // Asked again at each step, so records that enter the cached length during the loop are
    // visited too. With length 3 the positions 0, 1 and 2 are read, and the step that finds next
    // at 3 ends the loop.
    const Py_ssize_t length = it->variable ? variable_length(it->variable) : 0;
    if (length < 0) return nullptr;
    if (!it->variable || it->next >= length) {
        // Null without an exception ends the iteration. Dropping the variable makes the end final:
        // later calls stop here even if the variable has grown since.
        Py_CLEAR(it->variable);
        return nullptr;
    }
    // The position moves on before the outcome of the read is known, so after a failed read a
    // further call asks for the following item.
    return ncm::variable_item(it->variable, it->next++);
}

int iterator_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(reinterpret_cast<variable_iterator *>(self)->variable);
    return 0;
}

void iterator_dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<variable_iterator *>(self)->variable);
    PyObject_GC_Del(self);
}

PySequenceMethods variable_as_sequence = {};
PyMappingMethods variable_as_mapping = {};

}  // namespace

// Nearly empty until variable_type_ready fills it in, which must happen before new_variable
// creates the first object.
PyTypeObject ncm::variable_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

int ncm::variable_type_ready()
{
    variable_as_sequence.sq_length = ncm::guarded<variable_length>;
    variable_as_sequence.sq_concat = variable_concat;
    variable_as_sequence.sq_repeat = variable_repeat;
    variable_as_sequence.sq_item = ncm::guarded<ncm::variable_item>;
    variable_as_sequence.sq_ass_item = ncm::guarded<ncm::variable_ass_item>;
    variable_as_mapping.mp_length = ncm::guarded<variable_length>;
    variable_as_mapping.mp_subscript = ncm::guarded<ncm::variable_subscript>;
    variable_as_mapping.mp_ass_subscript = ncm::guarded<ncm::variable_ass_subscript>;

    ncm::variable_type.tp_name = "NetCDFVariable";
    ncm::variable_type.tp_basicsize = sizeof(ncm_variable_object);
    ncm::variable_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    ncm::variable_type.tp_dealloc = variable_dealloc;
    ncm::variable_type.tp_traverse = variable_traverse;
    ncm::variable_type.tp_clear = variable_clear;
    ncm::variable_type.tp_getattro = ncm::guarded<variable_getattro>;
    ncm::variable_type.tp_setattro = ncm::guarded<variable_setattro>;
    ncm::variable_type.tp_as_sequence = &variable_as_sequence;
    ncm::variable_type.tp_as_mapping = &variable_as_mapping;
    ncm::variable_type.tp_iter = ncm::guarded<variable_iter>;
    ncm::variable_type.tp_methods = variable_methods;
    ncm::variable_type.tp_getset = ncm::variable_getset;
    // Only the module makes variables.
    ncm::variable_type.tp_new = nullptr;
    // Comes after the slots are set, because PyType_Ready builds the type's dictionary from them
    // and inherits what is left empty.
    if (PyType_Ready(&ncm::variable_type) < 0) return -1;

    variable_iterator_type.tp_name = "NetCDFVariableIterator";
    variable_iterator_type.tp_basicsize = sizeof(variable_iterator);
    variable_iterator_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    variable_iterator_type.tp_dealloc = iterator_dealloc;
    variable_iterator_type.tp_traverse = iterator_traverse;
    variable_iterator_type.tp_iter = PyObject_SelfIter;
    variable_iterator_type.tp_iternext = ncm::guarded<iterator_next>;
    return PyType_Ready(&variable_iterator_type);
}

ncm::ref<ncm_variable_object> ncm::new_variable(ncm_file_object *file, const char *name, int id, ncm::element_type type,
                                                int nd, ncm::malloc_ptr<int32_t> dimids)
{
    if (ncm::require_open(file) < 0) return {};
    auto *var = PyObject_GC_New(ncm_variable_object, &ncm::variable_type);
    if (!var) return {};
    // The allocation is not zeroed. Every field gets a value before the first exit below, since
    // the deallocator frees or releases whatever pointers it finds.
    var->file = reinterpret_cast<ncm_file_object *>(Py_NewRef(reinterpret_cast<PyObject *>(file)));
    var->attributes = nullptr;
    var->name = nullptr;
    var->dimids = nullptr;
    var->type = type;
    var->nd = nd;
    var->id = id;
    var->unlimited = 0;
    // Room for at least one entry, so a scalar's length array is not null.
    var->lengths = static_cast<size_t *>(std::calloc(nd > 0 ? static_cast<size_t>(nd) : 1, sizeof(size_t)));
    var->name = copy_name(name);
    var->attributes = PyDict_New();
    PyObject_GC_Track(var);
    // Released by its deallocator on every failure below.
    auto owner = ncm::ref<ncm_variable_object>::steal(var);
    // dimids still belongs to the parameter here, which frees it on this exit. After the release()
    // below, the variable's deallocator does.
    if (!var->lengths || !var->name || !var->attributes) {
        if (!PyErr_Occurred()) ncm::raise_out_of_memory();
        return {};
    }
    var->dimids = dimids.release();
    // Needs the dimension ids in place, and starts from the zeros calloc left in the cache.
    if (refresh_lengths(file, var) < 0) return {};
    var->unlimited = nd > 0 && var->dimids[0] == file->recdim;
    return owner;
}

// Refreshes the cache and returns the variable's own array, which the caller must not free. It
// lasts as long as the variable, and later refreshes overwrite it in place.
size_t *ncm_variable_shape(ncm_variable_object *var)
{
    const auto file = ncm::variable_file(var);
    if (ncm::require_open(file.get()) < 0) return nullptr;
    if (refresh_lengths(file.get(), var) < 0) return nullptr;
    return var->lengths;
}

// Goes through the same lookup as Python's v.name, so "shape" and method names are answered here
// too. The caller owns the result.
PyObject *ncm_variable_get_attribute(ncm_variable_object *var, const char *name)
{
    const auto key = ncm::owned::steal(PyUnicode_FromString(name));
    if (!key) return nullptr;
    return variable_getattro(reinterpret_cast<PyObject *>(var), key.get());
}

int ncm_variable_set_attribute(ncm_variable_object *var, const char *name, PyObject *value)
{
    const auto file = ncm::variable_file(var);
    if (ncm::require_writable(file.get()) < 0) return -1;  // the open check comes first in it
    if (ncm::reserved_index(reserved_names, name) >= 0) {
        ncm::report_reserved_name(name);
        return -1;
    }
    // Classic files take new attributes in define mode only. The switch comes after the checks, so
    // a refused name does not change the file's mode.
    if (ncm_set_define_mode(file.get(), 1) < 0) return -1;
    if (!value) return ncm::delete_attribute(file.get(), var->id, var->attributes, name);
    return ncm_write_attribute(file.get(), var->id, var->attributes, name, value);
}

int ncm_variable_set_attribute_string(ncm_variable_object *var, const char *name, const char *text)
{
    const auto value = ncm::owned::steal(ncm::name_from_file(text));
    if (!value) return -1;
    return ncm_variable_set_attribute(var, name, value.get());
}

// Null when the file has no variable of that name, with no exception set: PyDict_GetItemString
// suppresses lookup errors.
ncm_variable_object *ncm_file_get_variable(ncm_file_object *file, const char *name)
{
    // Borrowed, as the C interface gives it: a file's variables stay in its
    // dictionary for the file's lifetime (none is ever removed; a rename
    // puts the same object back under its new name), so the reference stays
    // good also without the interpreter lock.
    PyObject *var = PyDict_GetItemString(file->variables, name);
    return reinterpret_cast<ncm_variable_object *>(var);
}

int ncm_variable_rank(ncm_variable_object *var) { return var->nd; }

int ncm::set_variable_name(ncm_variable_object *var, const char *name)
{
    char *copy = copy_name(name);
    if (!copy) return ncm::raise_out_of_memory();
    // The old name is freed once the copy exists, so running out of memory leaves the variable
    // with its former name, and name may even point into the old one.
    std::free(var->name);
    var->name = copy;
    return 0;
}

// Just sets the exception; the caller still has to return its own failure value, as write_variable
// does with -1.
void ncm::report_no_element_type() { ncm_report_status(NC_EBADTYPE); }
