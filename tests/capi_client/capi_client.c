/*
 * capi_client: a small extension module that uses Vextrum_netcdf only through
 * its exported C table, the way a third-party extension would. Every slot of
 * the table is exposed as a Python function so that the tests can drive the
 * C contract directly.
 *
 * Built as C99 against the installed public header and nothing else from the
 * module, for example:
 *   cc -std=c99 -Wall -Wextra -Werror -fPIC -shared \
 *      -I<python include> -I<platlib>/Vextrum_netcdf_include \
 *      capi_client.c -o capi_client$(python3-config --extension-suffix)
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <Vextrum_netcdf.h>

/* Wraps each slot of the Vextrum_netcdf C table in a thin Python function. A wrapper parses its
   arguments, checks that the object has the file or variable type the table reports, calls the
   slot and turns the outcome into a Python result. Slots that return a status end in none_or_null
   and most that return an object end in checked_object, so a slot that fails without setting an
   exception shows up as SystemError. Index records come from slot 10 or from Python tuples, and
   once passed to the read or write slot they are no longer this module's to free. The table must
   be imported before any wrapper runs. */
static ncm_file_object *as_file(PyObject *obj)
{
    /* The type is fetched through the table on each call, and PyObject_TypeCheck also accepts
       subclasses. The cast below relies on this check, since the slots take the concrete struct
       pointer. */
    if (!PyObject_TypeCheck(obj, ncm_capi_file_type())) {
        PyErr_SetString(PyExc_TypeError, "capi_client: a NetCDFFile is needed");
        return NULL;
    }
    return (ncm_file_object *)obj;
}

/* Counterpart of as_file for variables. The result is the same pointer with no new reference, so
   it stays valid only as long as the caller's argument does, and NULL means that a TypeError is
   set. */
static ncm_variable_object *as_variable(PyObject *obj)
{
    if (!PyObject_TypeCheck(obj, ncm_capi_variable_type())) {
        PyErr_SetString(PyExc_TypeError, "capi_client: a NetCDFVariable is needed");
        return NULL;
    }
    return (ncm_variable_object *)obj;
}

/* Maps a slot's int status to a Python result: 0 becomes None and anything else becomes NULL. An
   exception already set by the slot is kept, and the SystemError is only filled in when there is
   none, so tests can tell a reported failure from a silent one. */
static PyObject *none_or_null(int status)
{
    if (status == 0) Py_RETURN_NONE;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "capi_client: slot failed without an exception");
    return NULL;
}

/* Hands the slot's reference on unchanged, so the Python caller ends up owning it. It also accepts
   a plain NULL, which callers use to report that slot 10 gave no records. */
static PyObject *checked_object(PyObject *result)
{
    if (result == NULL && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "capi_client: slot returned NULL without an exception");
    return result;
}

/* Turns a list or tuple of 4-tuples into a malloc'ed record array; None gives
 * NULL with *ok set. The number of records must be the variable's rank. */
