// The NetCDFFile object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NCM_MODULE_BUILD
#include "Vextrum_netcdf.h"

#include "core/library_call.h"
#include "core/ownership.h"
#include "file/formats.h"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace ncm {
class direct_source;
class header_attributes;
struct source_image;
struct walked_header;
}  // namespace ncm

struct ncm_file_object {
    PyObject_HEAD
    PyObject *dimensions;  // dict: name -> length, None for the unlimited one
    PyObject *variables;   // dict: name -> NetCDFVariable
    PyObject *attributes;  // dict: global attribute name -> value
    PyObject *name;        // str: the file name as given
    PyObject *mode;        // str: the mode string as given
    // The library side of the file. `open` and `id` change only inside the
    // library lock (at open, and in the bracket that calls nc_close), and
    // every library call reads them inside its own bracket: the library gives
    // a closed file's id to the next file opened, so an id read earlier could
    // name another file by the time the call runs. `open` is atomic so that
    // the interpreter side may also read it for early answers.
    std::atomic<bool> open;  // from a successful open until close
    int id;                  // the library's id of the open file (-1: not opened in the library yet)
    // 1 when the file answers from its header walk (a read-only classic-family
    // file opened by path, or from another source): its dimensions, variables
    // and attributes came from the walk, and the library opens it (the path,
    // or the header's image) only at the first call that needs it
    // (ncm::file_call), until which `id` is -1. Set before the object is seen
    // by anyone else; a file opened by path goes back to 0 when the library
    // opens it, inside the library lock, as other threads may be asking for
    // lengths meanwhile.
    std::atomic<char> walked;
    // 1 while the library has the file in define mode. It changes only inside
    // the library lock; it is atomic so that a switch can be skipped without
    // taking the lock when the file already is in the mode asked for.
    std::atomic<char> define_mode;
    char writable;  // 1 when opened or created for writing
    // Id of the unlimited dimension, -1 if none; set once, when the header is
    // read or the dimension defined, and read by any thread's operations.
    std::atomic<int> recdim;
    int format;  // the library's format number (NC_FORMAT_...)
    // The module's own view of a read-only classic-family file (null for
    // other files and once closed), and the record count its size holds
    // when the header claims more (SIZE_MAX otherwise).
    std::shared_ptr<ncm::direct_source> direct;
    size_t record_limit;
    // For a file opened from a source other than a path, what the library
    // opened in memory; freed only after nc_close.
    std::unique_ptr<ncm::source_image> image;
    // The process the library's id belongs to (ncm::fork_generation at the
    // open), and what a child of a fork needs to open a read-only file again
    // before its first library call on it: the path (null for files opened
    // for writing, which a child refuses), the flags of the open, and the
    // file's device and inode then.
    unsigned generation;
    std::unique_ptr<char[]> path;
    int open_flags;
    dev_t device;
    ino_t inode;
    // A file created in memory (NetCDFFile(name, "w", memory=size)) is closed
    // with nc_close_memio; its bytes are kept here until close() hands them
    // over (or the object goes).
    bool in_memory;
    ncm::malloc_ptr<unsigned char> memory;
    size_t memory_size;
    // The object is allocated by the interpreter: `open`, `define_mode`,
    // `recdim`, `direct`, `image`, `path` and `memory` are constructed in
    // place when it is made and the last four destroyed by its deallocator.
};

namespace ncm {
extern PyTypeObject file_type;

// The names a file answers from its own state, in this order, ahead of its
// global attributes; they cannot be assigned.
constexpr std::array<const char *, 3> file_reserved_names = {"dimensions", "variables", "__dict__"};
enum file_reserved : int { file_dimensions, file_variables, file_dict };
}  // namespace ncm

// An operation on a variable holds its file (ncm::variable_file(var)):
// another thread may close the file, and detach the variable, whenever this
// one releases the interpreter (or at any time, without the interpreter
// lock); the held object stays valid, and each library call finds it closed
// inside its bracket.

