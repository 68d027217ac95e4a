// The names a file or variable object answers from its own state rather
// than from its attribute dictionary, and what dir() lists.
//
// Each type's reserved names are one list, used by attribute lookup (which
// answers them ahead of the dictionary), by assignment (which refuses them)
// and by dir().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace ncm {

// The position of `name` in a reserved-name list, or -1.
template <size_t N>
int reserved_index(const std::array<const char *, N> &names, const char *name)
{
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(names[i], name) == 0) return static_cast<int>(i);
    return -1;
}

// What dir() lists for an object with an attribute dictionary: its
// attributes, its reserved names, its methods and its type's getters. A new
// list, or NULL.
PyObject *dir_names(PyObject *attributes, const char *const *reserved, size_t nreserved, const PyMethodDef *methods,
                    const PyGetSetDef *getset);

template <size_t N>
PyObject *dir_names(PyObject *attributes, const std::array<const char *, N> &reserved, const PyMethodDef *methods,
                    const PyGetSetDef *getset = nullptr)
{
    return dir_names(attributes, reserved.data(), N, methods, getset);
}

// Renames a key of a dictionary in place, keeping its place in the order
// (the dictionary stays the same object). A missing key is left alone.
// 0, or -1 with an exception.
int rename_key(PyObject *dict, const char *old_name, const char *new_name);

}  // namespace ncm