static ncm_index *records_from_python(ncm_variable_object *var, PyObject *seq, int *ok)
{
    Py_ssize_t n, i;
    ncm_index *records;
    PyObject *fast;

    *ok = 0;
    /* NULL is both the valid result for None and the failure result, so callers must test ok and
       not the pointer. For None no exception is set and the slot receives a NULL array. */
    if (seq == Py_None) {
        *ok = 1;
        return NULL;
    }
    fast = PySequence_Fast(seq, "capi_client: records must be a sequence of 4-tuples");
    if (fast == NULL) return NULL;
    n = PySequence_Fast_GET_SIZE(fast);
    /* The slots get a bare pointer with no length, so the count has to be checked here. A variable
       of rank 2 needs exactly two records, and an empty sequence passes only for rank 0. */
    if (n != ncm_capi_variable_rank(var)) {
        Py_DECREF(fast);
        PyErr_SetString(PyExc_ValueError, "capi_client: one record per dimension is needed");
        return NULL;
    }
    /* At least one element is requested because malloc(0) may return NULL, which would look like a
       memory failure. A rank 0 variable given an empty list therefore yields a real pointer,
       distinct from the NULL that None produces. */
    records = (ncm_index *)malloc(sizeof(ncm_index) * (size_t)(n > 0 ? n : 1));
    if (records == NULL) {
        Py_DECREF(fast);
        PyErr_NoMemory();
        return NULL;
    }
    for (i = 0; i < n; i++) {
        /* The item is a borrowed reference that lives only as long as fast, which is why fast is
           released after the loop or on an error exit and not earlier. */
        PyObject *item = PySequence_Fast_GET_ITEM(fast, i);
        int start, stop, stride, single;
        /* PyArg_ParseTuple needs a real tuple here, so a list of four ints is not accepted as a
           record. The values are not range checked, which lets tests pass odd starts, stops or
           strides through to the slot. */
        if (!PyArg_ParseTuple(item, "iiii;capi_client: a record is (start, stop, stride, single)", &start, &stop,
                              &stride, &single)) {
            free(records);
            Py_DECREF(fast);
            return NULL;
        }
        records[i].start = start;
        records[i].stop = stop;
        records[i].stride = stride;
        records[i].single = single;
    }
    Py_DECREF(fast);
    *ok = 1;
    return records;
}

/* Copies n records into a new list of (start, stop, stride, single) tuples. The array is only
   read, and freeing it is left to the caller. */