namespace ncm {
// Type setup, once at module initialisation; 0 or -1.
int file_type_ready();

// Reads the header of a just-opened file into its three dictionaries, always
// in the order dimensions, variables, global attributes (library_scan.cpp),
// taking attribute values from `walked` where they can be (attributes.h).
// 1, or 0 with an exception.
int scan_file(ncm_file_object *file, const ncm::header_attributes *walked);
// The same from the header walk alone, for a file that answers from it (no
// library call): the dictionaries as scan_file fills them for the same
// header. 1, or 0 with an exception.
int scan_walked(ncm_file_object *file, const ncm::walked_header &header, const ncm::header_attributes &attributes);

// Opening, checks and closing. A file that the open creates has the format
// asked for (nullptr: classic); one that it opens must be of that format, or
// the open fails with ValueError.
// memory: create the file in memory (mode "w" only), with that initial size
// in bytes; null: by name.
ncm_file_object *file_open_as(const char *filename, const char *mode, const ncm::file_format *format,
                              const size_t *memory = nullptr);
// Opens a source other than a path (source_open.h), read-only: any mode but
// "r" raises ValueError before the source is touched. options: the reader's
// keyword arguments, or null.
ncm_file_object *file_open_source(PyObject *source, const char *mode, const ncm::file_format *format,
                                  PyObject *options);
}  // namespace ncm
ncm_file_object *ncm_file_open(const char *filename, const char *mode);  // any format; creates classic
namespace ncm {
// Early answers with the interpreter held, so that a closed or read-only file
// is refused before any value is converted; the bracket of each library call
// checks the open state again. 0, or -1 with OSError.
int require_open(ncm_file_object *file);
int require_writable(ncm_file_object *file);
}  // namespace ncm
int ncm_file_close(ncm_file_object *file);  // 0, or -1 with an exception
namespace ncm {
// What close() returns: for a file created in memory a memoryview of its
// bytes (taken from the file once), else None.
PyObject *file_closed_bytes(ncm_file_object *file);
}  // namespace ncm
PyObject *ncm_file_get_attribute(ncm_file_object *file, const char *name);

namespace ncm {
// The direct source for a read of an open file, or null when reads go through
// the library. The copy keeps the source's descriptor open while the read
// uses it, also if the file is closed meanwhile; it is taken with the
// interpreter held.
std::shared_ptr<ncm::direct_source> file_direct(ncm_file_object *file);

// The same source whether or not reads go through it: where a read-only
// classic-family file's variables lie, for checks against the file's size.
std::shared_ptr<direct_source> file_layout(ncm_file_object *file);

// The length of the record dimension to show for the count the library gives:
// for a read-only file no more records than the file's size holds, so nothing
// is ever allocated for records that are not there.
size_t file_record_length(ncm_file_object *file, size_t library_length);
// The record count the file's size holds (SIZE_MAX: no limit), read under the
// file's critical section as a close and a refresh change it.
size_t file_record_limit(ncm_file_object *file);
}  // namespace ncm

// Switches the library to define mode (1) or data mode (0) when the file's
// record says it is in the other one, in a bracket of its own. 0, or -1 with
// the library's refusal raised (as for a version-3 status) when it keeps the
// file in the mode it was in; a closed file is left alone (0).
int ncm_set_define_mode(ncm_file_object *file, int define_mode);

