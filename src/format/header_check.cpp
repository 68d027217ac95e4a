// The check that lets a read-only open answer from the header walk. It is
// deliberately narrower than what the library accepts: a header it refuses
// goes to the library at open, which then decides (and reports) as always.
#include "format/header_check.h"

#include <netcdf.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace ncm {

namespace {

// Data of one variable (one record of a record variable) below this size, in
// every format: the 32-bit formats' limits on a variable's size, and the
// library's size marker for larger ones, never come into play.
constexpr std::uint64_t largest_variable = (std::uint64_t{1} << 31) - 4;

bool plain_name(const std::string &name) { return !name.empty() && name.find('\0') == std::string::npos; }

template <class Items>
bool unique_plain_names(const Items &items)
{
    std::vector<std::string_view> names;
    names.reserve(items.size());
    for (const auto &item : items) {
        if (!plain_name(item.name)) return false;
        names.emplace_back(item.name);
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// The attributes of one owner, as the walk kept them, are the library's.
bool plain_owner(const header_attributes &attributes, int varid, std::uint64_t natts)
{
    if (natts > NC_MAX_ATTRS) return false;
    const header_attributes::owner owner = attributes.of(varid);
    if (owner.size() != natts) return false;
    return natts == 0 || owner.plain;
}

// The bytes the library counts for a variable (for a record variable, one
// record): the values of its fixed dimensions, padded to 4 bytes. False
// when that reaches largest_variable.
bool variable_size(const walked_header &h, const walked_variable &v, std::uint64_t &size)
{
    std::uint64_t bytes = external_type_size(v.type, h.version == 5);
    if (bytes == 0) return false;
    for (size_t k = 0; k < v.dimids.size(); ++k) {
        const std::uint64_t length = h.dims[static_cast<size_t>(v.dimids[k])].length;
        if (length == 0) continue;  // the record dimension, first (checked before)
        if (__builtin_mul_overflow(bytes, length, &bytes) || bytes >= largest_variable) return false;
    }
    size = padded(bytes);
    return size < largest_variable;
}

}  // namespace

bool walk_answers_open(const walked_header &h, const header_attributes &attributes)
{
    if (h.version != 1 && h.version != 2 && h.version != 5) return false;
    if (h.version != 5 && h.numrecs == streaming_numrecs) return false;
    if (h.dims.size() > NC_MAX_DIMS || h.vars.size() > NC_MAX_VARS) return false;
    if (attributes.owners() != h.vars.size() + 1) return false;
    try {
        if (!unique_plain_names(h.dims) || !unique_plain_names(h.vars)) return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (std::count_if(h.dims.begin(), h.dims.end(), [](const walked_dimension &d) { return d.length == 0; }) > 1)
        return false;
    if (!plain_owner(attributes, -1, h.natts)) return false;

    // The fixed-size variables' data in their header order from the header's
    // end on, and the record variables' in theirs after them (the two kinds
    // may alternate in the header).
    std::uint64_t fixed_end = h.end, record_end = 0;
    bool any_record = false;
    for (size_t i = 0; i < h.vars.size(); ++i) {
        const walked_variable &v = h.vars[i];
        if (v.dimids.size() > NC_MAX_VAR_DIMS) return false;
        if (!plain_owner(attributes, static_cast<int>(i), v.natts)) return false;
        for (size_t k = 0; k < v.dimids.size(); ++k) {
            if (v.dimids[k] >= h.dims.size()) return false;
            if (k > 0 && h.dims[static_cast<size_t>(v.dimids[k])].length == 0) return false;
        }
        // CDF-1 offsets are signed 32-bit numbers to the library.
        if (h.version == 1 && v.begin > std::uint64_t(INT32_MAX)) return false;
        std::uint64_t size = 0;
        if (!variable_size(h, v, size)) return false;
        // The end of its data is a signed 64-bit offset to the library too.
        if (v.begin > std::uint64_t(INT64_MAX) - size) return false;
        const bool record = !v.dimids.empty() && h.dims[static_cast<size_t>(v.dimids[0])].length == 0;
        if (record) {
            if (!any_record) record_end = v.begin;
            if (v.begin < record_end) return false;
            any_record = true;
            record_end = v.begin + size;  // the walk bounds begin below 2^63
        } else {
            if (v.begin < fixed_end) return false;
            fixed_end = v.begin + size;
        }
    }
    // The first record variable's data after every fixed-size one's.
    if (any_record) {
        for (const walked_variable &v : h.vars) {
            const bool record = !v.dimids.empty() && h.dims[static_cast<size_t>(v.dimids[0])].length == 0;
            if (record) return v.begin >= fixed_end;
        }
    }
    return true;
}

}  // namespace ncm