static PyObject *records_to_python(const ncm_index *records, int n)
{
    PyObject *list = PyList_New(n);
    int i;
    if (list == NULL) return NULL;
    for (i = 0; i < n; i++) {
        PyObject *item = Py_BuildValue("(iiii)", (int)records[i].start, (int)records[i].stop, (int)records[i].stride,
                                       (int)records[i].single);
        if (item == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        /* PyList_SET_ITEM takes over the reference to item, so there is no decref here. Positions
           not yet filled are NULL, which list deallocation tolerates, so the error exit above can
           drop a half-built list. */
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

/* Slots 0 and 1 */
static PyObject *cc_file_type(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    /* The table's type pointer is treated as borrowed, while a method must return a reference that
       its caller owns, hence the incref. */
    Py_INCREF((PyObject *)ncm_capi_file_type());
    return (PyObject *)ncm_capi_file_type();
}

static PyObject *cc_variable_type(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    Py_INCREF((PyObject *)ncm_capi_variable_type());
    return (PyObject *)ncm_capi_variable_type();
}

/* Slot 2 */
static PyObject *cc_open(PyObject *self, PyObject *args)
{
    const char *path, *mode;
    (void)self;
    /* The s format requires str and raises ValueError on an embedded null character, so the slot
       sees ordinary C strings. The pointers belong to the argument objects and are not freed here. */
    if (!PyArg_ParseTuple(args, "ss", &path, &mode)) return NULL;
    return checked_object((PyObject *)ncm_capi_file_open(path, mode));
}

/* Slot 3 */
static PyObject *cc_close(PyObject *self, PyObject *arg)
{
    ncm_file_object *file = as_file(arg);
    (void)self;
    if (file == NULL) return NULL;
    return none_or_null(ncm_capi_file_close(file));
}

/* Slot 4 */
static PyObject *cc_sync(PyObject *self, PyObject *arg)
{
    ncm_file_object *file = as_file(arg);
    (void)self;
    if (file == NULL) return NULL;
    return none_or_null(ncm_capi_file_sync(file));
}

/* Slot 5 */
static PyObject *cc_create_dimension(PyObject *self, PyObject *args)
{
    PyObject *obj;
    const char *name;
    long length;
    ncm_file_object *file;
    (void)self;
    if (!PyArg_ParseTuple(args, "Osl", &obj, &name, &length)) return NULL;
    if ((file = as_file(obj)) == NULL) return NULL;
    /* The length goes through unchecked, so zero and negative values reach the slot and its own
       handling of them can be tested. */
    return none_or_null(ncm_capi_file_create_dimension(file, name, length));
}

/* Slot 6: the dimension names come as a tuple of str; the pointer array is
 * ours and is freed here after the call. */
static PyObject *cc_create_variable(PyObject *self, PyObject *args)
{
    PyObject *obj, *dims, *result;
    const char *name;
    int typecode;
    const char **names = NULL;
    Py_ssize_t n, i;
    ncm_file_object *file;
    (void)self;
    /* C takes a str of exactly one character and stores its code in an int, which is why typecode
       is not a char. O! rejects anything but a tuple for dims, which the PyTuple macros below
       depend on. */
    if (!PyArg_ParseTuple(args, "OsCO!", &obj, &name, &typecode, &PyTuple_Type, &dims)) return NULL;
    if ((file = as_file(obj)) == NULL) return NULL;
    n = PyTuple_GET_SIZE(dims);
    /* With no dimensions names stays NULL and the slot is called with NULL and 0. The free after
       the call is then a no-op. */
    if (n > 0) {
        names = (const char **)malloc(sizeof(const char *) * (size_t)n);
        if (names == NULL) return PyErr_NoMemory();
    }
    for (i = 0; i < n; i++) {
        /* Each pointer refers to a buffer held by the str object itself, kept alive by the dims
           tuple for the whole call. Only the array of pointers is allocated here. A non-str item
           gives NULL with an exception set. */
        names[i] = PyUnicode_AsUTF8(PyTuple_GET_ITEM(dims, i));
        if (names[i] == NULL) {
            free(names);
            return NULL;
        }
    }
    result = checked_object((PyObject *)ncm_capi_file_create_variable(file, name, (char)typecode, names, (int)n));
    free(names);
    return result;
}

/* Slot 7: returns (variable or None, whether an exception was pending). A
 * pending exception is cleared so that the caller can look at the flag. */
static PyObject *cc_get_variable(PyObject *self, PyObject *args)
{
    PyObject *obj, *found;
    const char *name;
    ncm_file_object *file;
    int pending;
    (void)self;
    if (!PyArg_ParseTuple(args, "Os", &obj, &name)) return NULL;
    if ((file = as_file(obj)) == NULL) return NULL;
    /* checked_object is not used here, because NULL without an exception is a legitimate outcome
       that the tests want to observe. An absent variable reported quietly gives (None, False),
       while a NULL with an exception gives (None, True). */
    found = (PyObject *)ncm_capi_file_get_variable(file, name);
    /* The flag must be read before the clear, and the clear must come before Py_BuildValue, which
       should not run with an exception pending. */
    pending = PyErr_Occurred() != NULL;
    if (pending) PyErr_Clear();
    if (found == NULL) found = Py_None;
    /* The O codes take new references for the tuple, so the pointer from the slot is treated as
       borrowed and is neither released nor handed over. */
    return Py_BuildValue("(OO)", found, pending ? Py_True : Py_False);
}

/* Slot 8 */
static PyObject *cc_rank(PyObject *self, PyObject *arg)
{
    ncm_variable_object *var = as_variable(arg);
    (void)self;
    if (var == NULL) return NULL;
    return PyLong_FromLong(ncm_capi_variable_rank(var));
}

/* Slot 9: the lengths as a tuple, and the address of the variable's own
 * array so that the tests can see it is not a fresh allocation. */
static PyObject *cc_shape(PyObject *self, PyObject *arg)
{
    ncm_variable_object *var = as_variable(arg);
    size_t *lengths;
    PyObject *tuple;
    int nd, i;
    (void)self;
    if (var == NULL) return NULL;
    nd = ncm_capi_variable_rank(var);
    lengths = ncm_capi_variable_shape(var);
    /* NULL has three readings here: a pending exception is passed on, rank 0 is a valid scalar
       reported as an empty tuple with address 0, and anything else is a silent failure turned into
       SystemError. */
    if (lengths == NULL) {
        if (PyErr_Occurred()) return NULL;
        if (nd == 0) return Py_BuildValue("(()n)", (Py_ssize_t)0);
        PyErr_SetString(PyExc_SystemError, "capi_client: slot 9 returned NULL without an exception");
        return NULL;
    }
    tuple = PyTuple_New(nd);
    if (tuple == NULL) return NULL;
    for (i = 0; i < nd; i++) {
        PyObject *length = PyLong_FromSize_t(lengths[i]);
        if (length == NULL) {
            Py_DECREF(tuple);
            return NULL;
        }
        /* The tuple takes over the reference to length, so only the tuple itself has to be
           released if a later conversion fails. */
        PyTuple_SET_ITEM(tuple, i, length);
    }
    /* N hands the tuple over without an extra reference, and K carries the address as an unsigned
       integer. A 2 by 3 variable gives ((2, 3), address), and a test can call twice and compare
       the addresses. The lengths array is not freed, as it belongs to the variable. */
    return Py_BuildValue("(NK)", tuple, (unsigned long long)(uintptr_t)lengths);
}

/* Slot 10: the records as a list of 4-tuples; the array is freed here. */
static PyObject *cc_full_indices(PyObject *self, PyObject *arg)
{
    ncm_variable_object *var = as_variable(arg);
    ncm_index *records;
    PyObject *result;
    (void)self;
    if (var == NULL) return NULL;
    records = ncm_capi_variable_full_indices(var);
    if (records == NULL) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "capi_client: slot 10 returned NULL without an exception");
        return NULL;
    }
    result = records_to_python(records, ncm_capi_variable_rank(var));
    /* Slot 10 hands over an array from malloc, so plain free is the matching release. It comes
       after the conversion, whose result holds copies, and also runs when the conversion failed. */
    free(records);
    return result;
}

/* Slot 10 handed straight to slot 11, which takes the records over. */
static PyObject *cc_read_full(PyObject *self, PyObject *arg)
{
    ncm_variable_object *var = as_variable(arg);
    ncm_index *records;
    (void)self;
    if (var == NULL) return NULL;
    records = ncm_capi_variable_full_indices(var);
    /* Passing NULL on keeps the exception set by slot 10, or supplies a SystemError if there is
       none. Without this exit slot 11 would be called with a NULL array, which is a separate case
       that read_array tests on purpose. */
    if (records == NULL) return checked_object(NULL);
    /* No free follows, whether or not the read succeeds, because the slot owns the records from
       this call on. Freeing them here as well would release them twice. */
    return checked_object(ncm_capi_variable_read_array(var, records));
}

/* Slot 10 handed straight to slot 12. */
static PyObject *cc_write_full(PyObject *self, PyObject *args)
{
    PyObject *obj, *value;
    ncm_variable_object *var;
    ncm_index *records;
    (void)self;
    if (!PyArg_ParseTuple(args, "OO", &obj, &value)) return NULL;
    if ((var = as_variable(obj)) == NULL) return NULL;
    records = ncm_capi_variable_full_indices(var);
    if (records == NULL) return checked_object(NULL);
    /* As with the read slot, the records are given away with the call. The value stays borrowed
       from the argument tuple. */
    return none_or_null(ncm_capi_variable_write_array(var, records, value));
}

/* Slot 11 with records given from Python (None for a NULL array). */
static PyObject *cc_read_array(PyObject *self, PyObject *args)
{
    PyObject *obj, *seq;
    ncm_variable_object *var;
    ncm_index *records;
    int ok;
    (void)self;
    if (!PyArg_ParseTuple(args, "OO", &obj, &seq)) return NULL;
    if ((var = as_variable(obj)) == NULL) return NULL;
    records = records_from_python(var, seq, &ok);
    /* Tests ok and not records, since None leads to NULL records that must still reach the slot. */
    if (!ok) return NULL;
    return checked_object(ncm_capi_variable_read_array(var, records));
}

/* Slot 12 with records given from Python (None for a NULL array). */
static PyObject *cc_write_array(PyObject *self, PyObject *args)
{
    PyObject *obj, *seq, *value;
    ncm_variable_object *var;
    ncm_index *records;
    int ok;
    (void)self;
    if (!PyArg_ParseTuple(args, "OOO", &obj, &seq, &value)) return NULL;
    if ((var = as_variable(obj)) == NULL) return NULL;
    records = records_from_python(var, seq, &ok);
    if (!ok) return NULL;
    /* The records were built with malloc by records_from_python because the slot takes them over
       and releases them itself. */
    return none_or_null(ncm_capi_variable_write_array(var, records, value));
}

/* Slots 11 and 12 called count times with the same records, for the
 * allocation checks: each call gets its own malloc'ed copy. Stops at the first
 * failure and returns how many calls failed (the exception is cleared). */
static PyObject *cc_repeat(PyObject *self, PyObject *args)
{
    PyObject *obj, *seq, *value = NULL;
    ncm_variable_object *var;
    ncm_index *records;
    int ok, count, i, failures = 0;
    size_t size;
    (void)self;
    /* The optional fourth argument picks the slot: left out, value stays NULL and the loop reads;
       given, the loop writes it. An explicit None is a value too, so it selects writing. */
    if (!PyArg_ParseTuple(args, "OOi|O", &obj, &seq, &count, &value)) return NULL;
    if ((var = as_variable(obj)) == NULL) return NULL;
    records = records_from_python(var, seq, &ok);
    if (!ok) return NULL;
    /* The byte size of one full set of records, equal to what records_from_python filled in
       because it insisted on one record per dimension. */
    size = sizeof(ncm_index) * (size_t)ncm_capi_variable_rank(var);
    for (i = 0; i < count; i++) {
        /* The slot consumes the array it is given, so the template in records has to be copied for
           each round. When records is NULL, copy stays NULL and every round passes a NULL array. */
        ncm_index *copy = NULL;
        if (records != NULL) {
            copy = (ncm_index *)malloc(size > 0 ? size : 1);
            if (copy == NULL) {
                free(records);
                return PyErr_NoMemory();
            }
            memcpy(copy, records, size);
        }
        if (value == NULL) {
            PyObject *result = ncm_capi_variable_read_array(var, copy);
            if (result == NULL) {
                /* A failed call is counted, its exception is cleared and the loop goes on. With
                   count 3 and records the slot rejects every time, the result is 3. Clearing
                   matters because the next call must not start with an exception pending. */
                failures++;
                PyErr_Clear();
            }
            /* The array read is dropped at once so that results do not pile up between rounds and
               hide what the slot itself keeps. Py_XDECREF covers the failed read, where result is
               NULL. */
            Py_XDECREF(result);
        } else if (ncm_capi_variable_write_array(var, copy, value) != 0) {
            failures++;
            PyErr_Clear();
        }
    }
    /* The template was never given to a slot, so it is still owned here. free accepts NULL for the
       None case. */
    free(records);
    return PyLong_FromLong(failures);
}

/* Slot 10 called count times, its arrays freed by the client with free(). */
static PyObject *cc_repeat_full_indices(PyObject *self, PyObject *args)
{
    PyObject *obj;
    ncm_variable_object *var;
    int count, i;
    (void)self;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &count)) return NULL;
    if ((var = as_variable(obj)) == NULL) return NULL;
    for (i = 0; i < count; i++) {
        ncm_index *records = ncm_capi_variable_full_indices(var);
        /* Unlike repeat, this ends at the first failure and raises it. Earlier arrays have already
           been freed, so nothing is left to release. A count of zero or less makes no call and
           returns None. */
        if (records == NULL) return checked_object(NULL);
        free(records);
    }
    Py_RETURN_NONE;
}

