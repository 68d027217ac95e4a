// Sources other than a path: the byte source, the header walk over its first
// bytes and the image the library opens in memory.
#include "file/source_open.h"

#include "core/library_call.h"
#include "core/report.h"
#include "format/direct_source.h"

#include <netcdf.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace ncm {

namespace {

// The first fetch of a header; a header that is longer takes one more.
constexpr std::uint64_t default_block = 64 << 10;

// The bytes of a header as the walk needs them: the source's first bytes,
// held in memory (a buffer's own, or fetched).
class header_bytes {
  public:
    explicit header_bytes(const byte_source &source) : source_(source) {}

    // The first n bytes (at most the source's size); false with an exception.
    bool have(std::uint64_t n)
    {
        n = std::min(n, source_.size());
        if (n <= available_) return true;
        if (const auto *buffer = dynamic_cast<const buffer_source *>(&source_)) {
            data_ = buffer->data();
            available_ = n;
            return true;
        }
        std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[static_cast<size_t>(n)]);
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        if (available_) std::memcpy(grown.get(), data_, static_cast<size_t>(available_));
        char *into = reinterpret_cast<char *>(grown.get() + available_);
        const size_t more = static_cast<size_t>(n - available_);
        if (const auto *reader = dynamic_cast<const python_source *>(&source_)) {
            if (!reader->read(into, more, available_)) return false;
        } else {
            bool done;
            {
                const interpreter_released released;
                done = source_.read(into, more, available_);
            }
            if (!done) {
                PyErr_SetString(PyExc_OSError, "netcdf: the source ended before the header did: it is truncated");
                return false;
            }
        }
        owned_ = std::move(grown);
        data_ = owned_.get();
        available_ = n;
        return true;
    }

    const unsigned char *data() const { return data_; }
    std::uint64_t available() const { return available_; }

  private:
    const byte_source &source_;
    std::unique_ptr<unsigned char[]> owned_;
    const unsigned char *data_ = nullptr;
    std::uint64_t available_ = 0;
};

bool starts_with(const header_bytes &bytes, const char *magic, size_t n)
{
    return bytes.available() >= n && std::memcmp(bytes.data(), magic, n) == 0;
}

// The reader the helper module gives for a file object or fsspec file: a
// descriptor of its own, a buffer, or a Python reader.
std::shared_ptr<byte_source> reader_source(PyObject *object, PyObject *options, owned &name, std::uint64_t &block)
{
    owned helpers = owned::steal(PyImport_ImportModule("Vextrum_netcdf_sources"));
    if (!helpers) return nullptr;
    owned function = owned::steal(PyObject_GetAttrString(helpers.get(), "reader_for"));
    if (!function) return nullptr;
    owned args = owned::steal(PyTuple_Pack(1, object));
    if (!args) return nullptr;
    owned reader = owned::steal(PyObject_Call(function.get(), args.get(), options));
    if (!reader) return nullptr;
    owned first = owned::steal(PyObject_GetAttrString(reader.get(), "block_size"));
    if (first && PyLong_Check(first.get())) {
        const unsigned long long n = PyLong_AsUnsignedLongLong(first.get());
        if (!PyErr_Occurred()) block = std::max<unsigned long long>(n, 64);
    }
    PyErr_Clear();
    owned label = owned::steal(PyObject_GetAttrString(reader.get(), "name"));
    if (label && PyUnicode_Check(label.get()))
        name = std::move(label);
    else
        PyErr_Clear();
    owned fd = owned::steal(PyObject_GetAttrString(reader.get(), "fd"));
    if (!fd) PyErr_Clear();
    if (fd && fd.get() != Py_None) {
        const long number = PyLong_AsLong(fd.get());
        if (number == -1 && PyErr_Occurred()) return nullptr;
        // The reader hands the descriptor over (a duplicate of its own).
        owned detached = owned::steal(PyObject_CallMethod(reader.get(), "detach_fd", nullptr));
        if (!detached) return nullptr;
        return std::make_shared<descriptor_source>(descriptor(static_cast<int>(number)));
    }
    owned buffer = owned::steal(PyObject_GetAttrString(reader.get(), "buffer"));
    if (!buffer) PyErr_Clear();
    if (buffer && buffer.get() != Py_None) return buffer_source::make(buffer.get());
    return python_source::make(reader.get());
}

}  // namespace

