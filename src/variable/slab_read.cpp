/*
 * Weighs a strided library request against contiguous reads that are thinned out in memory, and
 * carries out the second. plan_slab_read estimates both costs and returns the dimension to block
 * on, the positions per block and the buffer size in elements. read_by_slabs must get that plan
 * with the same count, stride and elsize, and a buffer of at least that many elements. It reads
 * one bounding box per call, and slab_picker appends the selected elements to the result, so the
 * output pointer carries the position from slab to slab.
 */
#include "variable/slab_read.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ncm {

namespace {

// Rough costs measured on this library (nanoseconds): a strided request
// spends about this much per element selected; a contiguous request has a
// fixed cost per call and then copies from the page cache.
constexpr double cost_per_strided_element = 50.0;
// At these rates an extra call costs as much as reading 6000 bytes, so splitting a read pays only
// when it skips more than that.
constexpr double cost_per_call = 1500.0;
constexpr double cost_per_byte = 0.25;

// Elements from the first to the last selected position: count 3 with stride 4 spans 9. Working in
// double keeps huge strides from overflowing an integer.
double span_of(long count, long stride) { return count == 1 ? 1.0 : double(count - 1) * double(stride) + 1.0; }

// Copies the selected elements of one slab into the result, in C order.
class slab_picker {
public:
    slab_picker(int nd, const long *count, const long *stride, size_t elsize, const size_t *box)
        : nd_(nd), count_(count), stride_(stride), elsize_(elsize), box_(box)
    {
    }

    // The elements below dimension k of the slab, starting at src.
    char *pick(int k, const char *src, char *out) const
    {
        // Reached only when the blocked dimension is the last one, so that src is already a single
        // element.
        if (k == nd_) {
            std::memcpy(out, src, elsize_);
            return out + elsize_;
        }
        const size_t n = static_cast<size_t>(count_[k]);
        if (k == nd_ - 1) return pick_row(src, out, n, n == 1 ? 1 : static_cast<size_t>(stride_[k]));
        const size_t step = static_cast<size_t>(stride_[k]) * box_[k + 1] * elsize_;
        for (size_t j = 0; j < n; ++j) out = pick(k + 1, src + j * step, out);
        return out;
    }

private:
    template <class T>
    static char *copy_strided(const char *src, char *out, size_t n, size_t stride)
    {
        // Unsigned integers of the element's width carry the bits over unchanged, whatever the
        // netCDF type.
        const T *from = reinterpret_cast<const T *>(src);
        T *to = reinterpret_cast<T *>(out);
        for (size_t j = 0; j < n; ++j) to[j] = from[j * stride];
        return out + n * sizeof(T);
    }

    char *pick_row(const char *src, char *out, size_t n, size_t stride) const
    {
        if (stride == 1) {
            std::memcpy(out, src, n * elsize_);
            return out + n * elsize_;
        }
        switch (elsize_) {
        case 1: return copy_strided<uint8_t>(src, out, n, stride);
        case 2: return copy_strided<uint16_t>(src, out, n, stride);
        case 4: return copy_strided<uint32_t>(src, out, n, stride);
        case 8: return copy_strided<uint64_t>(src, out, n, stride);
        default:
            for (size_t j = 0; j < n; ++j) std::memcpy(out + j * elsize_, src + j * stride * elsize_, elsize_);
            return out + n * elsize_;
        }
    }

    int nd_;
    const long *count_;
    const long *stride_;
    size_t elsize_;
    const size_t *box_;
};

}  // namespace

slab_plan plan_slab_read(int nd, const long *count, const long *stride, size_t elsize)
{
    slab_plan best;
    double selected = 1.0;
    for (int i = 0; i < nd; ++i) selected *= double(count[i]);
    double best_cost = selected * cost_per_strided_element;
    const double copy_cost = selected * double(elsize) * cost_per_byte;
    const double limit = double(slab_memory_limit / elsize);

    std::vector<double> outer(static_cast<size_t>(nd) + 1, 1.0);  // selected positions before dimension d
    for (int i = 0; i < nd; ++i) outer[static_cast<size_t>(i) + 1] = outer[static_cast<size_t>(i)] * double(count[i]);

    double inner = 1.0;  // bounding-box elements after dimension d
    for (int d = nd - 1; d >= 0; --d) {
        if (inner <= limit) {
            // The most positions of d whose span still fits the limit. With limit 10, inner 2 and
            // stride 3 this gives 2: they span 4, or 8 elements, while three would need 14.
            const double fit = std::floor((limit / inner - 1.0) / double(stride[d])) + 1.0;
            const double widest = std::min(double(count[d]), fit);
            // A block of one position never reads the gaps along d, which wins when the stride is
            // wide; the widest block saves calls when it is narrow.
            for (double block : {1.0, widest}) {
                const double slab = ((block - 1.0) * double(stride[d]) + 1.0) * inner;
                const double calls = outer[static_cast<size_t>(d)] * std::ceil(double(count[d]) / block);
                const double cost = calls * cost_per_call + calls * slab * double(elsize) * cost_per_byte + copy_cost;
                // Strictly less, so a tie keeps the strided request or the plan found earlier.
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
    const slab_picker picker(nd, count, stride, elsize, box.data());
    const size_t block_step = static_cast<size_t>(stride[d]) * box[d + 1] * elsize;

    std::vector<long> position(static_cast<size_t>(d), 0);
    char *out = result;
    for (;;) {
        for (int i = 0; i < d; ++i) slab_start[i] = start[i] + position[i] * stride[i];
        for (long b = 0; b < count[d]; b += block) {
            const long n = std::min(block, count[d] - b);
            slab_start[d] = start[d] + b * stride[d];
            // The slab ends at its last selected position, not a full stride later, so it cannot
            // run past the dimension's end.
            slab_count[d] = n == 1 ? 1 : (n - 1) * stride[d] + 1;
            if (ncvarget(ncid, varid, slab_start.data(), slab_count.data(), buffer) == -1) {
                *error = ncerr;
                return -1;
            }
            for (long j = 0; j < n; ++j) out = picker.pick(d + 1, buffer + static_cast<size_t>(j) * block_step, out);
        }
        // The next selected position of the dimensions before d, last fastest.
        int i = d - 1;
        while (i >= 0 && ++position[i] == count[i]) position[i--] = 0;
        if (i < 0) break;
    }
    return 0;
}

}  // namespace ncm
