// One value per dimension of a variable, for the positions, counts and
// strides of a library request.
//
// Reads and writes of a few elements are dominated by fixed costs, and heap
// allocations were a good part of them: the values live in the object itself
// for the ranks files commonly have, and on the heap only beyond that. The
// library allows up to NC_MAX_VAR_DIMS dimensions, too many to keep every
// array of a request on the stack of a thread that may have a small one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

namespace ncm {

// T is a plain value type (positions, counts, index records).
template <class T, size_t Inline = 8>
class per_dimension {
  public:
    per_dimension() = default;
    // n values, all `value`; throws std::bad_alloc when the heap is needed
    // and has no room.
    explicit per_dimension(size_t n, T value = T()) : size_(n)
    {
        if (n > Inline) {
            heap_.reset(new T[n]);
            data_ = heap_.get();
        }
        std::fill_n(data_, n, value);
    }
    per_dimension(per_dimension &&other) noexcept { take(other); }
    per_dimension &operator=(per_dimension &&other) noexcept
    {
        if (this != &other) take(other);
        return *this;
    }
    per_dimension(const per_dimension &) = delete;
    per_dimension &operator=(const per_dimension &) = delete;

    T *data() { return data_; }
    const T *data() const { return data_; }
    size_t size() const { return size_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    T *begin() { return data_; }
    T *end() { return data_ + size_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }

  private:
    // Moves other's values here, leaving it empty.
    void take(per_dimension &other) noexcept
    {
        size_ = other.size_;
        if (other.heap_) {
            heap_ = std::move(other.heap_);
            data_ = heap_.get();
        } else {
            heap_.reset();
            std::copy_n(other.inline_, size_, inline_);
            data_ = inline_;
        }
        other.data_ = other.inline_;
        other.size_ = 0;
    }

    T inline_[Inline];
    std::unique_ptr<T[]> heap_;
    T *data_ = inline_;
    size_t size_ = 0;
};

}  // namespace ncm
