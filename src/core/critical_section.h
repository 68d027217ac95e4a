// What the interpreter lock guards in a build that has one, guarded without
// it in a free-threaded build (see docs/free-threading.md).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ncm {

// A per-object critical section for the scope: in a free-threaded build the
// object's own lock, held while the scope runs and let go for a moment
// whenever the thread blocks on another lock or waits (so never a lock to
// hold across a library call); nothing in a build with the interpreter lock,
// where holding that lock is enough. Only short state changes and copies go
// inside one.
class critical_section {
  public:
    explicit critical_section(PyObject *object) noexcept
    {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_Begin(&section_, object);
#else
        (void)object;
#endif
    }
    ~critical_section()
    {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_End(&section_);
#endif
    }
    critical_section(const critical_section &) = delete;
    critical_section &operator=(const critical_section &) = delete;

  private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// dict[key] as a new reference in *value: 1 when found, 0 when missing
// (*value null), -1 with an exception. A borrowed value could be freed by
// another thread that replaces the entry before the caller takes its own
// reference, which the interpreter lock otherwise rules out.
inline int dict_get_ref(PyObject *dict, PyObject *key, PyObject **value)
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, value);
#else
    PyObject *found = PyDict_GetItemWithError(dict, key);
    *value = found ? Py_NewRef(found) : nullptr;
    return found ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

inline int dict_get_ref(PyObject *dict, const char *key, PyObject **value)
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemStringRef(dict, key, value);
#else
    PyObject *name = PyUnicode_FromString(key);
    if (!name) {
        *value = nullptr;
        return -1;
    }
    const int found = dict_get_ref(dict, name, value);
    Py_DECREF(name);
    return found;
#endif
}

}  // namespace ncm
