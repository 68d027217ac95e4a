// The direct read path. A selection is read as contiguous runs of the file
// (run_plan.h picks them by cost): runs holding only selected
// elements are read with pread straight into the result, others into a
// work buffer from which the selected elements are picked; either way the
// values are byte-swapped in place right after, while they are in the cache.
// A large read may be split over a few threads of its own, but only when no
// other direct read is running: a caller that reads in parallel already has
// the cores busy. The split read is cut in several parts a thread, taken by
// whichever thread is free, and waits for no helper that has taken none.
#include "format/direct_read.h"

#include "core/library_call.h"
#include "core/per_dimension.h"
#include "core/types.h"
#include "format/byte_source.h"
#include "format/byteswap.h"
#include "format/direct_source.h"
#include "format/run_plan.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using ncm::direct_variable;

// Measured for pread from the page cache on this path (nanoseconds): the
// fixed cost of a call and of moving a byte into memory, and of picking a
// byte out of a work buffer. No request here fetches the selected elements
// themselves (per_element zero).
constexpr ncm::read_costs direct_costs{700.0, 0.08, 0.15, 0.0};

// Work buffer of one covering run. Small enough to stay in a core's own
// cache between the read into it and the picking out of it, and for the
// allocator to keep between reads: a buffer of several MiB is fresh memory
// each time (page faults) and has left the cache by the time it is picked
// from. The fixed cost of a call is 4 % of reading 256 KiB.
constexpr size_t buffer_limit = size_t{256} << 10;

// A dense stretch is read this much at a time, so that its bytes are swapped
// while they are still in the cache.
constexpr size_t swap_chunk = size_t{256} << 10;

// Splitting a read pays from about this size on, and each thread takes at
// least this much of it. Measured (one whole read, median of 25): 8 MiB in 4
// threads 0.45 ms against 0.68 in one, in 2 threads slower than in one;
// 16 MiB 1.0 ms against 2.6; 64 MiB 5.8 ms against 16.6.
constexpr std::uint64_t split_minimum = std::uint64_t{8} << 20;
constexpr std::uint64_t split_share = std::uint64_t{2} << 20;

// A read of many small runs (a point series across the records) is a system
// call per run whose cost is mostly waiting, for the page cache's lookup or
// for the disk: it is split by runs from this many on, each thread taking at
// least runs_share of them. Measured (bench/local_runs.py): a point series
// over 20,000 records, warm, 13.8 ms in one thread.
constexpr std::uint64_t split_runs_minimum = 1024;
constexpr std::uint64_t runs_share = 256;

// Direct reads running now, in any thread.
std::atomic<int> reads_in_flight{0};

// What the path has done since the module was loaded, for diagnosis and tests.
std::atomic<unsigned long long> reads_done{0}, reads_declined{0}, reads_split{0};

bool counted(bool done)
{
    (done ? reads_done : reads_declined).fetch_add(1, std::memory_order_relaxed);
    return done;
}

class flight {
  public:
    flight() : others_(reads_in_flight.fetch_add(1, std::memory_order_relaxed)) {}
    ~flight() { reads_in_flight.fetch_sub(1, std::memory_order_relaxed); }
    flight(const flight &) = delete;
    flight &operator=(const flight &) = delete;
    bool alone() const { return others_ == 0; }

  private:
    int others_;
};

// Reads n bytes at offset into out and swaps them, a chunk at a time.
bool read_swapped(const ncm::byte_source &in, char *out, std::uint64_t n, std::uint64_t offset, unsigned xsz)
{
    while (n > 0) {
        const size_t take = static_cast<size_t>(std::min<std::uint64_t>(n, swap_chunk));
        if (!in.read(out, take, offset)) return false;
        ncm::swap_in_place(out, take / xsz, xsz);
        out += take;
        n -= take;
        offset += take;
    }
    return true;
}

