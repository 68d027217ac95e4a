// The module's own bounded walk over a classic (CDF-1), 64-bit offset (CDF-2)
// or CDF-5 header: the check made before the library parses a header, and the
// layout that the direct read path works from.
#pragma once

#include "format/descriptor.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ncm {

// Names, attribute values and the sizes of variables take a multiple of 4
// bytes in the file: n bytes and the padding after them.
constexpr std::uint64_t padded(std::uint64_t n) { return n + ((4 - n % 4) % 4); }

class header_attributes;

struct walked_dimension {
    std::string name;
    std::uint64_t length;  // 0 for the record dimension
};

struct walked_variable {
    std::string name;
    std::vector<std::uint64_t> dimids;
    std::uint32_t type;
    std::uint64_t natts;
    std::uint64_t begin;  // offset of the data (of its first record)
};

// What a walk found: the header as the file states it. Collected only when
// asked for, and only for headers of a size a program can mean (see
// walk_limits); the check itself never allocates from what the file claims.
struct walked_header {
    int version = 0;            // 1, 2 or 5
    std::uint64_t numrecs = 0;  // as stored (0xFFFFFFFF: the streaming marker)
    std::uint64_t end = 0;      // bytes the header takes
    std::uint64_t natts = 0;    // global attributes
    std::vector<walked_dimension> dims;
    std::vector<walked_variable> vars;
};

// The streaming marker of CDF-1 and CDF-2: the record count is left to the
// file's size.
constexpr std::uint64_t streaming_numrecs = 0xFFFFFFFFu;

// Beyond these the walk still checks the header but keeps no layout.
struct walk_limits {
    static constexpr std::uint64_t dims = 1 << 16;
    static constexpr std::uint64_t vars = 1 << 16;
    static constexpr std::uint64_t var_dims = 1024;  // NC_MAX_VAR_DIMS
};

// The result of looking at a file before the library opens it.
struct header_probe {
    int status = 0;          // 0, or the netCDF status to report
    descriptor fd;           // the walked file, when kept
    std::uint64_t size = 0;  // its size when it was walked
    dev_t device = 0;        // and its device and inode then
    ino_t inode = 0;
    std::unique_ptr<walked_header> header;  // the layout, when collected
};

// Looks at the file at path: 0 when it may be handed to the library (also when
// it is not a file of these formats at all: the library then answers for it);
// otherwise NC_ENOTNC (a name longer than NC_MAX_NAME, a malformed header) or
// NC_EBADTYPE (a type code outside the format's types). With collect set, a
// classic-family header that passes is also returned with the descriptor it
// was read through; with attributes not null, its attributes are noted and
// read there (header_attributes.h). Plain POSIX work: it may run inside the
// library bracket.
header_probe probe_header(const char *path, bool collect, header_attributes *attributes = nullptr);

// The same walk over the first `available` bytes of a file of `size` bytes
// held in memory at data, for sources other than a path; the layout is always
// collected (status NC_ENOMEM when it cannot be). When the walk needs bytes
// past `available`, *starved is set and nothing else counts: the caller
// fetches more and walks again, with fresh attributes.
header_probe probe_header_bytes(const unsigned char *data, std::uint64_t available, std::uint64_t size,
                                header_attributes *attributes, bool *starved);

// External size of one value of a type in a format (cdf5: the CDF-5 types
// count too), 0 for a code the format lacks.
std::uint64_t external_type_size(std::uint32_t type, bool cdf5);

}  // namespace ncm
