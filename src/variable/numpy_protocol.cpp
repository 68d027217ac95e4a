// What NumPy and array libraries ask of a variable: `dtype`, `ndim` and
// `__array__`, so that numpy.asarray(v) and dask.array.from_array(v) work on
// a variable directly. The two properties are found after the variable's own
// attributes, as methods are.
#include "variable/variable.h"

#include "core/boundary.h"
#include "core/types.h"
#include "numpy/array.h"

namespace {

PyObject *variable_dtype(PyObject *self, void *)
{
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (var->type == ncm::element_type::none) {
        ncm::report_no_element_type();  // as a read of its data reports
        return nullptr;
    }
    return ncm::array_dtype(var->type);
}

PyObject *variable_ndim(PyObject *self, void *)
{
    return PyLong_FromLong(reinterpret_cast<ncm_variable_object *>(self)->nd);
}

}  // namespace

PyGetSetDef ncm::variable_getset[] = {
    {"dtype", ncm::guarded<variable_dtype>, nullptr, "NumPy dtype of the variable's data.", nullptr},
    {"ndim", ncm::guarded<variable_ndim>, nullptr, "Number of dimensions.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __array__(dtype=None, copy=None): the whole variable as a new array of its
// current shape (a zero-dimensional one for a variable without dimensions).
// The data always come from the file, so copy=False, which forbids a copy,
// cannot be honoured.
PyObject *ncm::variable_array(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"dtype", "copy", nullptr};
    PyObject *dtype = Py_None, *copy = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:__array__", const_cast<char **>(keywords), &dtype, &copy))
        return nullptr;
    if (copy != Py_None) {
        int wanted = PyObject_IsTrue(copy);
        if (wanted < 0) return nullptr;
        if (!wanted) {
            PyErr_SetString(PyExc_ValueError, "a netCDF variable's data are always copied from the file");
            return nullptr;
        }
    }
    auto *var = reinterpret_cast<ncm_variable_object *>(self);
    if (var->nd > 0 && !ncm_variable_shape(var)) return nullptr;  // the current record count
    // Full ranges as getValue reads them, 64-bit: the C table's 32-bit
    // index records would stop a longer dimension at 2^31 - 1.
    ncm::selection ranges = ncm::full_selection(var);  // none for a scalar variable
    PyObject *data = ncm::read_variable(var, ranges);
    if (!data || dtype == Py_None) return data;
    PyObject *converted = PyObject_CallMethod(data, "astype", "O", dtype);
    Py_DECREF(data);
    return converted;
}