/* Bytes of the C heap in use, to see whether the slots free what they take. */
static PyObject *cc_malloc_in_use(PyObject *self, PyObject *args)
{
    struct mallinfo2 info;
    (void)self;
    (void)args;
    /* mallinfo2 is a glibc call, which is what malloc.h is included for. The figure covers the
       whole process, so it is useful as a difference taken before and after a run of calls, not as
       an absolute number. */
    info = mallinfo2();
    return PyLong_FromSize_t(info.uordblks);
}

/* Slot 13 */
static PyObject *cc_get_file_attribute(PyObject *self, PyObject *args)
{
    PyObject *obj;
    const char *name;
    ncm_file_object *file;
    (void)self;
    if (!PyArg_ParseTuple(args, "Os", &obj, &name)) return NULL;
    if ((file = as_file(obj)) == NULL) return NULL;
    /* The slot's result goes straight to the caller as an owned reference. A failed lookup
       surfaces as whatever exception the slot set. */
    return checked_object(ncm_capi_file_get_attribute(file, name));
}

/* Slot 14 */
static PyObject *cc_set_file_attribute(PyObject *self, PyObject *args)
{
    PyObject *obj, *value;
    const char *name;
    ncm_file_object *file;
    (void)self;
    if (!PyArg_ParseTuple(args, "OsO", &obj, &name, &value)) return NULL;
    if ((file = as_file(obj)) == NULL) return NULL;
    /* value may be any Python object and is passed on unconverted, so accepting or refusing its
       type is up to the slot. */
    return none_or_null(ncm_capi_file_set_attribute(file, name, value));
}