// CPUs this process may run on.
unsigned usable_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// One read: the selection, its layout and the chosen runs.
class run_reader {
  public:
    run_reader(const ncm::byte_source &in, const direct_variable &var, int nd, const long *start, const long *count,
               const long *stride, const ncm::run_plan &plan)
        : in_(&in), xsz_(var.xsz), nd_(nd), count_(count), plan_(plan)
    {
        base_ = var.begin;
        for (int k = 0; k < nd; ++k) {
            base_ += std::uint64_t(start[k]) * var.steps[k];
            position_step_.push_back(std::uint64_t(stride[k]) * var.steps[k]);
            pick_step_.push_back(static_cast<size_t>(position_step_.back()));
        }
        const int d = plan.dim;
        outer_ = 1;
        for (int k = 0; k < d; ++k) outer_ *= std::uint64_t(count[k]);
        inner_selected_ = 1;
        for (int k = d + 1; k < nd; ++k) inner_selected_ *= std::uint64_t(count[k]);
        positions_ = nd > 0 ? std::uint64_t(count[d]) : 1;
        blocks_ = (positions_ + plan.block - 1) / plan.block;
    }

    std::uint64_t runs() const { return outer_ * blocks_; }
    bool plan_dense() const { return plan_.dense; }
    std::uint64_t output_bytes() const { return outer_ * positions_ * inner_selected_ * xsz_; }
    std::uint64_t bytes_read() const { return plan_.dense ? output_bytes() : runs() * std::uint64_t(plan_.buffer); }

    // Dense runs: the output bytes [from, to) (multiples of the value size).
    bool read_dense(char *out, std::uint64_t from, std::uint64_t to) const
    {
        const std::uint64_t run_bytes = std::uint64_t(plan_.block) * inner_selected_ * xsz_;
        while (from < to) {
            const std::uint64_t run = from / run_bytes, within = from % run_bytes;
            const std::uint64_t n = std::min(run_bytes - within, to - from);
            if (!read_swapped(*in_, out + from, n, run_offset(run) + within, xsz_)) return false;
            from += n;
        }
        return true;
    }

    // The work memory of one part of a covering read: its buffer and the
    // counts of one run (its block of dimension dim, all of the later ones).
    // Made with the interpreter held, before any reading starts; throws
    // std::bad_alloc.
    struct work_memory {
        std::unique_ptr<char[]> buffer;
        std::vector<long> counts;
    };
    work_memory make_work() const
    {
        if (plan_.dense) return {};
        // Not zeroed: every byte picked from it is read into it first.
        return {std::unique_ptr<char[]>(new char[plan_.buffer]), std::vector<long>(count_, count_ + nd_)};
    }

    // Covering runs [from, to), through the part's work memory.
    bool read_covering(char *out, std::uint64_t from, std::uint64_t to, work_memory &work) const
    {
        const int d = plan_.dim;
        char *const buffer = work.buffer.get();
        std::vector<long> &counts = work.counts;
        const std::uint64_t position_bytes = inner_selected_ * xsz_;
        for (std::uint64_t run = from; run < to; ++run) {
            const std::uint64_t block = run % blocks_;
            const std::uint64_t first = block * plan_.block;
            const std::uint64_t n = std::min<std::uint64_t>(plan_.block, positions_ - first);
            const std::uint64_t span = (n - 1) * position_step_[d] + plan_.inner_span;
            if (!in_->read(buffer, static_cast<size_t>(span), run_offset(run))) return false;
            char *begin = out + (run / blocks_) * positions_ * position_bytes + first * position_bytes;
            counts[static_cast<size_t>(d)] = static_cast<long>(n);
            char *end = ncm::pick_elements(d, nd_, counts.data(), pick_step_.data(), xsz_, buffer, begin);
            ncm::swap_in_place(begin, static_cast<size_t>(end - begin) / xsz_, xsz_);
        }
        return true;
    }

    // Part `part` of `parts` of the whole read. Allocates nothing.
    bool read_part(char *out, unsigned part, unsigned parts, work_memory &work) const
    {
        if (plan_.dense && parts > 1 && runs() >= std::uint64_t(parts) * runs_share) {
            // Many runs: split at run boundaries, as read_dense counts them.
            const std::uint64_t run_bytes = std::uint64_t(plan_.block) * inner_selected_ * xsz_;
            const std::uint64_t from = std::min(output_bytes(), runs() * part / parts * run_bytes);
            const std::uint64_t to = std::min(output_bytes(), runs() * (part + 1) / parts * run_bytes);
            return read_dense(out, from, to);
        }
        if (plan_.dense) {
            // Split on 64 KiB boundaries (a multiple of every value size).
            const std::uint64_t units = (output_bytes() + 65535) / 65536;
            const std::uint64_t from = std::min(output_bytes(), units * part / parts * 65536);
            const std::uint64_t to = std::min(output_bytes(), units * (part + 1) / parts * 65536);
            return read_dense(out, from, to);
        }
        return read_covering(out, runs() * part / parts, runs() * (part + 1) / parts, work);
    }

