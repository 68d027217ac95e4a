// The byte sources of the module's own reader.
#include "format/byte_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

namespace ncm {

// Supplies file bytes from a descriptor, an exported Python buffer or a Python reader object. The
// first two answer a read directly. The Python reader's path goes through fetch, which checks the
// ranges against the known size, has plan_requests turn them into sorted requests, calls the
// reader once and hands each returned object to a fetched_bytes. That holder then serves reads by
// binary search over its blocks, so blocks must be added in ascending offset order. Buffer exports
// are held until their source is destroyed, which needs the interpreter.
std::uint64_t descriptor_source::size() const
{
    struct stat st;
    // A failed fstat gives the largest value, so a test such as "end > size" cannot take the
    // failure for a short file.
    if (::fstat(fd_.get(), &st) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.st_size);
}

bool descriptor_source::read(char *out, std::size_t n, std::uint64_t offset) const
{
    return pread_up_to(fd_.get(), out, n, offset) == n;
}

namespace {

// A source made by `make_new` (a new-expression inside the source's own
// make(), which alone reaches its constructor), or null with MemoryError: no
// C++ exception leaves a make().
template <typename New>
auto new_source(New make_new) -> std::shared_ptr<std::remove_pointer_t<decltype(make_new())>>
{
    try {
        // If the shared_ptr cannot allocate its control block, it deletes the new object before
        // throwing, so nothing leaks on the way to the handler.
        return std::shared_ptr<std::remove_pointer_t<decltype(make_new())>>(make_new());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<buffer_source> buffer_source::make(PyObject *object)
{
    std::shared_ptr<buffer_source> source = new_source([] { return new buffer_source; });
    if (!source) return nullptr;
    // Any contiguous buffer, whatever its item format: its bytes are the file.
    if (PyObject_GetBuffer(object, &source->view_, PyBUF_C_CONTIGUOUS) < 0) {
        // The destructor releases view_ even after a failed export; with a null obj that release
        // does nothing.
        source->view_.obj = nullptr;
        return nullptr;
    }
    return source;
}

bool buffer_source::read(char *out, std::size_t n, std::uint64_t offset) const
{
    const std::uint64_t size = this->size();
    // Compared by subtraction because offset + n could wrap around; the first test keeps size -
    // offset from going below zero.
    if (offset > size || n > size - offset) return false;
    std::memcpy(out, data() + offset, n);
    return true;
}

fetched_bytes::~fetched_bytes()
{
    for (block &b : blocks_) PyBuffer_Release(&b.view);
}

// Blocks must arrive in ascending offset order, since read searches them by offset and nothing
// here sorts them. On success the block owns the buffer export until the destructor; each failure
// after the export gives it back here.
bool fetched_bytes::add(const byte_range &range, PyObject *object)
{
    block b{range.offset, range.length, {}};
    if (PyObject_GetBuffer(object, &b.view, PyBUF_C_CONTIGUOUS) < 0) return false;
    if (static_cast<std::uint64_t>(b.view.len) != range.length) {
        PyErr_Format(PyExc_OSError,
                     "the source returned %zd bytes for the %llu bytes at offset %llu: it ended early or the "
                     "transfer was cut short",
                     b.view.len, static_cast<unsigned long long>(range.length),
                     static_cast<unsigned long long>(range.offset));
        PyBuffer_Release(&b.view);
        return false;
    }
    try {
        // A block has no destructor of its own, so copying it leaves one release to make: by
        // ~fetched_bytes for the stored copy, or in the handler below when the vector cannot grow.
        blocks_.push_back(b);
    } catch (const std::bad_alloc &) {
        PyBuffer_Release(&b.view);
        PyErr_NoMemory();
        return false;
    }
    end_ = std::max(end_, range.offset + range.length);
    return true;
}

bool fetched_bytes::read(char *out, std::size_t n, std::uint64_t offset) const
{
    // The last block that starts at or before the offset; the range may go on
    // into the blocks that follow it without a gap (a long run fetched in
    // pieces).
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                               [](std::uint64_t value, const block &b) { return value < b.offset; });
    if (it == blocks_.begin()) return false;
    --it;
    while (n > 0) {
        // Also catches a gap between blocks. With blocks [0, 100) and [100, 200), 50 bytes at 80
        // take 20 from the first and 30 from the second; were the second to start at 120, the read
        // would fail here with the first 20 bytes already written to out.
        if (it == blocks_.end() || offset < it->offset || offset >= it->offset + it->length) return false;
        const std::uint64_t within = offset - it->offset;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, it->length - within));
        std::memcpy(out, static_cast<const char *>(it->view.buf) + within, take);
        out += take;
        n -= take;
        offset += take;
        ++it;
    }
    return true;
}

// Works in four steps: sort and join the ranges into runs, choose which gaps to fetch along with
// them, merge across those gaps, and split the result into pieces. The output is ascending and
// without overlaps, which fetched_bytes relies on. Offset plus length must not overflow for any
// range; fetch ensures this by checking against the size first.
std::vector<byte_range> plan_requests(std::vector<byte_range> ranges, const request_shape &shape)
{
    std::sort(ranges.begin(), ranges.end(),
              [](const byte_range &a, const byte_range &b) { return a.offset < b.offset; });
    // Overlapping and touching ranges are one run.
    std::vector<byte_range> runs;
    std::uint64_t needed = 0;
    for (const byte_range &r : ranges) {
        if (r.length == 0) continue;
        if (!runs.empty() && r.offset <= runs.back().offset + runs.back().length) {
            byte_range &last = runs.back();
            const std::uint64_t end = std::max(last.offset + last.length, r.offset + r.length);
            // Counts only newly covered bytes: [80, 130) joined to [0, 100) adds 30, and a range
            // wholly inside the run adds 0.
            needed += end - (last.offset + last.length);
            last.length = end - last.offset;
            continue;
        }
        runs.push_back(r);
        needed += r.length;
    }
    if (runs.empty()) return {};
    // Which gaps are fetched: all up to merge_gap, or the smallest of them
    // while the bytes fetched stay within the overfetch limit.
    std::vector<bool> bridged(runs.size() - 1, false);
    std::vector<size_t> order;
    for (size_t i = 0; i + 1 < runs.size(); ++i)
        if (runs[i + 1].offset - (runs[i].offset + runs[i].length) <= shape.merge_gap) order.push_back(i);
    auto gap = [&](size_t i) { return runs[i + 1].offset - (runs[i].offset + runs[i].length); };
    // Zero means no limit and needs its own branch, as overfetch - 1 below would wrap around.
    if (shape.overfetch == 0) {
        for (size_t i : order) bridged[i] = true;
    } else {
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return gap(a) < gap(b); });
        std::uint64_t budget = 0;
        // The budget is the gap bytes allowed on top of the needed ones. With 100 bytes needed and
        // overfetch 3 it is 200: of gaps 50, 90 and 120 the first two are bridged, leaving 60, and
        // the third is not. An overflowing product counts as unlimited.
        if (__builtin_mul_overflow(needed, shape.overfetch - 1, &budget)) budget = UINT64_MAX;
        for (size_t i : order) {
            // The gaps are in ascending order, so once one does not fit, no later one can.
            if (gap(i) > budget) break;
            budget -= gap(i);
            bridged[i] = true;
        }
    }
    std::vector<byte_range> merged{runs[0]};
    std::uint64_t total = runs[0].length;
    for (size_t i = 1; i < runs.size(); ++i) {
        if (bridged[i - 1]) {
            total += gap(i - 1) + runs[i].length;
            merged.back().length = runs[i].offset + runs[i].length - merged.back().offset;
        } else {
            total += runs[i].length;
            merged.push_back(runs[i]);
        }
    }
    // Pieces that keep the requests in flight busy: the bytes spread over
    // `concurrency` requests, each piece within [min_piece, request_size].
    const std::uint64_t largest = std::max<std::uint64_t>(shape.request_size, 1);
    const std::uint64_t spread = total / std::max<std::uint64_t>(shape.concurrency, 1) + 1;
    // request_size wins over min_piece when it is the smaller. A single 10 MiB run at concurrency
    // 4 has a spread of 2.5 MiB + 1, which gives four pieces of 2.5 MiB.
    const std::uint64_t piece = std::min(largest, std::max(spread, request_shape::min_piece));
    std::vector<byte_range> requests;
    for (const byte_range &r : merged) {
        // Equal pieces, none longer than `piece`.
        const std::uint64_t count = r.length / piece + (r.length % piece != 0);
        // Rounded up, so the last piece may be shorter: 10 bytes in 3 pieces become 4, 4 and 2.
        // Empty ranges were dropped earlier, so count is at least 1.
        const std::uint64_t each = r.length / count + (r.length % count != 0);
        for (std::uint64_t at = 0; at < r.length; at += each)
            requests.push_back({r.offset + at, std::min(each, r.length - at)});
    }
    return requests;
}