/* Slot 15 */
static PyObject *cc_set_file_attribute_string(PyObject *self, PyObject *args)
{
    PyObject *obj;
    const char *name, *text;
    ncm_file_object *file;
    (void)self;
    if (!PyArg_ParseTuple(args, "Oss", &obj, &name, &text)) return NULL;
    if ((file = as_file(obj)) == NULL) return NULL;
    /* Here the text arrives as a C string and not as an object, so a non-str argument is refused
       during parsing and never reaches the slot. */
    return none_or_null(ncm_capi_file_set_attribute_string(file, name, text));
}

/* Slot 16 */
static PyObject *cc_get_variable_attribute(PyObject *self, PyObject *args)
{
    PyObject *obj;
    const char *name;
    ncm_variable_object *var;
    (void)self;
    if (!PyArg_ParseTuple(args, "Os", &obj, &name)) return NULL;
    if ((var = as_variable(obj)) == NULL) return NULL;
    return checked_object(ncm_capi_variable_get_attribute(var, name));
}

/* Slot 17 */
static PyObject *cc_set_variable_attribute(PyObject *self, PyObject *args)
{
    PyObject *obj, *value;
    const char *name;
    ncm_variable_object *var;
    (void)self;
    if (!PyArg_ParseTuple(args, "OsO", &obj, &name, &value)) return NULL;
    if ((var = as_variable(obj)) == NULL) return NULL;
    return none_or_null(ncm_capi_variable_set_attribute(var, name, value));
}

