// Module initialisation and the module function NetCDFFile.
#include "core/boundary.h"
#include "core/library_call.h"
#include "core/report.h"
#include "file/file.h"
#include "file/source_open.h"
#include "format/direct_read.h"
#include "module/c_api.h"
#include "numpy/array.h"
#include "variable/variable.h"

#include <cstring>

namespace {

// File names may be str, bytes or any os.PathLike; a wrong type is reported
// in the name of the function, like the other argument errors.
int filename_converter(PyObject *object, void *result)
{
    if (object == nullptr) return PyUnicode_FSConverter(object, result);  // cleanup call
    // This test only picks the wording of the error. An object that passes can still fail in
    // PyUnicode_FSConverter, for example a str with an embedded null character.
    if (!PyUnicode_Check(object) && !PyBytes_Check(object) && !PyObject_HasAttrString(object, "__fspath__")) {
        PyErr_Format(PyExc_TypeError, "NetCDFFile() argument 1 must be str, bytes or os.PathLike, not %.200s",
                     Py_TYPE(object)->tp_name);
        return 0;
    }
    // Success returns Py_CLEANUP_SUPPORTED, so the parser calls again with a null object if a
    // later argument is bad, and the bytes object made here is released.
    return PyUnicode_FSConverter(object, result);
}

// The keyword arguments that go to the reader of a file object or store.
constexpr const char *reader_options[] = {"block_size", "merge_gap", "request_size", "concurrency", "multirange"};

PyObject *open_source(PyObject *source, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"source", "mode", "history_line", "format", nullptr};
    PyObject *ignored = nullptr;
    const char *mode = "r";
    const char *history_line = nullptr;
    const char *format_name = nullptr;
    // The reader's options are taken out before the rest is parsed.
    ncm::owned options = ncm::owned::steal(PyDict_New());
    ncm::owned rest = ncm::owned::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!options || !rest) return nullptr;
    for (const char *name : reader_options) {
        PyObject *value = PyDict_GetItemString(rest.get(), name);
        if (!value) continue;
        if (PyDict_SetItemString(options.get(), name, value) < 0 || PyDict_DelItemString(rest.get(), name) < 0)
            return nullptr;
    }
    if (!PyArg_ParseTupleAndKeywords(args, rest.get(), "O|sz$z:NetCDFFile", const_cast<char **>(keywords), &ignored,
                                     &mode, &history_line, &format_name))
        return nullptr;
    if (history_line) {
        PyErr_SetString(PyExc_ValueError, "a file read from memory, a file object or a store takes no history line");
        return nullptr;
    }
    const ncm::file_format *format;
    if (!ncm::format_argument(format_name, &format)) return nullptr;
    return reinterpret_cast<PyObject *>(ncm::file_open_source(source, mode, format, options.get()));
}

// The `memory` argument of a file created in memory: its initial size in
// bytes (a hint; the file grows as it needs). False with an exception.
bool memory_size_argument(PyObject *object, size_t *size)
{
    if (!PyIndex_Check(object)) {
        PyErr_Format(PyExc_TypeError,
                     "memory must be the initial size in bytes of a file created in memory, not %.200s",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    const auto index = ncm::owned::steal(PyNumber_Index(object));
    if (!index) return false;
    const Py_ssize_t n = PyLong_AsSsize_t(index.get());
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "memory must not be negative");
        return false;
    }
    *size = static_cast<size_t>(n);
    return true;
}

