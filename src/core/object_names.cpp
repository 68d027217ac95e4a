#include "core/object_names.h"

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
    for (const PyMethodDef *method = methods; method->ml_name; ++method)
        if (append(method->ml_name) < 0) return nullptr;
    for (const PyGetSetDef *entry = getset; entry && entry->name; ++entry)
        if (append(entry->name) < 0) return nullptr;
    return names.release();
}

}  // namespace ncm
