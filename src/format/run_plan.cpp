#include "format/run_plan.h"

#include "core/library_call.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ncm {

namespace {

double span_of(long count, long stride) { return count == 1 ? 1.0 : double(count - 1) * double(stride) + 1.0; }

// n elements, `step` bytes apart, which need be no multiple of their size
// (the record size is not).
template <class T>
char *copy_strided(const char *src, char *out, size_t n, size_t step)
{
    for (size_t j = 0; j < n; ++j) {
        T v;
        std::memcpy(&v, src + j * step, sizeof v);
        std::memcpy(out + j * sizeof v, &v, sizeof v);
    }
    return out + n * sizeof(T);
}

// One row: n elements, `step` bytes apart.
char *pick_row(const char *src, char *out, size_t n, size_t step, size_t elsize)
{
    if (step == elsize || n == 1) {
        std::memcpy(out, src, n * elsize);
        return out + n * elsize;
    }
    switch (elsize) {
    case 1: return copy_strided<uint8_t>(src, out, n, step);
    case 2: return copy_strided<uint16_t>(src, out, n, step);
    case 4: return copy_strided<uint32_t>(src, out, n, step);
    case 8: return copy_strided<uint64_t>(src, out, n, step);
    default:
        for (size_t j = 0; j < n; ++j) std::memcpy(out + j * elsize, src + j * step, elsize);
        return out + n * elsize;
    }
}

}  // namespace

char *pick_elements(int first, int nd, const long *count, const size_t *step, size_t elsize, const char *src, char *out)
{
    if (first == nd) {
        std::memcpy(out, src, elsize);
        return out + elsize;
    }
    const size_t n = static_cast<size_t>(count[first]);
    if (first == nd - 1) return pick_row(src, out, n, step[first], elsize);
    for (size_t j = 0; j < n; ++j) out = pick_elements(first + 1, nd, count, step, elsize, src + j * step[first], out);
    return out;
}

slab_plan plan_slab_read(int nd, const long *count, const long *stride, size_t elsize)
{
    const read_costs &c = library_costs;
    slab_plan best;
    double selected = 1.0;
    for (int i = 0; i < nd; ++i) selected *= double(count[i]);
    double best_cost = selected * c.per_element;
    const double copy_cost = selected * double(elsize) * c.per_pick_byte;
    const double limit = double(slab_memory_limit / elsize);

    std::vector<double> outer(static_cast<size_t>(nd) + 1, 1.0);  // selected positions before dimension d
    for (int i = 0; i < nd; ++i) outer[static_cast<size_t>(i) + 1] = outer[static_cast<size_t>(i)] * double(count[i]);

    double inner = 1.0;  // bounding-box elements after dimension d
    for (int d = nd - 1; d >= 0; --d) {
        if (inner <= limit) {
            const double fit = std::floor((limit / inner - 1.0) / double(stride[d])) + 1.0;
            const double widest = std::min(double(count[d]), fit);
            for (double block : {1.0, widest}) {
                const double slab = ((block - 1.0) * double(stride[d]) + 1.0) * inner;
                const double calls = outer[static_cast<size_t>(d)] * std::ceil(double(count[d]) / block);
                const double cost = calls * c.per_call + calls * slab * double(elsize) * c.per_byte + copy_cost;
                if (cost < best_cost) {
                    best_cost = cost;
                    best = {true, d, static_cast<size_t>(block), static_cast<size_t>(slab)};
                }
            }
        }
        inner *= span_of(count[d], stride[d]);
    }
    return best;
}