    // The byte ranges the whole read takes, one per run.
    void ranges(std::vector<ncm::byte_range> &out) const
    {
        if (plan_.dense) {
            const std::uint64_t run_bytes = std::uint64_t(plan_.block) * inner_selected_ * xsz_;
            for (std::uint64_t from = 0; from < output_bytes();) {
                const std::uint64_t run = from / run_bytes, within = from % run_bytes;
                const std::uint64_t n = std::min(run_bytes - within, output_bytes() - from);
                out.push_back({run_offset(run) + within, n});
                from += n;
            }
            return;
        }
        const int d = plan_.dim;
        for (std::uint64_t run = 0; run < runs(); ++run) {
            const std::uint64_t first = (run % blocks_) * plan_.block;
            const std::uint64_t n = std::min<std::uint64_t>(plan_.block, positions_ - first);
            out.push_back({run_offset(run), (n - 1) * position_step_[d] + plan_.inner_span});
        }
    }

    // The same reader over other bytes (those fetched for it).
    void reread_from(const ncm::byte_source &in) { in_ = &in; }

  private:
    // File offset of the first byte of a run.
    std::uint64_t run_offset(std::uint64_t run) const
    {
        const int d = plan_.dim;
        std::uint64_t offset = base_ + (run % blocks_) * plan_.block * position_step_[d];
        std::uint64_t rest = run / blocks_;
        for (int k = d - 1; k >= 0; --k) {
            const std::uint64_t n = std::uint64_t(count_[k]);
            offset += (rest % n) * position_step_[k];
            rest /= n;
        }
        return offset;
    }

    const ncm::byte_source *in_;
    unsigned xsz_;
    int nd_;
    const long *count_;
    ncm::run_plan plan_;
    std::uint64_t base_ = 0;
    std::vector<std::uint64_t> position_step_;
    std::vector<size_t> pick_step_;
    std::uint64_t outer_ = 1, inner_selected_ = 1, positions_ = 1, blocks_ = 1;
};

// How far a split read has come: its parts are taken by whichever thread is
// free, one at a time, so that a helper the scheduler starts late (the
// machine busy) leaves its share to the threads that run. Shared by the read
// and its helpers: a helper that starts after every part was taken touches
// nothing but this, and may outlive the read.
struct split_progress {
    explicit split_progress(unsigned n) : parts(n) {}
    const unsigned parts;
    std::atomic<unsigned> next{0}, finished{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable all_finished;
};

// Reads parts until none is left. The reader, result and work memory are
// touched only for a part taken, which the read waits for.
void take_parts(split_progress &progress, const run_reader *reader, char *out, run_reader::work_memory *work)
{
    for (;;) {
        const unsigned part = progress.next.fetch_add(1, std::memory_order_relaxed);
        if (part >= progress.parts) return;
        if (!reader->read_part(out, part, progress.parts, *work)) progress.failed.store(true);
        if (progress.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == progress.parts) {
            const std::lock_guard<std::mutex> lock(progress.mutex);
            progress.all_finished.notify_all();
        }
    }
}

// One read and everything it needs besides the result, all of it allocated
// with the interpreter held, so that the reading itself allocates nothing and
// cannot throw (but for starting helper threads, which may fail): the reader,
// each thread's work memory and the progress of the parts.
struct prepared_read {
    prepared_read(const ncm::byte_source &in, const direct_variable &var, int nd, const long *start, const long *count,
                  const long *stride, const ncm::run_plan &plan)
        : reader(in, var, nd, start, count, stride, plan)
    {}

    // Splits the read over `n` threads and allocates their memory; throws
    // std::bad_alloc.
    void split(unsigned n)
    {
        threads = std::max(n, 1u);
        work.reserve(threads);
        for (unsigned p = 0; p < threads; ++p) work.push_back(reader.make_work());
        if (threads > 1) progress = std::make_shared<split_progress>(parts_of(threads));
    }