namespace ncm {

// The mode a file-bound library call needs.
enum class file_mode { as_is, define, data };

// The mode a rename asks for: define mode, except in a file opened
// read-only, which is left as it is for the library to refuse the rename.
inline file_mode renaming_mode(const ncm_file_object *file)
{
    return file->writable ? file_mode::define : file_mode::as_is;
}

// The same switch for code already inside the library lock: the library's
// status, the record unchanged when it refused.
int switch_define_mode_locked(ncm_file_object *file, file_mode mode);

// In the child of a fork, makes a file opened in the parent this process's
// own, inside the library lock, before its first library call here: a
// read-only file is opened again by its path (its inherited id is left
// alone: the library's buffer and file offset are shared with the parent);
// one opened for writing is refused, since a second writer would disturb
// the parent's file. The library's status, or status_inherited.
int adopt_inherited_locked(ncm_file_object *file);

// Opens in the library, inside the library lock, a file that has answered
// from its header walk so far (ncm_file_object::walked): by its path, the
// same file (device and inode), whose header passes the walk again and is,
// to the library, the walked one (else status_inherited: the file was
// replaced or rewritten since it was opened); from another source, the
// header's image in memory. NC_NOERR when the file has its id already; else
// the library's status.
int open_walked_locked(ncm_file_object *file);

// For a file that answers from its header walk: the lengths of the given
// dimensions as the library gives them (the record dimension's: the count
// the header states), or a dimension's name. False for other files, closed
// ones and ids out of range: the library answers then. Taken under the
// file's critical section, with the interpreter held.
bool walked_lengths(ncm_file_object *file, int nd, const int32_t *dimids, size_t *lengths);
bool walked_dimension_name(ncm_file_object *file, int dimid, char (&name)[NC_MAX_NAME + 1]);

// Runs fn(ncid) inside one bracket, but only while the file is open: the open
// state and the id are read under the library lock, after the mode switch the
// call asks for (and after the library has opened a file that answered from
// its walk so far). fn returns a version-3 status; a closed (or absent) file
// gives status_file_closed without calling it.
template <class Fn>
int file_call(ncm_file_object *file, file_mode mode, Fn &&fn)
{
    library_call bracket;
    if (!file || !file->open.load(std::memory_order_relaxed)) return status_file_closed;
    if (file->generation != fork_generation())
        if (const int adopted = adopt_inherited_locked(file)) return adopted;
    if (file->id < 0)
        if (const int opened = open_walked_locked(file)) return opened;
    const int switched = switch_define_mode_locked(file, mode);
    if (switched != NC_NOERR) return switched;
    return std::forward<Fn>(fn)(file->id);
}

// The same for a version-2 call, with ncerr read before the lock goes.
template <class Fn>
v2_result file_call_v2(ncm_file_object *file, file_mode mode, Fn &&fn)
{
    library_call bracket;
    if (!file || !file->open.load(std::memory_order_relaxed)) return v2_result{-1, status_file_closed};
    if (file->generation != fork_generation())
        if (const int adopted = adopt_inherited_locked(file)) return v2_result{-1, adopted};
    if (file->id < 0)
        if (const int opened = open_walked_locked(file)) return v2_result{-1, opened};
    // Callers switch modes first (ncm_set_define_mode), which reports a
    // refusal in the library's words; one met here gives its code.
    const int switched = switch_define_mode_locked(file, mode);
    if (switched != NC_NOERR) return v2_result{-1, switched};
    errno = 0;
    const long value = static_cast<long>(std::forward<Fn>(fn)(file->id));
    return v2_result{value, value == -1 ? v2_error_code() : 0};
}

}  // namespace ncm

// File operations.
int ncm_file_sync(ncm_file_object *file);
int ncm_file_create_dimension(ncm_file_object *file, const char *name, long size);
struct ncm_variable_object *ncm_file_create_variable(ncm_file_object *file, const char *name, char typecode,
                                                     const char **dimension_names, int ndims);
namespace ncm {
struct variable_options;
// The definition behind createVariable: a variable of netCDF type `type`
// with the given options (null: none), in the file and in `variables`.
struct ::ncm_variable_object *create_variable(ncm_file_object *file, const char *name, nc_type type,
                                              const char **dimension_names, int ndims, const variable_options *options);
}  // namespace ncm
int ncm_file_set_attribute(ncm_file_object *file, const char *name, PyObject *value);
int ncm_file_set_attribute_string(ncm_file_object *file, const char *name, const char *text);
int ncm_file_add_history(ncm_file_object *file, const char *line);

namespace ncm {
// A history line that could not be appended does not stop the open or the
// close it came with, but it is not dropped silently either: the pending
// exception becomes a RuntimeWarning. -1 only if the warning itself was turned
// into an error.
int warn_history_failure();

// The file method table (file_operations.cpp), used by the type.
extern PyMethodDef file_methods[];

// Closes every file still open when the process exits.
void close_files_at_exit();
}  // namespace ncm