namespace {

// An unsigned attribute of the reader; `fallback` when it has none.
bool unsigned_attribute(PyObject *reader, const char *name, std::uint64_t fallback, std::uint64_t &out)
{
    owned value = owned::steal(PyObject_GetAttrString(reader, name));
    if (!value) {
        // Only a missing attribute selects the fallback; an error raised by a property of the
        // reader is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        out = fallback;
        return true;
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(value.get());
    // The all-ones value is also a valid result, so only a pending exception marks it as an error.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = n;
    return true;
}

}  // namespace

std::shared_ptr<python_source> python_source::make(PyObject *reader)
{
    std::shared_ptr<python_source> source = new_source([] { return new python_source; });
    if (!source) return nullptr;
    source->reader_ = owned::borrow(reader);
    request_shape checked;
    // The shape is read here only to reject unusable attributes early; the values are dropped, and
    // fetch reads them afresh each time.
    if (!unsigned_attribute(reader, "size", 0, source->size_) || !source->shape(checked)) return nullptr;
    if (source->size_ > std::uint64_t(INT64_MAX)) {
        PyErr_SetString(PyExc_OSError, "the source's size is out of range");
        return nullptr;
    }
    return source;
}

bool python_source::shape(request_shape &out) const
{
    const request_shape defaults;
    PyObject *reader = reader_.get();
    return unsigned_attribute(reader, "merge_gap", defaults.merge_gap, out.merge_gap) &&
           unsigned_attribute(reader, "request_size", defaults.request_size, out.request_size) &&
           unsigned_attribute(reader, "overfetch", defaults.overfetch, out.overfetch) &&
           unsigned_attribute(reader, "concurrency", defaults.concurrency, out.concurrency);
}

bool python_source::read(char *out, std::size_t n, std::uint64_t offset) const
{
    fetched_bytes fetched;
    if (!fetch({byte_range{offset, n}}, fetched)) return false;
    if (!fetched.read(out, n, offset)) {
        PyErr_SetString(PyExc_OSError, "the source ended before the bytes asked for");
        return false;
    }
    return true;
}

bool python_source::fetch(std::vector<byte_range> ranges, fetched_bytes &out) const
{
    for (const byte_range &r : ranges)
        if (r.offset > size_ || r.length > size_ - r.offset) {
            PyErr_SetString(PyExc_OSError, "a read past the end of the source: the file is truncated");
            return false;
        }
    request_shape now;
    if (!shape(now)) return false;
    std::vector<byte_range> requests;
    try {
        requests = plan_requests(std::move(ranges), now);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    // Reached when every range is empty: the reader is not called and out is left as it was.
    if (requests.empty()) return true;
    owned list = owned::steal(PyList_New(static_cast<Py_ssize_t>(requests.size())));
    if (!list) return false;
    for (size_t i = 0; i < requests.size(); ++i) {
        const byte_range &r = requests[i];
        // The reader takes an exclusive stop: offset 100 with length 50 is passed as (100, 150).
        PyObject *pair = Py_BuildValue("(KK)", static_cast<unsigned long long>(r.offset),
                                       static_cast<unsigned long long>(r.offset + r.length));
        if (!pair) return false;
        // The list takes over the reference to the pair, so it must not be released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    owned result = owned::steal(PyObject_CallMethod(reader_.get(), "read_ranges", "O", list.get()));
    if (!result) return false;
    owned items = owned::steal(PySequence_Fast(result.get(), "read_ranges() must return a sequence"));
    if (!items) return false;
    if (PySequence_Fast_GET_SIZE(items.get()) != static_cast<Py_ssize_t>(requests.size())) {
        PyErr_SetString(PyExc_OSError, "the source returned another number of ranges than asked for");
        return false;
    }
    for (size_t i = 0; i < requests.size(); ++i)
        if (!out.add(requests[i], PySequence_Fast_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)))) return false;
    return true;
}

}  // namespace ncm