/* Slot 18 */
static PyObject *cc_set_variable_attribute_string(PyObject *self, PyObject *args)
{
    PyObject *obj;
    const char *name, *text;
    ncm_variable_object *var;
    (void)self;
    if (!PyArg_ParseTuple(args, "Oss", &obj, &name, &text)) return NULL;
    if ((var = as_variable(obj)) == NULL) return NULL;
    return none_or_null(ncm_capi_variable_set_attribute_string(var, name, text));
}

/* Slot 19 */
static PyObject *cc_add_history(PyObject *self, PyObject *args)
{
    PyObject *obj;
    const char *line;
    ncm_file_object *file;
    (void)self;
    if (!PyArg_ParseTuple(args, "Os", &obj, &line)) return NULL;
    if ((file = as_file(obj)) == NULL) return NULL;
    return none_or_null(ncm_capi_file_add_history(file, line));
}

/* Slot 20: the string object is passed as given, whatever its type. */
static PyObject *cc_write_string(PyObject *self, PyObject *args)
{
    PyObject *obj, *string;
    ncm_variable_object *var;
    (void)self;
    if (!PyArg_ParseTuple(args, "OO", &obj, &string)) return NULL;
    if ((var = as_variable(obj)) == NULL) return NULL;
    /* Using O and not a str check lets tests hand over a wrong type and see how the slot reacts. */
    return none_or_null(ncm_capi_variable_write_string(var, string));
}

