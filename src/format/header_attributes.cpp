/*
 * Gathers a header's attributes in two stages: during the walk, begin_list and add note only file
 * offsets, and finish then loads the span that covers them in one piece. Each add belongs to the
 * list begun last, so the calls must follow header order. Lookups through of work only after a
 * successful finish. A failed allocation, an exceeded limit or a short read drops the whole
 * collection, after which later calls do nothing.
 */
#include "format/header_attributes.h"

#include "format/descriptor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace ncm {

namespace {

bool is_ascii(std::string_view name)
{
    // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison without
    // the cast.
    return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether no two names are equal. Attribute lists are short as a rule; a
// long one is sorted instead of compared pair by pair.
bool all_different(std::vector<std::string_view> &names)
{
    // At 32 names the pairwise loop makes at most 496 comparisons and leaves the order alone.
    if (names.size() <= 32) {
        for (std::size_t i = 0; i < names.size(); ++i)
            for (std::size_t j = i + 1; j < names.size(); ++j)
                if (names[i] == names[j]) return false;
        return true;
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// Exactly n bytes at offset, or false.
bool read_fully(int fd, unsigned char *out, std::uint64_t n, std::uint64_t offset)
{
    return ncm::pread_up_to(fd, out, static_cast<std::size_t>(n), offset) == n;
}

}  // namespace

void header_attributes::drop()
{
    dropped_ = true;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<entry>().swap(entries_);
    std::vector<std::size_t>().swap(first_);
    bytes_.reset();
}

void header_attributes::begin_list()
{
    if (dropped_) return;
    try {
        first_.push_back(entries_.size());
    } catch (const std::bad_alloc &) {
        drop();
    }
}

void header_attributes::add(std::uint64_t name, std::uint32_t name_length, std::uint32_t type, std::uint64_t value,
                            std::uint64_t count, std::uint64_t value_bytes)
{
    if (dropped_) return;
    // The walk passes the header front to back, so the first name lies
    // lowest and every entry ends above the ones before. It has checked
    // every offset and size against the file's size: no sum can wrap.
    if (entries_.empty()) low_ = high_ = name;
    // The padding after the values is not counted, so the kept span ends at the last value's final
    // byte.
    const std::uint64_t high = value + value_bytes;
    if (entries_.size() >= max_entries || high - low_ > max_bytes) return drop();
    try {
        // The offsets fit in 32 bits because the span was just held to max_bytes, and the walk has
        // refused names longer than NC_MAX_NAME.
        entries_.push_back(entry{static_cast<std::uint32_t>(name - low_), static_cast<std::uint32_t>(value - low_),
                                 static_cast<std::uint32_t>(count), static_cast<std::uint16_t>(name_length),
                                 static_cast<std::uint16_t>(type)});
    } catch (const std::bad_alloc &) {
        return drop();
    }
    high_ = high;
}

void header_attributes::finish(int fd)
{
    if (dropped_) return;
    // A header without attributes has nothing to load, yet still counts as finished, so its owners
    // are found with empty lists.
    if (!entries_.empty()) {
        const std::uint64_t size = high_ - low_;
        bytes_.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(size)]);
        if (!bytes_ || !read_fully(fd, bytes_.get(), size, low_)) return drop();
    }
    finished_ = true;
}

void header_attributes::finish(const unsigned char *data, std::uint64_t available)
{
    if (dropped_) return;
    if (!entries_.empty()) {
        const std::uint64_t size = high_ - low_;
        if (high_ > available) return drop();
        bytes_.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(size)]);
        if (!bytes_) return drop();
        std::memcpy(bytes_.get(), data + low_, static_cast<std::size_t>(size));
    }
    finished_ = true;
}

header_attributes::owner header_attributes::of(int varid) const
{
    // The global list has index 0, so varid -1 maps there. With first_ = {0, 2, 2} and five
    // entries, varid 0 gets the empty range [2, 2) and varid 1, the last owner, gets [2, 5).
    const std::size_t k = static_cast<std::size_t>(varid) + 1;
    if (dropped_ || !finished_ || varid < -1 || k >= first_.size()) return owner{};
    const std::size_t end = k + 1 < first_.size() ? first_[k + 1] : entries_.size();
    owner o{entries_.data() + first_[k], entries_.data() + end, false};
    try {
        std::vector<std::string_view> names;
        names.reserve(o.size());
        for (const entry *e = o.begin; e != o.end; ++e) names.push_back(name(*e));
        o.plain = std::all_of(names.begin(), names.end(), is_ascii) && all_different(names);
    } catch (const std::bad_alloc &) {
        // The entries are still returned; only the promise about their names is withheld.
        o.plain = false;
    }
    return o;
}

std::string_view header_attributes::name(const entry &e) const
{
    const char *text = reinterpret_cast<const char *>(bytes_.get() + e.name);
    const void *nul = std::memchr(text, 0, e.name_length);
    return std::string_view(text,
                            nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - text) : e.name_length);
}

}  // namespace ncm
