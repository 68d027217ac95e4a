// The NetCDFFile type: opening, the header scan, the open and write checks,
// attribute lookup, closing, the text form and the object's life cycle.
#include "file/file.h"

#include "core/boundary.h"
#include "core/critical_section.h"
#include "core/environment.h"
#include "core/library_call.h"
#include "core/object_names.h"
#include "core/report.h"
#include "core/text.h"
#include "file/attributes.h"
#include "file/buffer_policy.h"
#include "file/source_open.h"
#include "format/direct_read.h"
#include "format/direct_source.h"
#include "format/header_attributes.h"
#include "format/header_check.h"
#include "format/header_walk.h"
#include "numpy/array.h"
#include "variable/variable.h"

#include <netcdf_mem.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Files that are open now, so that none is left unclosed when the process
// ends. The last pass runs after the interpreter is gone: it reads only the
// objects' library state (open, id, generation), under the library lock.
struct open_file {
    ncm_file_object *file;
};
std::vector<open_file> &open_files()
{
    static auto *files = new std::vector<open_file>;
    return *files;
}
// Guards the list: files open and close in any thread, and without the
// interpreter lock in a free-threaded build. Nothing else is done under it.
std::mutex &open_files_lock()
{
    static auto *lock = new std::mutex;
    return *lock;
}

// A fork waits until no thread is changing the list, so that the child never
// starts with the lock held by a thread it does not have. Installed after the
// library's handlers: a fork then takes this lock first and the library's
// second, the order of the last pass at exit.
void lock_open_files_for_fork() { open_files_lock().lock(); }
void unlock_open_files_after_fork() { open_files_lock().unlock(); }

int install_open_files_fork_handlers()
{
    static const int installed =
        pthread_atfork(lock_open_files_for_fork, unlock_open_files_after_fork, unlock_open_files_after_fork);
    return installed;
}

void register_open(ncm_file_object *file)
{
    const std::lock_guard<std::mutex> guard(open_files_lock());
    open_files().push_back({file});
}

void unregister_open(ncm_file_object *file)
{
    const std::lock_guard<std::mutex> guard(open_files_lock());
    auto &files = open_files();
    files.erase(std::remove_if(files.begin(), files.end(), [&](const open_file &f) { return f.file == file; }),
                files.end());
}

// Looks at the file's size again: the record limit is the count it holds when
// that is below the library's count.
void refresh_record_limit(ncm_file_object *file, size_t library_length)
{
    const std::uint64_t held = file->direct->records_held();
    file->record_limit = held < library_length ? static_cast<size_t>(held) : SIZE_MAX;
}

// The bytes of a classic-family file created in memory: the library hands
// back at least the initial size asked for, with what it never wrote (not
// even zeroed) after the file's end, which is cut off here.
size_t memory_file_size(const unsigned char *data, size_t size)
{
    bool starved = false;
    const ncm::header_probe walked = ncm::probe_header_bytes(data, size, size, nullptr, &starved);
    if (walked.status != NC_NOERR || !walked.header) return size;
    const std::uint64_t end = ncm::direct_source::extent(*walked.header);
    return end < size ? static_cast<size_t>(end) : size;
}

// What a mode string asks for.
struct mode_request {
    char kind;  // 'r', 'w' or 'a'
    bool write;
    bool share;
    const size_t *memory = nullptr;  // 'w' in memory: the initial size
};

