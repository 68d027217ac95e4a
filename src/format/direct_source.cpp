// The direct source of a read-only classic-family file: the layout the header
// walk found, vouched for by the library's own inquiries, and the descriptor
// the walk read it through.
#include "format/direct_source.h"

#include "core/environment.h"
#include "core/library_call.h"

#include <netcdf.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace ncm {

namespace {

bool same_name(const std::string &walked, const char *library) { return walked == library; }

// The library's answers for the header, compared with the walk's. Only
// library calls and comparisons: it runs inside one bracket.
bool library_agrees(int ncid, const walked_header &h, std::vector<int> &dimids, bool records_may_grow)
{
    int format = 0, ndims = 0, nvars = 0, ngatts = 0, unlimited = -1;
    if (nc_inq_format(ncid, &format) != NC_NOERR || format != h.version) return false;
    if (nc_inq(ncid, &ndims, &nvars, &ngatts, &unlimited) != NC_NOERR) return false;
    if (std::uint64_t(ndims) != h.dims.size() || std::uint64_t(nvars) != h.vars.size() ||
        std::uint64_t(ngatts) != h.natts)
        return false;
    int first_unlimited = -1;
    for (size_t i = 0; i < h.dims.size() && first_unlimited < 0; ++i)
        if (h.dims[i].length == 0) first_unlimited = static_cast<int>(i);
    if (unlimited != first_unlimited) return false;

    char name[NC_MAX_NAME + 1];
    for (int i = 0; i < ndims; ++i) {
        size_t length = 0;
        std::memset(name, 0, sizeof name);
        if (nc_inq_dim(ncid, i, name, &length) != NC_NOERR) return false;
        const walked_dimension &d = h.dims[static_cast<size_t>(i)];
        const std::uint64_t expected = d.length == 0 ? h.numrecs : d.length;
        // A writer may have added records since the walk: the file is the
        // same, only longer.
        const bool grown = records_may_grow && d.length == 0 && length > expected;
        if (!same_name(d.name, name) || (length != expected && !grown)) return false;
    }
    for (int i = 0; i < nvars; ++i) {
        const walked_variable &v = h.vars[static_cast<size_t>(i)];
        int nd = -1, natts = -1;
        nc_type type = NC_NAT;
        // The rank first, so the dimension ids fit the buffer sized from the walk.
        if (nc_inq_varndims(ncid, i, &nd) != NC_NOERR || std::uint64_t(nd) != v.dimids.size()) return false;
        std::memset(name, 0, sizeof name);
        if (nc_inq_var(ncid, i, name, &type, nullptr, nullptr, &natts) != NC_NOERR) return false;
        if (!same_name(v.name, name) || std::uint32_t(type) != v.type || std::uint64_t(natts) != v.natts) return false;
        if (nd > 0 && nc_inq_vardimid(ncid, i, dimids.data()) != NC_NOERR) return false;
        for (int k = 0; k < nd; ++k)
            if (std::uint64_t(dimids[static_cast<size_t>(k)]) != v.dimids[static_cast<size_t>(k)]) return false;
    }
    return true;
}

// Whether path still names the file the descriptor reads.
bool same_file(int fd, const char *path)
{
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool direct_reads_allowed() { return environment_direct_reads(); }

unsigned direct_read_threads() { return environment_read_threads(); }

bool direct_source::library_agrees_locked(int ncid, bool records_may_grow) const
{
    if (!header_) return false;
    size_t widest = 1;
    for (const walked_variable &v : header_->vars) widest = std::max(widest, v.dimids.size());
    try {
        std::vector<int> dimids(widest);
        return library_agrees(ncid, *header_, dimids, records_may_grow);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool direct_source::check(const walked_header &header, int ncid, std::uint64_t size)
{
    if (ncid >= 0) {
        size_t widest = 1;
        for (const walked_variable &v : header.vars) widest = std::max(widest, v.dimids.size());
        std::vector<int> dimids(widest);
        if (!ncm::locked([&] { return library_agrees(ncid, header, dimids, false); })) return false;
    }
    numrecs_ = header.numrecs;
    streaming_ = header.version != 5 && header.numrecs == streaming_numrecs;
    if (!lay_out(header)) return false;
    // The records the direct path reads: what the library counted, at
    // most what the file held when it was walked.
    const std::uint64_t records = std::min(header.numrecs, held_at(size));
    for (direct_variable &v : vars_)
        if (v.record) v.lengths[0] = records;
    for (direct_variable &v : vars_) {
        // The farthest byte must be addressable.
        std::uint64_t last = v.begin, step;
        for (size_t k = 0; k < v.lengths.size() && v.readable; ++k) {
            if (v.lengths[k] == 0) continue;
            if (__builtin_mul_overflow(v.lengths[k] - 1, v.steps[k], &step) ||
                __builtin_add_overflow(last, step, &last))
                v.readable = false;
        }
        if (v.readable && (__builtin_add_overflow(last, v.xsz, &last) || last > std::uint64_t(INT64_MAX)))
            v.readable = false;
    }
    return true;
}

std::shared_ptr<direct_source> direct_source::make(header_probe &&probe, const char *path, int ncid, bool reads,
                                                   unsigned threads)
{
    if (!probe.fd || !probe.header || !same_file(probe.fd.get(), path)) return nullptr;
    std::shared_ptr<direct_source> source;
    try {
        source.reset(new direct_source);
        if (!source->check(*probe.header, ncid, probe.size)) return nullptr;
        source->bytes_ = std::make_shared<descriptor_source>(std::move(probe.fd));
        source->size_.store(probe.size, std::memory_order_relaxed);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    source->reads_ = reads;
    source->threads_ = threads;
    return source;
}

std::shared_ptr<direct_source> direct_source::make_walked(header_probe &&probe, bool reads, unsigned threads)
{
    // The path is not looked at again: the library, when it comes to open
    // the file, opens the walk's own descriptor (file_object.cpp).
    if (!probe.fd || !probe.header) return nullptr;
    std::shared_ptr<direct_source> source;
    try {
        source.reset(new direct_source);
        // ncid -1: no library inquiries; the open has checked the header as
        // the library would (ncm::walk_answers_open).
        if (!source->check(*probe.header, -1, probe.size)) return nullptr;
        source->bytes_ = std::make_shared<descriptor_source>(std::move(probe.fd));
        source->size_.store(probe.size, std::memory_order_relaxed);
        source->header_ = std::move(probe.header);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    source->reads_ = reads;
    source->threads_ = threads;
    return source;
}

std::shared_ptr<direct_source> direct_source::make_walked(const walked_header &header,
                                                          std::shared_ptr<byte_source> bytes, unsigned threads)
{
    try {
        std::unique_ptr<walked_header> copy(new walked_header(header));
        auto source = make(header, std::move(bytes), -1, true, threads, false);
        if (source) source->header_ = std::move(copy);
        return source;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

std::shared_ptr<direct_source> direct_source::make(const walked_header &header, std::shared_ptr<byte_source> bytes,
                                                   int ncid, bool reads, unsigned threads, bool library_reads)
{
    std::shared_ptr<direct_source> source;
    try {
        source.reset(new direct_source);
        if (!source->check(header, ncid, bytes->size())) return nullptr;
        source->size_.store(bytes->size(), std::memory_order_relaxed);
        source->bytes_ = std::move(bytes);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    source->reads_ = reads;
    source->threads_ = threads;
    source->library_reads_ = library_reads;
    return source;
}

std::uint64_t direct_source::extent(const walked_header &header)
{
    if (header.vars.empty()) return header.end;
    direct_source layout;
    try {
        if (!layout.lay_out(header)) return UINT64_MAX;
    } catch (const std::bad_alloc &) {
        return UINT64_MAX;
    }
    std::uint64_t end = UINT64_MAX, records;
    const direct_variable *last_fixed = nullptr;
    bool any_record = false;
    for (const direct_variable &v : layout.vars_) {
        if (v.record)
            any_record = true;
        else
            last_fixed = &v;
    }
    if (any_record) {
        if (layout.recsize_ == 0 || header.numrecs == streaming_numrecs ||
            __builtin_mul_overflow(header.numrecs, layout.recsize_, &records) ||
            __builtin_add_overflow(layout.begin_rec_, records, &end))
            return UINT64_MAX;
        return end;
    }
    std::uint64_t size = last_fixed->xsz;
    for (std::uint64_t n : last_fixed->lengths)
        if (__builtin_mul_overflow(size, n, &size)) return UINT64_MAX;
    if (padded(size) < size || __builtin_add_overflow(last_fixed->begin, padded(size), &end)) return UINT64_MAX;
    return end;
}

// Shapes, value sizes, the record size and the byte steps, by the library's
// rules: a variable's size in the file is its value count times the value
// size rounded up to four bytes, the record size is the sum of the record
// variables' sizes, except that a single record variable is packed (its
// records follow one another without padding).
bool direct_source::lay_out(const walked_header &h)
{
    const bool cdf5 = h.version == 5;
    size_t unlimited = 0;
    for (const walked_dimension &d : h.dims) unlimited += d.length == 0;
    if (unlimited > 1) return false;

    vars_.resize(h.vars.size());
    size_t record_vars = 0;
    bool huge_record = false;
    std::uint64_t packed = 0;  // the one record variable's unpadded size
    for (size_t i = 0; i < h.vars.size(); ++i) {
        const walked_variable &w = h.vars[i];
        direct_variable &v = vars_[i];
        v.type = static_cast<nc_type>(w.type);
        v.xsz = static_cast<unsigned>(external_type_size(w.type, cdf5));
        v.begin = w.begin;
        const size_t nd = w.dimids.size();
        v.lengths.assign(nd, 0);
        v.steps.assign(nd, 0);
        for (size_t k = 0; k < nd; ++k) {
            if (w.dimids[k] >= h.dims.size()) return false;
            v.lengths[k] = h.dims[w.dimids[k]].length;
            if (v.lengths[k] == 0 && k > 0) return false;
        }
        v.record = nd > 0 && v.lengths[0] == 0;
        bool fits = v.xsz != 0;
        std::uint64_t inner = v.xsz;  // bytes of one position of dimension k
        for (size_t k = nd; k-- > 0;) {
            v.steps[k] = inner;
            if (k == 0 && v.record) break;
            fits = fits && !__builtin_mul_overflow(inner, v.lengths[k], &inner);
        }
        v.readable = fits;
        if (!v.record) continue;
        ++record_vars;
        std::uint64_t size = padded(inner);
        // In the 32-bit formats a size past 2^32 is stored as a marker whose
        // use in the record size this path does not follow.
        if (!fits || size < inner || (!cdf5 && size >= 0xFFFFFFFCull) ||
            __builtin_add_overflow(recsize_, size, &recsize_))
            huge_record = true;
        if (record_vars == 1) {
            begin_rec_ = w.begin;
            packed = inner;
        }
    }
    if (record_vars == 1) recsize_ = packed;
    if (huge_record) recsize_ = 0;
    for (direct_variable &v : vars_) {
        if (!v.record) continue;
        v.steps[0] = recsize_;
        if (recsize_ == 0) v.readable = false;
    }
    // Without a usable record size nothing says how many records the file
    // holds; the record count is then left to the library.
    if (record_vars > 0 && recsize_ == 0) begin_rec_ = 0;
    return true;
}

const direct_variable *direct_source::variable(int varid) const
{
    if (varid < 0 || static_cast<size_t>(varid) >= vars_.size()) return nullptr;
    const direct_variable &v = vars_[static_cast<size_t>(varid)];
    return v.readable ? &v : nullptr;
}

std::uint64_t direct_source::held_at(std::uint64_t size) const
{
    if (recsize_ == 0) return UINT64_MAX;
    if (size <= begin_rec_) return 0;
    const std::uint64_t available = size - begin_rec_;
    return streaming_ ? available / recsize_ : available / recsize_ + (available % recsize_ != 0);
}

std::uint64_t direct_source::size(bool fresh) const
{
    if (!fresh) return size_.load(std::memory_order_relaxed);
    const std::uint64_t now = bytes_->size();
    size_.store(now, std::memory_order_relaxed);
    return now;
}

std::uint64_t direct_source::streaming_records(const walked_header &header, std::uint64_t size)
{
    direct_source layout;
    layout.streaming_ = true;
    try {
        if (!layout.lay_out(header)) return 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    const std::uint64_t held = layout.held_at(size);
    return held == UINT64_MAX ? 0 : std::min<std::uint64_t>(held, streaming_numrecs - 1);
}

std::uint64_t direct_source::records_held() const { return held_at(bytes_->size()); }

std::uint64_t direct_source::records_held_when_walked() const { return held_at(size(false)); }

}  // namespace ncm
