// The attributes of a classic-family header as the file states them, kept by
// the walk made before the library opens the file.
//
// Reading an attribute through the library takes two calls by name (its type
// and length, then its value), and the library normalises the name's Unicode
// form and searches the attribute list on each: for files of many attributes
// that is most of the open. The walk passes every attribute anyway, so it
// notes where each one's name and values lie; once the whole header has
// passed, the part that holds them is read in one piece, and the open takes
// the values from there where that is sure to give what the library would
// (owner::plain, and the checks in attributes.cpp).
//
// Plain C++ without interpreter objects: it is filled inside the library
// bracket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ncm {

class header_attributes {
  public:
    // One attribute: where its name and its values lie among the kept bytes
    // (which max_bytes keeps below 4 GiB).
    struct entry {
        std::uint32_t name;
        std::uint32_t value;  // big-endian, as in the file
        std::uint32_t count;  // number of values
        std::uint16_t name_length;
        std::uint16_t type;  // the netCDF type code
    };

    // The attributes of one owner: the file (NC_GLOBAL) or one variable.
    struct owner {
        const entry *begin = nullptr;
        const entry *end = nullptr;
        // Every name is ASCII up to its first NUL, and no two are equal that
        // far: the library's lookup by name, which compares names up to the
        // first NUL after putting the one asked for into Unicode normal form
        // C, then finds each attribute itself, so its values are the ones
        // kept here.
        bool plain = false;
        std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    };

    // Collection, in header order: the global list first, then each
    // variable's. A collection that outgrows its limits is dropped, and the
    // walk goes on checking without it.
    void begin_list();
    void add(std::uint64_t name, std::uint32_t name_length, std::uint32_t type, std::uint64_t value,
             std::uint64_t count, std::uint64_t value_bytes);
    // Reads the names and values from the file (fd, walked as it was); a read
    // that comes up short drops the collection.
    void finish(int fd);
    // The same from the file's first `available` bytes, in memory.
    void finish(const unsigned char *data, std::uint64_t available);
    bool dropped() const { return dropped_; }
    // Whether the names and values noted lie in the file's first n bytes.
    bool within(std::uint64_t n) const { return entries_.empty() || high_ <= n; }

    // Use: the attributes of NC_GLOBAL (-1) or of variable varid as the walk
    // found them; none when the collection was dropped or has no such owner.
    owner of(int varid) const;
    // The owners found: the file and each variable, or 0 when dropped.
    std::size_t owners() const { return dropped_ || !finished_ ? 0 : first_.size(); }
    // An attribute's name up to its first NUL, and its values.
    std::string_view name(const entry &e) const;
    const unsigned char *values(const entry &e) const { return bytes_.get() + e.value; }

    // Beyond these the collection is dropped and the open asks the library:
    // the walk keeps no more than a program can mean.
    static constexpr std::uint64_t max_bytes = std::uint64_t{256} << 20;
    static_assert(max_bytes <= UINT32_MAX, "entries hold 32-bit offsets");
    static constexpr std::uint64_t max_entries = std::uint64_t{4} << 20;

  private:
    void drop();

    std::vector<entry> entries_;
    std::vector<std::size_t> first_;  // per owner, its first entry
    std::uint64_t low_ = 0;           // the file's bytes kept: [low_, high_), set by the first entry
    std::uint64_t high_ = 0;
    std::unique_ptr<unsigned char[]> bytes_;
    bool finished_ = false;
    bool dropped_ = false;
};

}  // namespace ncm
