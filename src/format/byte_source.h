// Where the bytes of a file read by the module's own reader come from: a
// descriptor (a file opened by path, or the descriptor behind a file object),
// a buffer exported by a Python object and read in place, or a Python reader
// (file objects without a descriptor, fsspec files) that fetches a set of
// byte ranges in one call.
//
// Descriptors and buffers are read without the interpreter, from any thread.
// A Python reader is only ever called with the interpreter held: a read first
// gathers the ranges it needs, has them fetched in one call, and then works
// from the fetched bytes without the interpreter.
//
// A source is destroyed with the interpreter held (its last reference goes
// with the file, or with a read that ran while the file was closed): buffer
// exports and references are given back then.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/ownership.h"
#include "format/descriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ncm {

struct byte_range {
    std::uint64_t offset;
    std::uint64_t length;
};

class byte_source {
  public:
    virtual ~byte_source() = default;
    // The source's size now.
    virtual std::uint64_t size() const = 0;
    // Reads exactly n bytes at offset; false on an error or when the source
    // ends first (a short read is never taken for data). Sources that need
    // the interpreter read this way only with it held.
    virtual bool read(char *out, std::size_t n, std::uint64_t offset) const = 0;
    virtual bool needs_interpreter() const { return false; }
    // Visits the Python objects the source holds, for the collector: the
    // file that owns the source visits them through it (a read in flight
    // holds the source too, but also holds the file while the file is open).
    virtual int traverse(visitproc, void *) const { return 0; }
};

// A descriptor of the source's own, read with pread.
class descriptor_source final : public byte_source {
  public:
    explicit descriptor_source(descriptor fd) : fd_(std::move(fd)) {}
    std::uint64_t size() const override;
    bool read(char *out, std::size_t n, std::uint64_t offset) const override;
    int fd() const { return fd_.get(); }

  private:
    descriptor fd_;
};

// The bytes of an object with the buffer protocol, held exported (a bytearray
// cannot be resized under it) until the source goes.
class buffer_source final : public byte_source {
  public:
    // Null with an exception when the object exports no contiguous buffer.
    static std::shared_ptr<buffer_source> make(PyObject *object);
    ~buffer_source() override { PyBuffer_Release(&view_); }
    buffer_source(const buffer_source &) = delete;
    buffer_source &operator=(const buffer_source &) = delete;

    std::uint64_t size() const override { return static_cast<std::uint64_t>(view_.len); }
    bool read(char *out, std::size_t n, std::uint64_t offset) const override;
    const unsigned char *data() const { return static_cast<const unsigned char *>(view_.buf); }
    int traverse(visitproc visit, void *arg) const override
    {
        Py_VISIT(view_.obj);
        return 0;
    }

  private:
    buffer_source() = default;
    Py_buffer view_{};
};

// Bytes fetched for one read: blocks, each one range's bytes held by the
// object the reader returned. Read without the interpreter; destroyed with it.
class fetched_bytes final : public byte_source {
  public:
    fetched_bytes() = default;
    ~fetched_bytes() override;
    fetched_bytes(const fetched_bytes &) = delete;
    fetched_bytes &operator=(const fetched_bytes &) = delete;

    std::uint64_t size() const override { return end_; }
    // Only within one block: the reads replay the ranges that were fetched.
    bool read(char *out, std::size_t n, std::uint64_t offset) const override;

    // Takes the object's buffer for the range; false with OSError when it
    // holds another number of bytes.
    bool add(const byte_range &range, PyObject *object);

  private:
    struct block {
        std::uint64_t offset;
        std::uint64_t length;
        Py_buffer view;
    };
    std::vector<block> blocks_;  // by offset
    std::uint64_t end_ = 0;
};

// How a Python reader's requests are shaped. Ranges closer than merge_gap
// become one request; with an overfetch limit, the smallest gaps first and
// only while the read fetches at most `overfetch` times the bytes it needs,
// so that far-apart small runs (a point series) never become a download of
// all that lies between them. Long requests are split into pieces that
// keep `concurrency` requests busy (pieces of at least min_piece bytes,
// at most request_size).
struct request_shape {
    std::uint64_t merge_gap = 64 << 10;
    std::uint64_t request_size = 8 << 20;
    std::uint64_t overfetch = 0;  // 0: no limit
    std::uint64_t concurrency = 1;
    static constexpr std::uint64_t min_piece = 1 << 20;
};

// A Python object with a size and read_ranges(list of (start, stop)), which
// returns one bytes-like object of exactly stop - start bytes per range, in
// order, and raises OSError when it cannot.
class python_source final : public byte_source {
  public:
    // Null with an exception when the reader has no usable size.
    static std::shared_ptr<python_source> make(PyObject *reader);
    ~python_source() override = default;

    std::uint64_t size() const override { return size_; }
    bool needs_interpreter() const override { return true; }
    // One range, through fetch; the interpreter is held. False with an
    // exception.
    bool read(char *out, std::size_t n, std::uint64_t offset) const override;

    // Fetches the ranges (any order, overlaps allowed) in one call of the
    // reader, merged and split by the reader's shape; the interpreter is
    // held. False with an exception (OSError for a range that came short).
    bool fetch(std::vector<byte_range> ranges, fetched_bytes &out) const;
    int traverse(visitproc visit, void *arg) const override
    {
        Py_VISIT(reader_.get());
        return 0;
    }

  private:
    python_source() = default;
    // The reader's shape now: it may tune it as it learns the link.
    bool shape(request_shape &out) const;
    owned reader_;
    std::uint64_t size_ = 0;
};

// The requests for a set of ranges: sorted, merged across gaps of at most
// merge_gap bytes (within the overfetch limit), and split as the shape says.
std::vector<byte_range> plan_requests(std::vector<byte_range> ranges, const request_shape &shape);

}  // namespace ncm
