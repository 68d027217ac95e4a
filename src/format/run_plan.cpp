#include "format/run_plan.h"

#include "core/library_call.h"
#include "core/per_dimension.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ncm {

namespace {

// Positions from a dimension's first selected one to its last; the last lies
// inside the dimension, so this cannot overflow.
long span_of(long count, long stride) { return count == 1 ? 1 : (count - 1) * stride + 1; }

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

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

void slab_steps(int nd, const long *count, const long *stride, size_t elsize, std::uint64_t *step)
{
    std::uint64_t extent = elsize;
    for (int k = nd - 1; k >= 0; --k) {
        step[k] = extent;
        extent = saturating_product(extent, static_cast<std::uint64_t>(span_of(count[k], stride[k])));
    }
}

run_plan plan_slab_read(int nd, const long *count, const long *stride, size_t elsize)
{
    per_dimension<std::uint64_t> step(static_cast<size_t>(nd));
    slab_steps(nd, count, stride, elsize, step.data());
    return plan_runs(nd, count, stride, step.data(), elsize, library_costs, slab_memory_limit);
}

int read_by_slabs(const run_plan &plan, int ncid, int varid, int nd, const long *start, const long *count,
                  const long *stride, size_t elsize, char *buffer, char *result, int *error)
{
    const int d = plan.dim;
    const long block = static_cast<long>(plan.block);
    std::vector<long> slab_start(start, start + nd), slab_count(static_cast<size_t>(nd), 1);
    // box[k]: elements of the slab below dimension k, for the dimensions after d.
    std::vector<size_t> box(static_cast<size_t>(nd) + 1, 1);
    for (int k = nd - 1; k > d; --k) {
        slab_count[k] = span_of(count[k], stride[k]);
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
            if (ncvarget(ncid, varid, slab_start.data(), slab_count.data(), plan.dense ? out : buffer) == -1) {
                *error = ncm::v2_error_code();
                return -1;
            }
            if (plan.dense) {
                out += static_cast<size_t>(n) * box[d + 1] * elsize;
                continue;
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

run_plan plan_runs(int nd, const long *count, const long *stride, const std::uint64_t *step, size_t elsize,
                   const read_costs &c, size_t memory_limit)
{
    double selected = 1.0;
    for (int k = 0; k < nd; ++k) selected *= double(count[k]);
    const double pick_cost = selected * double(elsize) * c.per_pick_byte;

    // One element at a time: always possible, and dense.
    run_plan best{nd > 0 ? nd - 1 : 0, 1, true, elsize, 0, false};
    double best_cost = selected * (c.per_call + double(elsize) * c.per_byte);
    // One request for the whole selection, where there is one.
    if (c.per_element > 0 && selected * c.per_element < best_cost) {
        best_cost = selected * c.per_element;
        best = run_plan{};
        best.one_request = true;
    }

    per_dimension<double> outer(static_cast<size_t>(nd) + 1, 1.0);  // selected positions before dimension d
    for (int k = 0; k < nd; ++k) outer[static_cast<size_t>(k) + 1] = outer[static_cast<size_t>(k)] * double(count[k]);

    // Walking outwards: the bytes a run covers for one position of dimension
    // d, and whether those bytes are exactly the selected elements in order.
    std::uint64_t inner_span = elsize, dense_extent = elsize;
    bool inner_dense = true;
    for (int d = nd - 1; d >= 0; --d) {
        const double n = double(count[d]);
        const std::uint64_t position_step = saturating_product(std::uint64_t(stride[d]), step[d]);
        const double calls_one = outer[static_cast<size_t>(d)] * n;
        if (inner_dense) {
            // Runs of one position each go straight into the result.
            const double cost = calls_one * (c.per_call + double(inner_span) * c.per_byte);
            if (cost < best_cost) {
                best_cost = cost;
                best = {d, 1, true, inner_span, 0, false};
            }
            // So do runs of every position when they follow one another.
            if (count[d] == 1 || position_step == dense_extent) {
                const double span = (n - 1.0) * double(position_step) + double(inner_span);
                const double runs = outer[static_cast<size_t>(d)];
                const double whole = runs * (c.per_call + span * c.per_byte);
                if (whole <= best_cost) {
                    best_cost = whole;
                    best = {d, static_cast<size_t>(count[d]), true, inner_span, 0, false};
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
                    best = {d, static_cast<size_t>(block), false, inner_span, static_cast<size_t>(span), false};
                }
            }
        }
        // Dimension d joins the inner part.
        if (count[d] > 1) {
            inner_dense = inner_dense && position_step == dense_extent;
            dense_extent *= std::uint64_t(count[d]);
        }
        inner_span = saturating_sum(inner_span, saturating_product(std::uint64_t(count[d] - 1), position_step));
    }
    return best;
}

}  // namespace ncm