/* Slot 21 */
static PyObject *cc_read_string(PyObject *self, PyObject *arg)
{
    ncm_variable_object *var = as_variable(arg);
    (void)self;
    if (var == NULL) return NULL;
    return checked_object(ncm_capi_variable_read_string(var));
}

/* The flag must match how each function reads its second parameter: METH_O passes the single
   argument itself, METH_VARARGS passes a tuple to be parsed, and METH_NOARGS passes NULL, which
   those functions ignore. The all-NULL entry ends the table and has to stay last. */
static PyMethodDef capi_client_methods[] = {
    {"file_type", cc_file_type, METH_NOARGS, NULL},
    {"variable_type", cc_variable_type, METH_NOARGS, NULL},
    {"open", cc_open, METH_VARARGS, NULL},
    {"close", cc_close, METH_O, NULL},
    {"sync", cc_sync, METH_O, NULL},
    {"create_dimension", cc_create_dimension, METH_VARARGS, NULL},
    {"create_variable", cc_create_variable, METH_VARARGS, NULL},
    {"get_variable", cc_get_variable, METH_VARARGS, NULL},
    {"rank", cc_rank, METH_O, NULL},
    {"shape", cc_shape, METH_O, NULL},
    {"full_indices", cc_full_indices, METH_O, NULL},
    {"read_full", cc_read_full, METH_O, NULL},
    {"write_full", cc_write_full, METH_VARARGS, NULL},
    {"read_array", cc_read_array, METH_VARARGS, NULL},
    {"write_array", cc_write_array, METH_VARARGS, NULL},
    {"repeat", cc_repeat, METH_VARARGS, NULL},
    {"repeat_full_indices", cc_repeat_full_indices, METH_VARARGS, NULL},
    {"malloc_in_use", cc_malloc_in_use, METH_NOARGS, NULL},
    {"get_file_attribute", cc_get_file_attribute, METH_VARARGS, NULL},
    {"set_file_attribute", cc_set_file_attribute, METH_VARARGS, NULL},
    {"set_file_attribute_string", cc_set_file_attribute_string, METH_VARARGS, NULL},
    {"get_variable_attribute", cc_get_variable_attribute, METH_VARARGS, NULL},
    {"set_variable_attribute", cc_set_variable_attribute, METH_VARARGS, NULL},
    {"set_variable_attribute_string", cc_set_variable_attribute_string, METH_VARARGS, NULL},
    {"add_history", cc_add_history, METH_VARARGS, NULL},
    {"write_string", cc_write_string, METH_VARARGS, NULL},
    {"read_string", cc_read_string, METH_O, NULL},
    {NULL, NULL, 0, NULL}};

/* The size of -1 means the module keeps no per-module state block and does not support being set
   up again for sub-interpreters. */
static struct PyModuleDef capi_client_module = {
    PyModuleDef_HEAD_INIT, "capi_client", NULL, -1, capi_client_methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_capi_client(void)
{
    /* This has to succeed before the module exists, because all the slot wrappers go through the
       imported table. On failure, returning NULL makes the import of capi_client fail too, so no
       function can be called without a table. */
    if (import_Vextrum_netcdf() < 0) return NULL;
    return PyModule_Create(&capi_client_module);
}
