// The NetCDFFile object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NCM_MODULE_BUILD
#include "Vextrum_netcdf.h"

#include <cstddef>
#include <memory>

namespace ncm {
class direct_source;
}

struct ncm_file_object {
    PyObject_HEAD
    PyObject *dimensions;  // dict: name -> length, None for the unlimited one
    PyObject *variables;   // dict: name -> NetCDFVariable
    PyObject *attributes;  // dict: global attribute name -> value
    PyObject *name;        // str: the file name as given
    PyObject *mode;        // str: the mode string as given
    int id;                // the library's id of the open file
    char open;             // 1 from a successful open until close
    char define_mode;      // 1 while the library has the file in define mode
    char writable;         // 1 when opened or created for writing
    int recdim;            // id of the unlimited dimension, -1 if none
    // The module's own view of a read-only classic-family file (null for
    // other files and once closed), and the record count its size holds
    // when the header claims more (SIZE_MAX otherwise).
    std::shared_ptr<ncm::direct_source> *direct;
    size_t record_limit;
};

extern PyTypeObject ncm_file_type;

// Holds a variable's file for one operation. Another thread may close the
// file, and detach the variable, whenever this one releases the interpreter;
// the held object stays valid, and the operation checks that it is still
// open right before each library call.
class ncm_file_hold {
public:
    explicit ncm_file_hold(ncm_file_object *file) : file_(file) { Py_XINCREF(reinterpret_cast<PyObject *>(file)); }
    ~ncm_file_hold() { Py_XDECREF(reinterpret_cast<PyObject *>(file_)); }
    ncm_file_hold(const ncm_file_hold &) = delete;
    ncm_file_hold &operator=(const ncm_file_hold &) = delete;
    ncm_file_object *get() const { return file_; }

private:
    ncm_file_object *file_;
};

// Type setup, once at module initialisation; 0 or -1.
int ncm_file_type_ready();

// Opening, checks and closing.
ncm_file_object *ncm_file_open(const char *filename, const char *mode);
int ncm_check_open(ncm_file_object *file);      // 1, or 0 with OSError
int ncm_check_writable(ncm_file_object *file);  // 1, or 0 with OSError
int ncm_file_close(ncm_file_object *file);      // 0, or -1 with an exception
PyObject *ncm_file_get_attribute(ncm_file_object *file, const char *name);

// The direct source for a read of an open file, or null when reads go through
// the library. The copy keeps the source's descriptor open while the read
// uses it, also if the file is closed meanwhile; it is taken with the
// interpreter held.
std::shared_ptr<ncm::direct_source> ncm_file_direct(ncm_file_object *file);

// The length of the record dimension to show for the count the library gives:
// for a read-only file no more records than the file's size holds, so nothing
// is ever allocated for records that are not there.
size_t ncm_file_record_length(ncm_file_object *file, size_t library_length);

// Switches the library to define mode (1) or data mode (0) when the file's
// record says it is in the other one. The library's answer is not examined.
void ncm_set_define_mode(ncm_file_object *file, int define_mode);

// File operations.
int ncm_file_sync(ncm_file_object *file);
int ncm_file_create_dimension(ncm_file_object *file, const char *name, long size);
struct ncm_variable_object *ncm_file_create_variable(ncm_file_object *file, const char *name, char typecode,
                                                     const char **dimension_names, int ndims);
int ncm_file_set_attribute(ncm_file_object *file, const char *name, PyObject *value);
int ncm_file_set_attribute_string(ncm_file_object *file, const char *name, const char *text);
int ncm_file_add_history(ncm_file_object *file, const char *line);

// A history line that could not be appended does not stop the open or the
// close it came with, but it is not dropped silently either: the pending
// exception becomes a RuntimeWarning. -1 only if the warning itself was turned
// into an error.
int ncm_warn_history_failure();

// The file method table (file_operations.cpp), used by the type.
extern PyMethodDef ncm_file_methods[];

// Closes every file still open when the process exits.
void ncm_close_files_at_exit();