bool is_source_object(PyObject *object)
{
    return !PyUnicode_Check(object) && !PyBytes_Check(object) && !PyObject_HasAttrString(object, "__fspath__");
}

std::unique_ptr<source_image> prepare_source(PyObject *object, PyObject *options)
{
    std::unique_ptr<source_image> image(new (std::nothrow) source_image);
    if (!image) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::uint64_t block = default_block;
    if (PyObject_CheckBuffer(object)) {
        if (options && PyDict_Size(options) > 0) {
            PyErr_SetString(PyExc_TypeError, "a buffer takes no reader options");
            return nullptr;
        }
        image->bytes = buffer_source::make(object);
        image->name = owned::steal(PyUnicode_FromString("<memory>"));
    } else {
        image->bytes = reader_source(object, options, image->name, block);
        if (image->bytes && !image->name) image->name = owned::steal(PyUnicode_FromString("<file object>"));
    }
    if (!image->bytes || !image->name) return nullptr;
    const auto *buffer = dynamic_cast<const buffer_source *>(image->bytes.get());
    const std::uint64_t size = image->bytes->size();

    header_bytes bytes(*image->bytes);
    if (!bytes.have(block)) return nullptr;
    if (!starts_with(bytes, "CDF", 3)) {
        if (buffer) {
            // Other contents of a buffer (netCDF-4 among them) are the
            // library's to recognise or refuse.
            image->image = buffer->data();
            image->image_size = size;
            image->library_reads = true;
            return image;
        }
        if (starts_with(bytes, "\x89HDF\r\n\x1a\n", 8)) {
            PyErr_SetString(PyExc_OSError,
                            "netcdf: the source holds a netCDF-4 (HDF5) file, which is read from a path or from a "
                            "buffer of its bytes, not from a file object or a store");
            return nullptr;
        }
        ncm_report_status(NC_ENOTNC);
        return nullptr;
    }
    header_probe probe;
    for (;;) {
        image->attributes = header_attributes();
        bool starved = false;
        probe = probe_header_bytes(bytes.data(), bytes.available(), size, &image->attributes, &starved);
        if (!starved) break;
        // Headers longer than the first block are rare; the rest comes in one
        // more fetch unless it is longer still.
        if (!bytes.have(std::max(bytes.available() * 8, block))) return nullptr;
    }
    if (probe.status == NC_ENOMEM) {
        // No layout: the header is beyond the walk's limits (walk_limits).
        PyErr_SetString(PyExc_OSError, "netcdf: the file's header lists more than the module reads from a source "
                                       "other than a path (dimensions or variables past its limits)");
        return nullptr;
    }
    if (probe.status != NC_NOERR) {
        ncm_report_status(probe.status);
        return nullptr;
    }
    image->header = std::move(probe.header);
    walked_header &header = *image->header;
    const bool streaming = header.version != 5 && header.numrecs == streaming_numrecs;
    if (streaming) header.numrecs = direct_source::streaming_records(header, size);
    // The library opens the header's own bytes, with a streaming count
    // replaced by the one the source's size gives (at bytes 4 to 8 in both
    // formats that have it), also for a buffer: its in-memory open reads a
    // header in blocks and fails on a file that ends inside the last one. So
    // the image goes on past the header, with the file's own bytes where it
    // has them and zeros after its end. The library reads no data from it:
    // the direct path reads them all, and leaves to the library only
    // positions outside the variables, which it refuses before any read.
    const std::uint64_t end = std::max<std::uint64_t>(header.end, 8);
    constexpr std::uint64_t image_slack = 8 << 10;
    const std::uint64_t image_size = end + image_slack;
    if (!bytes.have(image_size)) return nullptr;
    image->copy.reset(new (std::nothrow) unsigned char[static_cast<size_t>(image_size)]());
    if (!image->copy) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(image->copy.get(), bytes.data(), static_cast<size_t>(std::min(image_size, bytes.available())));
    if (streaming)
        for (int i = 0; i < 4; ++i)
            image->copy[static_cast<size_t>(4 + i)] = static_cast<unsigned char>(header.numrecs >> (8 * (3 - i)));
    image->image = image->copy.get();
    image->image_size = image_size;
    image->library_reads = false;
    return image;
}

}  // namespace ncm