bool parse_mode(const char *mode, mode_request *request)
{
    size_t length = std::strlen(mode);
    if (length < 1 || length > 3) return false;
    if (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') return false;
    *request = {mode[0], false, false, nullptr};
    for (size_t i = 1; i < length; ++i) {
        if (mode[i] == '+')
            request->write = true;
        else if (mode[i] == 's')
            request->share = true;
        else
            return false;
    }
    return true;
}

// What the library made of an open or create.
struct open_result {
    int status = NC_NOERR;
    int id = -1;
    int format = NC_FORMAT_CLASSIC;
    bool created = false;
    ncm::header_probe probe;      // what a read-only open walked, for the direct source
    bool create_refused = false;  // 'a' on a missing file, in a format not created here
    // A read-only open: its flags, and the file it opened (for a child of a
    // fork, which opens it again).
    int read_only_flags = -1;
    struct stat opened{};
};

// Creates a file, with the larger buffer of buffer_policy.h for the
// classic-family formats unless it is shared.
int create_file(const char *filename, int cmode, int *id)
{
    if ((cmode & (NC_SHARE | NC_NETCDF4)) != 0) return nc_create(filename, cmode, id);
    size_t buffer = ncm::created_file_buffer;
    return nc__create(filename, cmode, 0, &buffer, id);
}

// Opens or creates in one bracket, so nothing comes between the open of 'a'
// and the create that may follow it; the file's format is asked in the same
// bracket. The walk before an open keeps the header's attributes in
// `attributes`; a read-only open takes the walk from `walked` when it has
// been made already (with the attributes).
open_result open_in_library(const char *filename, const mode_request &request, const ncm::file_format &format,
                            ncm::header_attributes *attributes, ncm::header_probe *walked)
{
    const int share = request.share ? NC_SHARE : 0;
    const int create = format.create_flags | share;
    return ncm::locked([&] {
        open_result r;
        switch (request.kind) {
        case 'w':
            r.created = true;
            r.status = request.memory ? nc_create_mem(filename, format.create_flags, *request.memory, &r.id)
                                      : create_file(filename, NC_CLOBBER | create, &r.id);
            break;
        case 'a':
            r.status = ncm::probe_header(filename, false, attributes).status;
            if (r.status == NC_NOERR) r.status = nc_open(filename, NC_WRITE | share, &r.id);
            if (r.status == ENOENT && !format.creatable) r.create_refused = true;
            if (r.status == ENOENT && format.creatable) {
                r.created = true;
                r.status = create_file(filename, NC_NOCLOBBER | create, &r.id);
            }
            break;
        default:
            // A read-only open may have walked the header already.
            r.probe = walked ? std::move(*walked) : ncm::probe_header(filename, !request.write, attributes);
            r.status = r.probe.status;
            if (r.status == NC_NOERR)
                r.status = nc_open(filename, (request.write ? NC_WRITE : NC_NOWRITE) | share, &r.id);
            if (r.status == NC_NOERR && !request.write && ::stat(filename, &r.opened) == 0)
                r.read_only_flags = NC_NOWRITE | share;
            break;
        }
        if (r.status == NC_NOERR && nc_inq_format(r.id, &r.format) != NC_NOERR) r.format = NC_FORMAT_CLASSIC;
        return r;
    });
}

int refuse_creation(const ncm::file_format &format)
{
    PyErr_Format(PyExc_ValueError, "files of format '%s' are opened, never created", format.name);
    return -1;
}

// An opened file whose format is not the one asked for is closed again.
int refuse_other_format(const open_result &opened, const ncm::file_format &asked)
{
    const int ncid = opened.id;
    ncm::locked([&] { return nc_close(ncid); });
    PyErr_Format(PyExc_ValueError, "the file's format is '%s', not '%s'", ncm::format_name(opened.format), asked.name);
    return -1;
}

// The direct source of a file just opened read-only, when the walk's layout
// holds up against the library's; also where the record count that the
// file's size holds is first taken.
void attach_direct_source(ncm_file_object *file, ncm::header_probe &&probe, const char *filename)
{
    if (!probe.header) return;
    auto source = ncm::direct_source::make(std::move(probe), filename, file->id, ncm::direct_reads_allowed(),
                                           ncm::direct_read_threads());
    if (!source) return;
    file->direct = std::move(source);
    refresh_record_limit(file, file->direct->stated_records());
}

// Whether an open with this mode may answer from the header walk: a plain
// read-only open (not shared: the library then looks at the file's record
// count again on its own), with direct reads allowed.
bool walk_may_answer(const mode_request &request)
{
    return request.kind == 'r' && !request.write && !request.share && ncm::direct_reads_allowed() &&
           ncm::environment_lazy_open();
}

// The open of a read-only classic-family file from its walk alone: the
// object's state as a library open would set it, with no library id yet.
// 1 when the file is open (or 0 with an exception); -1 when the walk cannot
// stand for the library after all (a layout the direct source leaves to the
// library), with `probe` left as it was or emptied: the library opens the
// file then.
int open_walked(ncm_file_object *file, const char *filename, const char *mode, const ncm::file_format *format,
                ncm::header_probe &probe, const ncm::header_attributes &attributes)
{
    const dev_t device = probe.device;
    const ino_t inode = probe.inode;
    const int version = probe.header->version;
    auto source = ncm::direct_source::make_walked(std::move(probe), true, ncm::direct_read_threads());
    if (!source) return -1;
    if (format && version != format->number) {
        PyErr_Format(PyExc_ValueError, "the file's format is '%s', not '%s'", ncm::format_name(version), format->name);
        return 0;
    }
    // Nothing else can see the object yet, so its state is set here.
    const size_t length = std::strlen(filename) + 1;
    file->path.reset(new (std::nothrow) char[length]);
    if (!file->path) {
        PyErr_NoMemory();
        return 0;
    }
    std::memcpy(file->path.get(), filename, length);
    file->open_flags = NC_NOWRITE;
    file->device = device;
    file->inode = inode;
    file->id = -1;
    file->walked.store(1);
    file->format = version;  // the version byte is the library's format number
    file->define_mode.store(0);
    file->writable = 0;
    file->direct = std::move(source);
    ncm::count_walked_open();
    const std::uint64_t held = file->direct->records_held_when_walked();
    file->record_limit = held < file->direct->stated_records() ? static_cast<size_t>(held) : SIZE_MAX;
    file->open.store(true);
    register_open(file);
    file->name = PyUnicode_DecodeFSDefault(filename);
    file->mode = PyUnicode_FromString(mode);
    if (!file->name || !file->mode || !ncm::scan_walked(file, *file->direct->header(), attributes)) {
        ncm::saved_error failure;
        if (ncm_file_close(file) < 0) PyErr_Clear();
        failure.restore();
        return 0;
    }
    return 1;
}

// A failed open, with the file name on a system error. A directory opened for
// reading is not a netCDF file to the library; it is reported as the system
// reports a directory where a file is wanted.
void report_open_failure(int status, const char *filename)
{
    struct stat info;
    if (status == NC_ENOTNC && ::stat(filename, &info) == 0 && S_ISDIR(info.st_mode)) status = EISDIR;
    const auto name = ncm::owned::steal(PyUnicode_DecodeFSDefault(filename));
    if (!name) return;
    ncm::report_status_for_file(status, name.get());
}

PyObject *file_repr(PyObject *self)
{
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    char address[2 * sizeof(void *) + 1];
    std::snprintf(address, sizeof address, "%lx", reinterpret_cast<unsigned long>(self));
    PyObject *empty = PyUnicode_FromString("");
    if (!empty) return nullptr;
    PyObject *text =
        PyUnicode_FromFormat("<%s netCDF file '%.256U', mode '%.10U' at %s>", file->open.load() ? "open" : "closed",
                             file->name ? file->name : empty, file->mode ? file->mode : empty, address);
    Py_DECREF(empty);
    return text;
}

PyObject *file_getattro(PyObject *self, PyObject *name)
{
    const char *text = ncm::attribute_name(name);
    if (!text) return nullptr;
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    if (ncm::require_open(file) < 0) return nullptr;
    switch (ncm::reserved_index(ncm::file_reserved_names, text)) {
    case ncm::file_dimensions: return Py_NewRef(file->dimensions);
    case ncm::file_variables: return Py_NewRef(file->variables);
    case ncm::file_dict: return Py_NewRef(file->attributes);
    default: break;
    }
    PyObject *value = nullptr;
    const int found = ncm::dict_get_ref(file->attributes, name, &value);
    if (found > 0) return value;
    if (found < 0) return nullptr;
    return PyObject_GenericGetAttr(self, name);
}

// The file's format, found after its attributes as its methods are.
PyObject *file_format_getter(PyObject *self, void *)
{
    return PyUnicode_FromString(ncm::format_name(reinterpret_cast<ncm_file_object *>(self)->format));
}

PyGetSetDef file_getset[] = {
    {"file_format", file_format_getter, nullptr, "the file's format, by netCDF4-python's names", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int file_setattro(PyObject *self, PyObject *name, PyObject *value)
{
    const char *text = ncm::attribute_name(name);
    if (!text) return -1;
    return ncm_file_set_attribute(reinterpret_cast<ncm_file_object *>(self), text, value);
}

// The source of a file opened from memory, a file object or a store is held
// until the file is closed, and it may hold the caller's objects (a reader
// wrapping a file object, a buffer's exporter) that refer back to the file:
// the collector sees those references through the file. The collector stops
// every other thread (or holds the interpreter lock) while it traverses, and
// a close takes the image away before it drops its references.
int file_traverse(PyObject *self, visitproc visit, void *arg)
{
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    Py_VISIT(file->dimensions);
    Py_VISIT(file->variables);
    Py_VISIT(file->attributes);
    if (file->image)
        if (const int visited = file->image->traverse(visit, arg)) return visited;
    return 0;
}

// The collector finalizes (closes) a file of a cycle before it clears it;
// should an open file be cleared all the same, it is closed first, since the
// library reads a source's image until nc_close.
int file_clear(PyObject *self)
{
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    if (file->open.load()) {
        ncm::saved_error pending;
        if (ncm_file_close(file) < 0) PyErr_Clear();
        pending.restore();
    }
    Py_CLEAR(file->dimensions);
    Py_CLEAR(file->variables);
    Py_CLEAR(file->attributes);
    // Moved out first, so that the collector never finds a source half gone.
    std::unique_ptr<ncm::source_image> image = std::move(file->image);
    image.reset();
    return 0;
}

// A file that is dropped or collected while open is closed first, so that
// nothing written to it is lost. A failure has gone to stderr already and has
// no caller to reach.
void file_finalize(PyObject *self)
{
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    if (!file->open.load()) return;
    ncm::saved_error pending;
    if (ncm_file_close(file) < 0) PyErr_Clear();
    pending.restore();
}

void file_dealloc(PyObject *self)
{
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    auto *file = reinterpret_cast<ncm_file_object *>(self);
    file_clear(self);
    std::destroy_at(&file->direct);
    std::destroy_at(&file->image);
    std::destroy_at(&file->path);
    std::destroy_at(&file->memory);
    Py_CLEAR(file->name);
    Py_CLEAR(file->mode);
    Py_TYPE(self)->tp_free(self);
}

// Python's exit handler: closes what is still open while the interpreter can
// still detach the variables properly.
PyObject *close_open_files(PyObject *, PyObject *)
{
    std::vector<ncm::ref<ncm_file_object>> files;
    {
        // Each is held before the lock is let go: a file still listed has not
        // been finalized, since its finalizer's close unlists it first.
        const std::lock_guard<std::mutex> guard(open_files_lock());
        for (const open_file &entry : open_files()) files.push_back(ncm::hold(entry.file));
    }
    for (const auto &file : files)
        if (file->open.load() && ncm_file_close(file.get()) < 0) PyErr_Clear();
    Py_RETURN_NONE;
}

PyMethodDef close_open_files_def = {"_close_open_files", ncm::guarded<close_open_files>, METH_NOARGS, nullptr};

}  // namespace

PyTypeObject ncm::file_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

int ncm::file_type_ready()
{
    ncm::file_type.tp_name = "NetCDFFile";
    ncm::file_type.tp_basicsize = sizeof(ncm_file_object);
    ncm::file_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    ncm::file_type.tp_dealloc = file_dealloc;
    ncm::file_type.tp_finalize = ncm::guarded<file_finalize>;
    ncm::file_type.tp_traverse = file_traverse;
    ncm::file_type.tp_clear = file_clear;
    ncm::file_type.tp_repr = ncm::guarded<file_repr>;
    ncm::file_type.tp_getattro = ncm::guarded<file_getattro>;
    ncm::file_type.tp_setattro = ncm::guarded<file_setattro>;
    ncm::file_type.tp_methods = ncm::file_methods;
    ncm::file_type.tp_getset = file_getset;
    if (PyType_Ready(&ncm::file_type) < 0) return -1;
    if (int error = install_open_files_fork_handlers()) {
        PyErr_Format(PyExc_ImportError, "can't initialize module Vextrum_netcdf: pthread_atfork: %s",
                     std::strerror(error));
        return -1;
    }

    // Files still open at exit are closed: by Python's exit handlers while the
    // interpreter runs, and by a last pass after it has gone.
    PyObject *handler = PyCFunction_New(&close_open_files_def, nullptr);
    if (!handler) return -1;
    PyObject *result = nullptr;
    if (PyObject *atexit = PyImport_ImportModule("atexit")) {
        result = PyObject_CallMethod(atexit, "register", "O", handler);
        Py_DECREF(atexit);
    }
    Py_DECREF(handler);
    if (!result) return -1;
    Py_DECREF(result);
    return Py_AtExit(ncm::close_files_at_exit) == 0 ? 0 : -1;
}

void ncm::close_files_at_exit()
{
    // The interpreter is gone, so only the library half of the bracket is
    // taken. A registered file object is still allocated (its finalizer
    // unregisters it), so its open state can be read under the lock: an id
    // that a close has already given back is never closed a second time.
    const std::lock_guard<std::mutex> guard(open_files_lock());
    for (const open_file &entry : open_files()) {
        ncm::library_lock_acquire();
        if (entry.file->open.load()) {
            // A file inherited across a fork and not opened again here is the
            // parent's: closing its id could write the parent's data.
            const bool own = entry.file->generation == ncm::fork_generation() || entry.file->image;
            if (own && entry.file->id >= 0) nc_close(entry.file->id);
            entry.file->open.store(false);
        }
        ncm::library_lock_release();
    }
    open_files().clear();
}

int ncm::adopt_inherited_locked(ncm_file_object *file)
{
    if (file->generation == fork_generation()) return NC_NOERR;
    if (file->id < 0) {
        // Never opened in the library: the child opens it by path as the
        // parent would (open_walked_locked), with the same checks.
        file->generation = fork_generation();
        return NC_NOERR;
    }
    if (file->image) {
        // Opened in memory: the child has a copy of its own.
        file->generation = fork_generation();
        return NC_NOERR;
    }
    if (!file->path) return status_inherited;
    struct stat now;
    if (::stat(file->path.get(), &now) != 0) return errno;
    if (now.st_dev != file->device || now.st_ino != file->inode) return status_inherited;
    // The same checks as at the open: the header may have been rewritten.
    int status = ncm::probe_header(file->path.get(), false).status;
    int id = -1;
    if (status == NC_NOERR) status = nc_open(file->path.get(), file->open_flags, &id);
    if (status != NC_NOERR) return status;
    file->id = id;
    file->generation = fork_generation();
    return NC_NOERR;
}

int ncm::open_walked_locked(ncm_file_object *file)
{
    if (file->id >= 0) return NC_NOERR;
    if (!file->direct) return status_inherited;
    if (file->image) {
        // A source other than a path: the library opens the header's image,
        // which the file holds until it is closed and never changes.
        int id = -1;
        void *memory = const_cast<unsigned char *>(file->image->image);
        const int status =
            nc_open_mem("<memory>", NC_NOWRITE, static_cast<size_t>(file->image->image_size), memory, &id);
        if (status != NC_NOERR) return status;
        if (!file->direct->library_agrees_locked(id, false)) {
            nc_close(id);
            return NC_ENOTNC;
        }
        file->id = id;
        ncm::count_late_library_open();
        return NC_NOERR;
    }
    if (!file->path) return status_inherited;
    // The library opens the very file the walk read: through the name /proc
    // gives the walk's descriptor where there is one (the path may name
    // another file by now), else by its path while that names the same file.
    const char *name = file->path.get();
    char by_descriptor[48];
    struct stat now;
    if (const auto *walked = dynamic_cast<const ncm::descriptor_source *>(&file->direct->bytes())) {
        std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", walked->fd());
        if (::stat(by_descriptor, &now) == 0 && now.st_dev == file->device && now.st_ino == file->inode)
            name = by_descriptor;
    }
    if (name == file->path.get()) {
        if (::stat(name, &now) != 0) return errno;
        if (now.st_dev != file->device || now.st_ino != file->inode) return status_inherited;
    }
    // The same checks as at the open: the header may have been rewritten.
    int status = ncm::probe_header(name, false).status;
    int id = -1;
    if (status == NC_NOERR) status = nc_open(name, file->open_flags, &id);
    if (status != NC_NOERR) return status;
    // What the file has shown so far must be what the library now holds,
    // but for records written since.
    if (!file->direct->library_agrees_locked(id, true)) {
        nc_close(id);
        return status_inherited;
    }
    file->id = id;
    // From here the library answers, as for a file it opened at once: the
    // record count it holds may be past the walk's, and sync() refreshes it.
    file->walked.store(0);
    file->generation = fork_generation();
    ncm::count_late_library_open();
    return NC_NOERR;
}

bool ncm::walked_lengths(ncm_file_object *file, int nd, const int32_t *dimids, size_t *lengths)
{
    if (!file || !file->walked.load()) return false;
    const ncm::critical_section guard(reinterpret_cast<PyObject *>(file));
    if (!file->open.load() || !file->direct || !file->direct->header()) return false;
    const ncm::walked_header &h = *file->direct->header();
    for (int i = 0; i < nd; ++i)
        if (dimids[i] < 0 || static_cast<size_t>(dimids[i]) >= h.dims.size()) return false;
    for (int i = 0; i < nd; ++i) {
        const std::uint64_t length = h.dims[static_cast<size_t>(dimids[i])].length;
        lengths[i] = static_cast<size_t>(length == 0 ? h.numrecs : length);
    }
    return true;
}

bool ncm::walked_dimension_name(ncm_file_object *file, int dimid, char (&name)[NC_MAX_NAME + 1])
{
    if (!file || !file->walked.load()) return false;
    const ncm::critical_section guard(reinterpret_cast<PyObject *>(file));
    if (!file->open.load() || !file->direct || !file->direct->header()) return false;
    const ncm::walked_header &h = *file->direct->header();
    if (dimid < 0 || static_cast<size_t>(dimid) >= h.dims.size()) return false;
    const std::string &text = h.dims[static_cast<size_t>(dimid)].name;  // at most NC_MAX_NAME bytes
    std::memcpy(name, text.data(), text.size());
    name[text.size()] = '\0';
    return true;
}

int ncm::require_open(ncm_file_object *file)
{
    if (file && file->open.load()) return 0;
    ncm_report_status(status_file_closed);
    return -1;
}

int ncm::require_writable(ncm_file_object *file)
{
    if (require_open(file) < 0) return -1;
    if (file->writable) return 0;
    ncm::raise_refusal(NC_EPERM, "netcdf: write access to read-only file");
    return -1;
}

int ncm::switch_define_mode_locked(ncm_file_object *file, file_mode mode)
{
    if (mode == file_mode::as_is) return NC_NOERR;
    const char wanted = mode == file_mode::define ? 1 : 0;
    const char current = file->define_mode.load(std::memory_order_relaxed);
    if (current == wanted) return NC_NOERR;
    // A refusal leaves the library in the mode it was in (leaving define
    // mode checks the definitions: sizes the format cannot hold, a
    // _FillValue of another type), and the record follows the library.
    int status = current ? nc_enddef(file->id) : nc_redef(file->id);
    // Some library calls leave define mode by themselves (quantization
    // settings of a netCDF-4 variable): the library is in the mode wanted.
    if (status == (current ? NC_ENOTINDEFINE : NC_EINDEFINE)) status = NC_NOERR;
    if (status == NC_NOERR) file->define_mode.store(wanted, std::memory_order_relaxed);
    return status;
}

int ncm_set_define_mode(ncm_file_object *file, int define_mode)
{
    // Most reads and writes find the file in data mode already; they need no
    // bracket for the switch. A file that is closed meanwhile is left alone:
    // the operation's own library call reports it.
    if (file && file->define_mode.load(std::memory_order_relaxed) == (define_mode ? 1 : 0)) return 0;
    const auto mode = define_mode ? ncm::file_mode::define : ncm::file_mode::data;
    const int status = ncm::file_call(file, mode, [](int) { return NC_NOERR; });
    if (status == NC_NOERR || status == ncm::status_file_closed) return 0;
    ncm_report_status(status);
    return -1;
}

namespace {

// A file object that is not open yet, tracked by the collector.
ncm_file_object *new_file_object()
{
    // The settings a direct source takes are read at each open, so a value
    // they do not understand is told about here.
    if (ncm::warn_unknown_environment() < 0) return nullptr;
    auto *file = PyObject_GC_New(ncm_file_object, &ncm::file_type);
    if (!file) return nullptr;
    file->dimensions = file->variables = file->attributes = file->name = file->mode = nullptr;
    new (&file->open) std::atomic<bool>(false);
    file->id = -1;
    new (&file->walked) std::atomic<char>(0);
    new (&file->define_mode) std::atomic<char>(0);
    file->writable = 0;
    new (&file->recdim) std::atomic<int>(-1);
    new (&file->direct) std::shared_ptr<ncm::direct_source>();
    file->record_limit = SIZE_MAX;
    file->format = NC_FORMAT_CLASSIC;
    new (&file->image) std::unique_ptr<ncm::source_image>();
    new (&file->path) std::unique_ptr<char[]>();
    file->in_memory = false;
    new (&file->memory) ncm::malloc_ptr<unsigned char>();
    file->memory_size = 0;
    file->generation = ncm::fork_generation();
    file->open_flags = 0;
    file->device = 0;
    file->inode = 0;
    PyObject_GC_Track(file);
    return file;
}

// Closes a file whose open failed after the library opened it, keeping the
// exception that made it fail.
void close_after_failure(ncm_file_object *file)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (ncm_file_close(file) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace

ncm_file_object *ncm::file_open_source(PyObject *source, const char *mode, const ncm::file_format *format,
                                       PyObject *options)
{
    if (std::strcmp(mode, "r") != 0) {
        PyErr_Format(PyExc_ValueError,
                     "a file read from memory, a file object or a store opens read-only, with mode 'r', not '%.10s'",
                     mode);
        return nullptr;
    }
    std::unique_ptr<ncm::source_image> image = ncm::prepare_source(source, options);
    if (!image) return nullptr;
    auto *file = new_file_object();
    if (!file) return nullptr;
    auto owner = ncm::ref<ncm_file_object>::steal(file);

    // A classic-family header the walk vouches for answers alone, as by
    // path: the library opens the header's image only when a call needs it.
    if (image->header && !image->library_reads && ncm::environment_lazy_open() &&
        ncm::walk_answers_open(*image->header, image->attributes)) {
        const int version = image->header->version;
        if (format && version != format->number) {
            PyErr_Format(PyExc_ValueError, "the file's format is '%s', not '%s'", ncm::format_name(version),
                         format->name);
            return nullptr;
        }
        auto direct = ncm::direct_source::make_walked(*image->header, image->bytes, ncm::direct_read_threads());
        if (direct) {
            file->id = -1;
            file->walked.store(1);
            file->format = version;
            file->direct = std::move(direct);
            refresh_record_limit(file, file->direct->stated_records());
            file->image = std::move(image);
            file->open.store(true);
            register_open(file);
            ncm::count_walked_open();
            file->name = Py_NewRef(file->image->name.get());
            file->mode = PyUnicode_FromString(mode);
            if (!file->mode || !ncm::scan_walked(file, *file->direct->header(), file->image->attributes)) {
                close_after_failure(file);
                return nullptr;
            }
            return owner.release();
        }
    }

    struct {
        int status = NC_NOERR, id = -1, format = NC_FORMAT_CLASSIC;
    } opened;
    // The library keeps reading the image (never writing it) until nc_close.
    void *memory = const_cast<unsigned char *>(image->image);
    const size_t size = static_cast<size_t>(image->image_size);
    ncm::locked([&] {
        opened.status = nc_open_mem("<memory>", NC_NOWRITE, size, memory, &opened.id);
        if (opened.status == NC_NOERR && nc_inq_format(opened.id, &opened.format) != NC_NOERR)
            opened.format = NC_FORMAT_CLASSIC;
        return opened.status;
    });
    if (opened.status != NC_NOERR) {
        ncm_report_status(opened.status);
        return nullptr;
    }
    file->id = opened.id;
    file->format = opened.format;
    file->open.store(true);
    file->image = std::move(image);
    register_open(file);
    if (format && opened.format != format->number) {
        PyErr_Format(PyExc_ValueError, "the file's format is '%s', not '%s'", ncm::format_name(opened.format),
                     format->name);
        close_after_failure(file);
        return nullptr;
    }
    ncm::source_image &held = *file->image;
    if (held.header) {
        // Only the header is in the library's image unless the whole buffer
        // is: the direct path then reads every variable, whatever the
        // environment says.
        auto direct = ncm::direct_source::make(*held.header, held.bytes, file->id,
                                               held.library_reads ? ncm::direct_reads_allowed() : true,
                                               ncm::direct_read_threads(), held.library_reads);
        file->direct = std::move(direct);
        if (!file->direct && !held.library_reads) {
            PyErr_SetString(PyExc_OSError, "netcdf: the file's layout cannot be read from this source");
            close_after_failure(file);
            return nullptr;
        }
        if (file->direct) refresh_record_limit(file, file->direct->stated_records());
    }
    file->name = Py_NewRef(held.name.get());
    file->mode = PyUnicode_FromString(mode);
    const ncm::header_attributes *walked = held.header ? &held.attributes : nullptr;
    if (!file->mode || !ncm::scan_file(file, walked)) {
        close_after_failure(file);
        return nullptr;
    }
    return owner.release();
}

ncm_file_object *ncm_file_open(const char *filename, const char *mode)
{
    return ncm::file_open_as(filename, mode, nullptr);
}

ncm_file_object *ncm::file_open_as(const char *filename, const char *mode, const ncm::file_format *format,
                                   const size_t *memory)
{
    auto *file = new_file_object();
    if (!file) return nullptr;
    // Released on every failure below; a file the library opened is closed
    // by the object's finalizer then.
    auto owner = ncm::ref<ncm_file_object>::steal(file);

    mode_request request{};
    if (!parse_mode(mode, &request)) {
        PyErr_SetString(PyExc_OSError, "illegal mode specification");
        return nullptr;
    }
    if (memory) {
        if (std::strcmp(mode, "w") != 0) {
            PyErr_Format(PyExc_ValueError, "a file is created in memory with mode 'w', not '%.10s'", mode);
            return nullptr;
        }
        request.memory = memory;
        file->in_memory = true;
    }
    const ncm::file_format &create_format = format ? *format : ncm::default_format;
    if (request.kind == 'w' && !create_format.creatable) {
        refuse_creation(create_format);
        return nullptr;
    }
    ncm::header_attributes attributes;
    ncm::header_probe walk;
    bool walked = false;
    if (walk_may_answer(request)) {
        // Plain POSIX reads: no library lock is needed for them.
        {
            const ncm::interpreter_released released;
            walk = ncm::probe_header(filename, true, &attributes);
        }
        walked = true;
        if (walk.status == NC_NOERR && walk.header && ncm::walk_answers_open(*walk.header, attributes)) {
            const int answered = open_walked(file, filename, mode, format, walk, attributes);
            if (answered == 1) return owner.release();
            if (answered == 0) return nullptr;
            // The library opens it; a walk given up on the way is made again.
            if (!walk.header) walked = false;
        }
    }
    open_result opened = open_in_library(filename, request, create_format, &attributes, walked ? &walk : nullptr);
    if (opened.create_refused) {
        refuse_creation(create_format);
        return nullptr;
    }
    if (opened.status != NC_NOERR) {
        report_open_failure(opened.status, filename);
        return nullptr;
    }
    if (format && !opened.created && opened.format != format->number) {
        refuse_other_format(opened, *format);
        return nullptr;
    }
    // Nothing else can see the object yet, so its library state is set here.
    file->id = opened.id;
    file->format = opened.format;
    file->define_mode.store(opened.created ? 1 : 0);
    file->writable = request.kind != 'r' || request.write ? 1 : 0;
    file->open.store(true);
    if (opened.read_only_flags >= 0) {
        // Without the copy, a child of a fork refuses the file as it refuses
        // files opened for writing.
        const size_t length = std::strlen(filename) + 1;
        file->path.reset(new (std::nothrow) char[length]);
        if (file->path) std::memcpy(file->path.get(), filename, length);
        file->open_flags = opened.read_only_flags;
        file->device = opened.opened.st_dev;
        file->inode = opened.opened.st_ino;
    }
    register_open(file);
    attach_direct_source(file, std::move(opened.probe), filename);
    file->name = PyUnicode_DecodeFSDefault(filename);
    file->mode = PyUnicode_FromString(mode);
    if (!file->name || !file->mode || !ncm::scan_file(file, &attributes)) {
        ncm::saved_error failure;
        if (ncm_file_close(file) < 0) PyErr_Clear();
        failure.restore();
        return nullptr;
    }
    return owner.release();
}

int ncm_file_close(ncm_file_object *file)
{
    if (ncm::require_open(file) < 0) return -1;
    // The open state changes in the bracket that gives the id back, so of two
    // closes racing each other exactly one closes, and no library call after
    // it can still find the id open.
    bool closed_here = false;
    int status = ncm::status_file_closed;
    NC_memio memio{0, nullptr, 0};
    {
        ncm::library_call bracket;
        if (file->open.load(std::memory_order_relaxed)) {
            closed_here = true;
            file->open.store(false);
            // A file inherited across a fork and not opened again here is
            // the parent's: its id is left alone, since closing it could
            // write the parent's buffered data (or define mode) to the file.
            // One the library opened in memory is the child's own copy.
            // One that answered from its walk may never have opened in the library.
            const bool own = file->generation == ncm::fork_generation() || file->image;
            if (!own || file->id < 0)
                status = NC_NOERR;
            else if (file->in_memory)
                status = nc_close_memio(file->id, &memio);  // the bytes are the caller's to free
            else
                status = nc_close(file->id);
        }
    }

    if (!closed_here) {
        ncm_report_status(status);
        return -1;
    }
    int result = 0;
    if (status != NC_NOERR) {
        ncm_report_status(status);
        result = -1;
    }
    unregister_open(file);
    // Reads still running keep their own references to the source.
    {
        const ncm::critical_section guard(reinterpret_cast<PyObject *>(file));
        file->direct.reset();
        file->record_limit = SIZE_MAX;
        if (memio.memory) {
            file->memory.reset(static_cast<unsigned char *>(memio.memory));
            file->memory_size = memory_file_size(file->memory.get(), memio.size);
        }
    }
    // Moved out before its references go (they may run code that collects).
    {
        std::unique_ptr<ncm::source_image> image = std::move(file->image);
    }
    // Detach the variables: from now on they answer only from themselves.
    // A snapshot of the dictionary is walked (another thread may be adding
    // to it), and each variable's file is taken under the variable's own
    // critical section, where the operations that hold it read it.
    if (file->variables) {
        const auto variables = ncm::owned::steal(PyDict_Values(file->variables));
        if (!variables) {
            PyErr_Clear();
            return result;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(variables.get()); ++i) {
            PyObject *value = PyList_GET_ITEM(variables.get(), i);
            if (!PyObject_TypeCheck(value, &ncm::variable_type)) continue;
            auto *var = reinterpret_cast<ncm_variable_object *>(value);
            bool detached = false;
            {
                const ncm::critical_section guard(value);
                if (var->file == file) {
                    var->file = nullptr;
                    detached = true;
                }
            }
            if (detached) Py_DECREF(file);
        }
    }
    return result;
}

PyObject *ncm::file_closed_bytes(ncm_file_object *file)
{
    if (!file->in_memory) Py_RETURN_NONE;
    ncm::malloc_ptr<unsigned char> bytes;
    size_t size = 0;
    {
        // Of two closes racing, one has closed the file; only it gets here.
        const ncm::critical_section guard(reinterpret_cast<PyObject *>(file));
        bytes = std::move(file->memory);
        size = file->memory_size;
        file->memory_size = 0;
    }
    if (!bytes) Py_RETURN_NONE;
    return ncm::memoryview_owning(std::move(bytes), size);
}

std::shared_ptr<ncm::direct_source> ncm::file_direct(ncm_file_object *file)
{
    if (!file) return nullptr;
    const ncm::critical_section guard(reinterpret_cast<PyObject *>(file));
    if (!file->open || !file->direct || !file->direct->reads()) return nullptr;
    return file->direct;
}

std::shared_ptr<ncm::direct_source> ncm::file_layout(ncm_file_object *file)
{
    if (!file) return nullptr;
    const ncm::critical_section guard(reinterpret_cast<PyObject *>(file));
    if (!file->open || !file->direct) return nullptr;
    return file->direct;
}

size_t ncm::file_record_length(ncm_file_object *file, size_t library_length)
{
    if (!file) return library_length;
    const ncm::critical_section guard(reinterpret_cast<PyObject *>(file));
    if (!file->direct || file->record_limit == SIZE_MAX) return library_length;
    // The header claimed more records than the file held: it may have grown.
    if (library_length > file->record_limit) refresh_record_limit(file, library_length);
    return library_length < file->record_limit ? library_length : file->record_limit;
}

size_t ncm::file_record_limit(ncm_file_object *file)
{
    const ncm::critical_section guard(reinterpret_cast<PyObject *>(file));
    return file->record_limit;
}

PyObject *ncm_file_get_attribute(ncm_file_object *file, const char *name)
{
    PyObject *key = PyUnicode_FromString(name);
    if (!key) return nullptr;
    PyObject *value = file_getattro(reinterpret_cast<PyObject *>(file), key);
    Py_DECREF(key);
    return value;
}