    // Reads everything: threads - 1 helpers and this thread taking parts.
    bool read(char *out)
    {
        if (threads == 1) return reader.read_part(out, 0, 1, work[0]);
        for (unsigned p = 1; p < threads; ++p) {
            // A helper the system does not give leaves its parts to the others.
            try {
                std::thread([progress = progress, reader = &reader, out, work = &work[p]] {
                    take_parts(*progress, reader, out, work);
                }).detach();
            } catch (const std::exception &) {  // std::system_error, std::bad_alloc
                break;
            }
        }
        take_parts(*progress, &reader, out, &work[0]);
        std::unique_lock<std::mutex> lock(progress->mutex);
        progress->all_finished.wait(lock, [this] { return progress->finished.load() == progress->parts; });
        return !progress->failed.load();
    }

    run_reader reader;
    unsigned threads = 0;
    std::vector<run_reader::work_memory> work;
    std::shared_ptr<split_progress> progress;

  private:
    // Parts for `n` threads: several each, so that a late thread's share is
    // taken by the others, each part still many runs or bytes (a dense read
    // of many runs splits at run boundaries only while every part has at
    // least runs_share of them).
    unsigned parts_of(unsigned n) const
    {
        constexpr unsigned per_thread = 8;
        std::uint64_t parts = std::uint64_t(n) * per_thread;
        if (reader.plan_dense() && reader.runs() >= std::uint64_t(n) * runs_share)
            parts = std::min(parts, reader.runs() / runs_share);
        else if (reader.plan_dense())
            parts = std::min(parts, std::max<std::uint64_t>(n, reader.output_bytes() / split_share));
        else
            parts = std::min(parts, reader.runs());
        return static_cast<unsigned>(std::max<std::uint64_t>(parts, n));
    }
};

// Positions inside what the direct path knows of the variable.
bool inside(const direct_variable &var, int nd, const long *start, const long *count, const long *stride)
{
    for (int k = 0; k < nd; ++k) {
        if (start[k] < 0 || count[k] < 1 || stride[k] < 1) return false;
        const std::uint64_t last = std::uint64_t(start[k]) + std::uint64_t(count[k] - 1) * std::uint64_t(stride[k]);
        if (last >= var.lengths[static_cast<size_t>(k)]) return false;
    }
    return true;
}

// How many parts a read of `bytes` in `runs` runs is split into.
unsigned parts_for(const ncm::direct_source &source, const flight &in_flight, const ncm::run_plan &plan,
                   std::uint64_t bytes, std::uint64_t runs)
{
    if (!in_flight.alone() || source.threads() <= 1) return 1;
    if (bytes < split_minimum) {
        if (runs < split_runs_minimum) return 1;
        // Small runs pay only while the helpers find idle cores: with the
        // machine busy, waking them costs more than the reads (measured at a
        // load of 25 on 15 cores: twice the time of one thread).
        const unsigned cpus = usable_cpus();
        const auto parts = static_cast<unsigned>(std::min<std::uint64_t>({runs / runs_share, source.threads(), cpus}));
        double load = 0;
        if (parts <= 1 || ::getloadavg(&load, 1) != 1 || load + parts > cpus) return 1;
        return parts;
    }
    const std::uint64_t shares = bytes / split_share;
    unsigned parts = static_cast<unsigned>(std::min<std::uint64_t>({shares, source.threads(), usable_cpus()}));
    if (!plan.dense) parts = static_cast<unsigned>(std::min<std::uint64_t>(parts, runs));
    return parts;
}

ncm::run_plan plan_for(const direct_variable &var, int nd, const long *count, const long *stride)
{
    return ncm::plan_runs(nd, count, stride, var.steps.data(), var.xsz, direct_costs, buffer_limit);
}

// A read from a source that reads without the interpreter. Called with the
// interpreter held: allocates what the read needs, then releases the
// interpreter for the reading.
bool read_selection(const ncm::direct_source &source, const direct_variable &var, int nd, const long *start,
                    const long *count, const long *stride, char *data)
{
    const flight in_flight;
    if (nd == 0) {
        const ncm::interpreter_released released;
        return read_swapped(source.bytes(), data, var.xsz, var.begin, var.xsz);
    }
    std::unique_ptr<prepared_read> read;
    try {
        const ncm::run_plan plan = plan_for(var, nd, count, stride);
        read = std::make_unique<prepared_read>(source.bytes(), var, nd, start, count, stride, plan);
        read->split(parts_for(source, in_flight, plan, read->reader.bytes_read(), read->reader.runs()));
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (read->threads > 1) reads_split.fetch_add(1, std::memory_order_relaxed);
    const ncm::interpreter_released released;
    return read->read(data);
}

// A read from a Python reader: its runs are fetched in one call with the
// interpreter held, then read out of the fetched bytes without it. False with
// an exception.
bool fetch_and_read(const ncm::python_source &bytes, const direct_variable &var, int nd, const long *start,
                    const long *count, const long *stride, char *data)
{
    try {
        ncm::fetched_bytes fetched;
        bool done;
        if (nd == 0) {
            if (!bytes.fetch({ncm::byte_range{var.begin, var.xsz}}, fetched)) return false;
            done = read_swapped(fetched, data, var.xsz, var.begin, var.xsz);
        } else {
            prepared_read read(bytes, var, nd, start, count, stride, plan_for(var, nd, count, stride));
            std::vector<ncm::byte_range> ranges;
            read.reader.ranges(ranges);
            if (!bytes.fetch(std::move(ranges), fetched)) return false;
            read.reader.reread_from(fetched);
            read.split(1);
            const ncm::interpreter_released released;
            done = read.read(data);
        }
        if (!done) PyErr_SetString(PyExc_OSError, "the bytes fetched do not cover the read");
        return done;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
}

// A direct read that came short, from a source the library does not hold.
void truncated()
{
    PyErr_SetString(PyExc_OSError, "the source ended before the data asked for: the file is truncated");
}

// A read the direct path cannot make from a source the library does not hold
// either.
bool unreadable()
{
    PyErr_SetString(PyExc_OSError, "this part of the file cannot be read from its source");
    return false;
}

// The layout of the variable for a direct read, or null when the library reads it.
const direct_variable *readable(const ncm::direct_source *source, int varid, ncm::element_type type, int nd)
{
    if (!source) return nullptr;
    const direct_variable *layout = source->variable(varid);
    // The module's element type of the variable's own type holds each value
    // as the file does, only in the machine's byte order.
    if (!layout || ncm::element_of_nc_type(layout->type) != type || ncm::element_size(type) != layout->xsz ||
        static_cast<size_t>(nd) != layout->lengths.size())
        return nullptr;
    return layout;
}

// One past the last byte of the selection in the file: its last element is
// the farthest, since every step is positive. False when it does not fit, or
// when a position lies past a fixed dimension, which the library refuses.
bool selection_end(const direct_variable &var, int nd, const long *start, const long *count, const long *stride,
                   std::uint64_t *end)
{
    std::uint64_t at = var.begin, step;
    for (int k = 0; k < nd; ++k) {
        const std::uint64_t last = std::uint64_t(start[k]) + (count ? std::uint64_t(count[k] - 1) * stride[k] : 0);
        if (!(k == 0 && var.record) && last >= var.lengths[static_cast<size_t>(k)]) return false;
        if (__builtin_mul_overflow(last, var.steps[static_cast<size_t>(k)], &step) ||
            __builtin_add_overflow(at, step, &at))
            return false;
    }
    return !__builtin_add_overflow(at, var.xsz, end);
}

// One past the last byte of a fixed-size variable's data.
std::uint64_t variable_end(const direct_variable &var)
{
    std::uint64_t end = var.begin;
    for (size_t k = 0; k < var.lengths.size(); ++k) {
        if (var.lengths[k] == 0) return var.begin;
        end += (var.lengths[k] - 1) * var.steps[k];  // addressable: checked when laid out
    }
    return end + var.xsz;
}

void refuse_short_file(std::uint64_t size, std::uint64_t needed)
{
    PyErr_Format(PyExc_OSError,
                 "netcdf: the file is shorter than its header says: it ends at byte %llu, "
                 "the variable needs %llu",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed));
}

}  // namespace

int ncm::check_file_holds(const direct_source *source, int varid, element_type type, int nd, const long *start,
                          const long *count, const long *stride, bool fresh, held_region *held)
{
    *held = held_region{};
    const direct_variable *layout = readable(source, varid, type, nd);
    std::uint64_t end;
    if (!layout || !selection_end(*layout, nd, start, count, stride, &end)) return 0;
    std::uint64_t size = source->size(fresh || !source->reads());
    if (end > size) size = source->size(true);  // it may have grown since
    held->size = size;
    if (end <= size) return 0;
    if (!layout->record) {
        refuse_short_file(size, variable_end(*layout));
        return -1;
    }
    // Zeroed after the library's read; a source the library does not hold
    // is left to the direct path, which refuses what it cannot read.
    held->partial = source->library_reads();
    return 0;
}

void ncm::zero_unheld(const direct_source *source, int varid, element_type type, int nd, const long *start,
                      const long *count, const long *stride, const held_region &held, char *data)
{
    if (!held.partial) return;
    const direct_variable *layout = readable(source, varid, type, nd);
    if (!layout) return;
    // An odometer over the selection in C order; offsets only grow along it.
    std::vector<long> at(static_cast<size_t>(nd), 0);
    const unsigned xsz = layout->xsz;
    for (char *out = data;; out += xsz) {
        std::uint64_t offset = layout->begin;
        for (int k = 0; k < nd; ++k) {
            const std::uint64_t moved = count ? std::uint64_t(at[static_cast<size_t>(k)]) * stride[k] : 0;
            offset += (std::uint64_t(start[k]) + moved) * layout->steps[static_cast<size_t>(k)];
        }
        if (offset >= held.size) {
            std::memset(out, 0, xsz);
        } else if (offset + xsz > held.size) {
            // The bytes the file holds stay, the others are zero: the value's
            // leading (big-endian) bytes are its last ones in memory here.
            const size_t missing = static_cast<size_t>(offset + xsz - held.size);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            std::memset(out, 0, missing);
#else
            std::memset(out + (xsz - missing), 0, missing);
#endif
        }
        int k = nd - 1;
        for (; k >= 0; --k) {
            if (++at[static_cast<size_t>(k)] < (count ? count[k] : 1)) break;
            at[static_cast<size_t>(k)] = 0;
        }
        if (k < 0) break;
    }
}

bool ncm::direct_read(const ncm::direct_source *source, int varid, ncm::element_type type, int nd, const long *start,
                      const long *count, const long *stride, char *data)
{
    const direct_variable *layout = readable(source, varid, type, nd);
    if (!layout) return source && !source->library_reads() ? unreadable() : false;
    // Positions outside the variable go to the library, which refuses them
    // as it always does (with no data read: for other sources than a path it
    // holds no more than the header).
    if (!inside(*layout, nd, start, count, stride)) return counted(false);
    if (source->bytes().needs_interpreter())
        return counted(fetch_and_read(static_cast<const ncm::python_source &>(source->bytes()), *layout, nd, start,
                                      count, stride, data));
    const bool done = read_selection(*source, *layout, nd, start, count, stride, data);
    if (!done && !source->library_reads()) truncated();
    return counted(done);
}

bool ncm::direct_read_one(const ncm::direct_source *source, int varid, ncm::element_type type, int nd,
                          const long *position, char *data)
{
    if (source && source->bytes().needs_interpreter()) {
        // One element is one range: fetched as any other read.
        const ncm::per_dimension<long> ones(static_cast<size_t>(nd), 1);
        return ncm::direct_read(source, varid, type, nd, position, ones.data(), ones.data(), data);
    }
    const direct_variable *layout = readable(source, varid, type, nd);
    if (!layout) return source && !source->library_reads() ? unreadable() : false;
    std::uint64_t offset = layout->begin;
    for (int k = 0; k < nd; ++k) {
        if (position[k] < 0 || std::uint64_t(position[k]) >= layout->lengths[static_cast<size_t>(k)])
            return counted(false);
        offset += std::uint64_t(position[k]) * layout->steps[static_cast<size_t>(k)];
    }
    bool done;
    {
        const ncm::interpreter_released released;
        done = source->bytes().read(data, layout->xsz, offset);
    }
    if (done)
        ncm::swap_in_place(data, 1, layout->xsz);
    else if (!source->library_reads())
        truncated();
    return counted(done);
}

namespace {
std::atomic<unsigned long long> walked_opens{0}, late_library_opens{0};
}  // namespace

void ncm::count_walked_open() { walked_opens.fetch_add(1, std::memory_order_relaxed); }
void ncm::count_late_library_open() { late_library_opens.fetch_add(1, std::memory_order_relaxed); }

PyObject *ncm::direct_path_info(PyObject *, PyObject *)
{
    return Py_BuildValue("{s:K,s:K,s:K,s:s,s:K,s:K}", "reads", reads_done.load(), "declined", reads_declined.load(),
                         "split", reads_split.load(), "swap", ncm::swap_variant(), "walked_opens", walked_opens.load(),
                         "late_library_opens", late_library_opens.load());
}