PyObject *netcdf_file(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"filename", "mode", "history_line", "format", "memory", nullptr};
    // A source other than a path: a buffer, a file object, an fsspec file.
    PyObject *first = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (!first && kwargs) first = PyDict_GetItemString(kwargs, "source");
    if (first && ncm::is_source_object(first)) {
        if (PyTuple_GET_SIZE(args) == 0) {
            // Passed by keyword: the same call with it in front.
            ncm::owned rest = ncm::owned::steal(PyDict_Copy(kwargs));
            ncm::owned front = ncm::owned::steal(PyTuple_Pack(1, first));
            if (!rest || !front || PyDict_DelItemString(rest.get(), "source") < 0) return nullptr;
            return open_source(first, front.get(), rest.get());
        }
        return open_source(first, args, kwargs);
    }
    PyObject *filename_bytes = nullptr;
    const char *mode = "r";
    const char *history_line = nullptr;
    const char *format_name = nullptr;
    PyObject *memory = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|sz$zO:NetCDFFile", const_cast<char **>(keywords),
                                     filename_converter, &filename_bytes, &mode, &history_line, &format_name, &memory))
        return nullptr;
    const auto filename = ncm::owned::steal(filename_bytes);
    const ncm::file_format *format;
    if (!ncm::format_argument(format_name, &format)) return nullptr;
    // As netCDF4.Dataset takes it: with mode "r" the file's bytes (a buffer,
    // opened as NetCDFFile(buffer) opens it), with mode "w" the initial size
    // of a file created in memory, whose bytes close() returns.
    size_t initial_size = 0;
    if (memory != Py_None && std::strcmp(mode, "r") == 0) {
        if (!PyObject_CheckBuffer(memory)) {
            PyErr_Format(PyExc_TypeError, "memory must be a buffer of the file's bytes with mode 'r', not %.200s",
                         Py_TYPE(memory)->tp_name);
            return nullptr;
        }
        if (history_line) {
            PyErr_SetString(PyExc_ValueError, "a file read from memory takes no history line");
            return nullptr;
        }
        return reinterpret_cast<PyObject *>(ncm::file_open_source(memory, mode, format, nullptr));
    }
    if (memory != Py_None && !memory_size_argument(memory, &initial_size)) return nullptr;
    auto file = ncm::ref<ncm_file_object>::steal(ncm::file_open_as(PyBytes_AS_STRING(filename.get()), mode, format,
                                                                   memory != Py_None ? &initial_size : nullptr));
    if (!file) return nullptr;
    if (history_line && ncm_file_add_history(file.get(), history_line) < 0 && ncm::warn_history_failure() < 0)
        return nullptr;
    return reinterpret_cast<PyObject *>(file.release());
}

PyMethodDef module_functions[] = {
    {"NetCDFFile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ncm::guarded<netcdf_file>)),
     METH_VARARGS | METH_KEYWORDS, "NetCDFFile(filename, mode, history_line)\n\nopens a netCDF file"},
    {"_direct_path_info", ncm::direct_path_info, METH_NOARGS,
     "What the direct read path has done since the module was loaded (for diagnosis)."},
    {nullptr, nullptr, 0, nullptr},
};

// A state size of -1 says that the module keeps its state in globals.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "Vextrum_netcdf", nullptr, -1, module_functions, nullptr, nullptr, nullptr, nullptr,
};

int initialise(PyObject *module)
{
    if (ncm::array_init() < 0) return -1;
    if (ncm::errors_init(module) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", VEXTRUM_VERSION) < 0) return -1;
    const auto capsule = ncm::owned::steal(ncm::c_interface_capsule());
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_C_API", capsule.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_Vextrum_netcdf()
{
    // Failing version-2 calls must neither print nor end the process.
    ncopts = 0;
    if (int error = ncm::install_fork_handlers()) {
        PyErr_Format(PyExc_ImportError, "can't initialize module Vextrum_netcdf: pthread_atfork: %s",
                     std::strerror(error));
        return nullptr;
    }
    ncm::owned module;
    if (ncm::file_type_ready() == 0 && ncm::variable_type_ready() == 0)
        module = ncm::owned::steal(PyModule_Create(&module_definition));
#ifdef Py_GIL_DISABLED
    // Safe without the interpreter lock (docs/free-threading.md): every
    // library call is serialised by the module's own lock, and the state the
    // interpreter lock guards elsewhere is guarded by critical sections,
    // atomics and locks of its own.
    if (module && PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) module.reset();
#endif
    if (module && initialise(module.get()) == 0) return module.release();
    module.reset();
    // A library must not end its host: the import fails instead, caused by
    // what failed.
    ncm::saved_error cause;
    PyErr_SetString(PyExc_ImportError, "can't initialize module Vextrum_netcdf");
    if (cause) {
        ncm::saved_error import_error;
        PyException_SetCause(import_error.value(), cause.take().release());  // steals the cause
        import_error.restore();
    }
    return nullptr;
}