int read_by_slabs(const slab_plan &plan, int ncid, int varid, int nd, const long *start, const long *count,
                  const long *stride, size_t elsize, char *buffer, char *result, int *error)
{
    const int d = plan.block_dim;
    const long block = static_cast<long>(plan.block);
    std::vector<long> slab_start(start, start + nd), slab_count(static_cast<size_t>(nd), 1);
    // box[k]: elements of the slab below dimension k, for the dimensions after d.
    std::vector<size_t> box(static_cast<size_t>(nd) + 1, 1);
    for (int k = nd - 1; k > d; --k) {
        slab_count[k] = static_cast<long>(span_of(count[k], stride[k]));
        box[k] = box[k + 1] * static_cast<size_t>(slab_count[k]);
    }
    // Bytes between neighbouring selected positions of each dimension in a slab.
    std::vector<size_t> step(static_cast<size_t>(nd), 0);
    for (int k = d; k < nd; ++k) step[k] = static_cast<size_t>(stride[k]) * box[k + 1] * elsize;
    const size_t block_step = step[d];

    std::vector<long> position(static_cast<size_t>(d), 0);
    char *out = result;
    for (;;) {
        for (int i = 0; i < d; ++i) slab_start[i] = start[i] + position[i] * stride[i];
        for (long b = 0; b < count[d]; b += block) {
            const long n = std::min(block, count[d] - b);
            slab_start[d] = start[d] + b * stride[d];
            slab_count[d] = n == 1 ? 1 : (n - 1) * stride[d] + 1;
            errno = 0;
            if (ncvarget(ncid, varid, slab_start.data(), slab_count.data(), buffer) == -1) {
                *error = ncm::v2_error_code();
                return -1;
            }
            for (long j = 0; j < n; ++j)
                out = pick_elements(d + 1, nd, count, step.data(), elsize, buffer + static_cast<size_t>(j) * block_step,
                                    out);
        }
        // The next selected position of the dimensions before d, last fastest.
        int i = d - 1;
        while (i >= 0 && ++position[i] == count[i]) position[i--] = 0;
        if (i < 0) break;
    }
    return 0;
}

}  // namespace ncm

namespace ncm {

run_plan plan_covering_runs(int nd, const long *count, const long *stride, const std::uint64_t *step, size_t elsize,
                            const read_costs &c, size_t memory_limit)
{
    double selected = 1.0;
    for (int k = 0; k < nd; ++k) selected *= double(count[k]);
    const double pick_cost = selected * double(elsize) * c.per_pick_byte;

    // One element at a time: always possible, and dense.
    run_plan best{nd > 0 ? nd - 1 : 0, 1, true, elsize, 0};
    double best_cost = selected * (c.per_call + double(elsize) * c.per_byte);

    std::vector<double> outer(static_cast<size_t>(nd) + 1, 1.0);  // selected positions before dimension d
    for (int k = 0; k < nd; ++k) outer[static_cast<size_t>(k) + 1] = outer[static_cast<size_t>(k)] * double(count[k]);

    // Walking outwards: the bytes a run covers for one position of dimension
    // d, and whether those bytes are exactly the selected elements in order.
    std::uint64_t inner_span = elsize, dense_extent = elsize;
    bool inner_dense = true;
    for (int d = nd - 1; d >= 0; --d) {
        const double n = double(count[d]);
        const std::uint64_t position_step = std::uint64_t(stride[d]) * step[d];
        const double calls_one = outer[static_cast<size_t>(d)] * n;
        if (inner_dense) {
            // Runs of one position each go straight into the result.
            const double cost = calls_one * (c.per_call + double(inner_span) * c.per_byte);
            if (cost < best_cost) {
                best_cost = cost;
                best = {d, 1, true, inner_span, 0};
            }
            // So do runs of every position when they follow one another.
            if (count[d] == 1 || position_step == dense_extent) {
                const double span = (n - 1.0) * double(position_step) + double(inner_span);
                const double runs = outer[static_cast<size_t>(d)];
                const double whole = runs * (c.per_call + span * c.per_byte);
                if (whole <= best_cost) {
                    best_cost = whole;
                    best = {d, static_cast<size_t>(count[d]), true, inner_span, 0};
                }
            }
        }
        if (double(inner_span) <= double(memory_limit)) {
            // Covering runs through a buffer: one position, or as many as fit.
            const double fit = std::floor((double(memory_limit) - double(inner_span)) / double(position_step)) + 1.0;
            const double widest = std::max(1.0, std::min(n, fit));
            for (double block : {1.0, widest}) {
                const double span = (block - 1.0) * double(position_step) + double(inner_span);
                const double calls = outer[static_cast<size_t>(d)] * std::ceil(n / block);
                const double cost = calls * (c.per_call + span * c.per_byte) + pick_cost;
                if (cost < best_cost) {
                    best_cost = cost;
                    best = {d, static_cast<size_t>(block), false, inner_span, static_cast<size_t>(span)};
                }
            }
        }
        // Dimension d joins the inner part.
        if (count[d] > 1) {
            inner_dense = inner_dense && position_step == dense_extent;
            dense_extent *= std::uint64_t(count[d]);
        }
        inner_span += std::uint64_t(count[d] - 1) * position_step;
    }
    return best;
}

}  // namespace ncm
