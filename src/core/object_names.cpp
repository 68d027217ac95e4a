/*
 * Builds the name list behind dir() and renames dictionary keys without disturbing their order.
 * Both work on new lists taken from the dictionary, and owned holders release these on every early
 * return.
 */
#include "core/object_names.h"

#include "core/critical_section.h"
#include "core/ownership.h"

namespace ncm {

PyObject *dir_names(PyObject *attributes, const char *const *reserved, size_t nreserved, const PyMethodDef *methods,
                    const PyGetSetDef *getset)
{
    owned names = owned::steal(attributes ? PyDict_Keys(attributes) : PyList_New(0));
    if (!names) return nullptr;
    auto append = [&](const char *text) {
        const owned name = owned::steal(PyUnicode_FromString(text));
        return name ? PyList_Append(names.get(), name.get()) : -1;
    };
    for (size_t i = 0; i < nreserved; ++i)
        if (append(reserved[i]) < 0) return nullptr;
    // The table must not be null and ends at the entry whose name is null; getset may be null
    // altogether.
    for (const PyMethodDef *method = methods; method->ml_name; ++method)
        if (append(method->ml_name) < 0) return nullptr;
    for (const PyGetSetDef *entry = getset; entry && entry->name; ++entry)
        if (append(entry->name) < 0) return nullptr;
    return names.release();
}

}  // namespace ncm

int ncm::rename_key(PyObject *dict, const char *old_name, const char *new_name)
{
    const auto old_key = ncm::owned::steal(PyUnicode_FromString(old_name));
    const auto new_key = ncm::owned::steal(PyUnicode_FromString(new_name));
    if (!old_key || !new_key) return -1;
    const int found = PyDict_Contains(dict, old_key.get());
    if (found <= 0) return found;
    // The dictionary is refilled under its own critical section, so that no
    // other thread sees it empty or half filled without the interpreter lock.
    const ncm::critical_section guard(dict);
    // The list keeps every key and value alive through the clear, and its order is the order of
    // reinsertion.
    const auto items = ncm::owned::steal(PyDict_Items(dict));
    if (!items) return -1;
    PyDict_Clear(dict);
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(items.get(), i);
        PyObject *key = PyTuple_GET_ITEM(item, 0);
        const int same = PyObject_RichCompareBool(key, old_key.get(), Py_EQ);
        // Renaming "y" to "w" in {"x": 1, "y": 2, "z": 3} reinserts x, w, z in that order. If
        // new_name is already a key, the two entries merge at the earlier one's place and the
        // later one's value stays.
        if (same < 0 || PyDict_SetItem(dict, same ? new_key.get() : key, PyTuple_GET_ITEM(item, 1)) < 0) return -1;
    }
    return 0;
}
