// A bounded walk over a classic (CDF-1), 64-bit offset (CDF-2) or CDF-5
// header, made before the library parses the same header.
//
// The library copies a name from the header whole into the caller's
// NC_MAX_NAME + 1 byte buffer, however long it is, and it divides by the size
// of a variable's type while it opens the file, a size that is zero for a type
// code the format does not have. Both are refused here first. Every count and
// length taken from the file is compared against the file's size before it is
// used, so a header that claims more than the file holds is refused without
// reading or allocating anything of that size.
//
// The same walk can keep what it passes (names, lengths, types, offsets) for
// the direct read path, which reads data without the library, and note where
// each attribute's name and values lie, for the open to take them from the
// file (header_attributes.h).
//
// The layout walked (big-endian throughout):
//   header   = magic numrecs dim_list gatt_list var_list
//   magic    = 'C' 'D' 'F' version            (1, 2 or 5)
//   list     = tag count [entry ...]          (tag: 4 bytes; count: 4, or 8 in CDF-5)
//   name     = count bytes, padded to 4
//   dim      = name length                    (length: 4, or 8 in CDF-5)
//   attr     = name nc_type count values      (nc_type: 4; values padded to 4)
//   var      = name ndims dimid... vatt_list nc_type vsize begin
//              (dimid and vsize: 4, or 8 in CDF-5; begin: 4 in CDF-1, 8 otherwise)
//
// Plain POSIX reads only: it runs inside the library call bracket.

#include "format/header_walk.h"

#include "format/header_attributes.h"

#include "core/types.h"

#include <netcdf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace ncm {

namespace {

constexpr std::uint32_t tag_dimension = 10;
constexpr std::uint32_t tag_variable = 11;
constexpr std::uint32_t tag_attribute = 12;

// Why a walk stopped early.
enum class walk_status { ok, malformed, bad_type };

// Reads the header front to back through a small window, never past the end
// of the file as it was when the walk began.
class header_reader {
  public:
    header_reader(int fd, std::uint64_t file_size) : fd_(fd), size_(file_size) {}
    // The first `available` bytes of a file of `size` bytes, in memory; a
    // read past them leaves the reader starved.
    header_reader(const unsigned char *memory, std::uint64_t available, std::uint64_t size)
        : fd_(-1), size_(size), memory_(memory), available_(available)
    {}
    bool starved() const { return starved_; }
    // The file's first bytes as the window holds them now, when it holds
    // the file from its start on (a short header is read in one piece).
    std::uint64_t held_from_start(const unsigned char **data) const
    {
        if (memory_ || window_start_ != 0) return 0;
        *data = window_;
        return window_len_;
    }

    std::uint64_t remaining() const { return size_ - pos_; }
    std::uint64_t position() const { return pos_; }

    // Copies the next n bytes into out and moves past them.
    bool read(unsigned char *out, std::size_t n)
    {
        if (n > remaining()) return false;
        while (n > 0) {
            if (pos_ < window_start_ || pos_ >= window_start_ + window_len_) {
                if (!fill()) return false;
            }
            std::size_t avail = static_cast<std::size_t>(window_start_ + window_len_ - pos_);
            std::size_t take = n < avail ? n : avail;
            std::memcpy(out, window_ + (pos_ - window_start_), take);
            out += take;
            pos_ += take;
            n -= take;
        }
        return true;
    }

    bool u32(std::uint32_t &out)
    {
        unsigned char b[4];
        if (!read(b, 4)) return false;
        out = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
              std::uint32_t(b[3]);
        return true;
    }

    bool u64(std::uint64_t &out)
    {
        unsigned char b[8];
        if (!read(b, 8)) return false;
        out = 0;
        for (unsigned char byte : b) out = (out << 8) | byte;
        return true;
    }

    // A big-endian number of 4 or 8 bytes. The format's 8-byte numbers are
    // signed and never negative; the library takes one with the top bit set
    // as a negative length, whose products end in a division by zero.
    bool number(std::size_t width, std::uint64_t &out)
    {
        if (width == 8) return u64(out) && out <= std::uint64_t(INT64_MAX);
        std::uint32_t v = 0;
        if (!u32(v)) return false;
        out = v;
        return true;
    }

    // Moves past n bytes that need not be looked at; false if the file ends first.
    bool skip(std::uint64_t n)
    {
        if (n > remaining()) return false;
        pos_ += n;
        return true;
    }

  private:
    // Loads the window from the current position onward.
    bool fill()
    {
        std::uint64_t want = remaining();
        if (want > sizeof window_) want = sizeof window_;
        std::size_t got = 0;
        if (memory_) {
            const std::uint64_t held = pos_ < available_ ? available_ - pos_ : 0;
            if (want > held) want = held;
            std::memcpy(window_, memory_ + pos_, static_cast<std::size_t>(want));
            window_start_ = pos_;
            window_len_ = want;
            starved_ = want == 0;
            return want > 0;
        }
        // Fewer on a read error, or when the file shrank under us.
        got = ncm::pread_up_to(fd_, window_, static_cast<std::size_t>(want), pos_);
        window_start_ = pos_;
        window_len_ = got;
        return got > 0;
    }

    int fd_;
    std::uint64_t size_;
    const unsigned char *memory_ = nullptr;
    std::uint64_t available_ = 0;
    bool starved_ = false;
    std::uint64_t pos_ = 0;
    std::uint64_t window_start_ = 0;
    std::uint64_t window_len_ = 0;
    unsigned char window_[8192];
};

class header_walk {
  public:
    // out, when not null, receives the layout; it is dropped (set to null)
    // when the header is larger than a layout is kept for. attributes, when
    // not null, notes the attributes.
    header_walk(header_reader &in, int version, std::unique_ptr<walked_header> *out, header_attributes *attributes)
        : in_(in), width_(version == 5 ? 8 : 4), begin_width_(version == 1 ? 4 : 8), cdf5_(version == 5), out_(out),
          attributes_(attributes)
    {
        if (layout()) layout()->version = version;
    }

    walk_status run()
    {
        // The record count. CDF-5's 8-byte count is refused past INT64_MAX,
        // the streaming marker (all bits set) included: the library takes it
        // for that many records, a length no interface above it can hold.
        std::uint64_t numrecs = 0;
        if (!in_.number(width_, numrecs)) return walk_status::malformed;
        if (layout()) layout()->numrecs = numrecs;
        walk_status s = dimensions();
        if (s == walk_status::ok) s = attributes(layout() ? &layout()->natts : nullptr);
        if (s == walk_status::ok) s = variables();
        if (s == walk_status::ok && layout()) layout()->end = in_.position();
        return s;
    }

  private:
    walked_header *layout() const { return out_ && *out_ ? out_->get() : nullptr; }

    // Gives up keeping the layout: the check goes on without it.
    void drop_layout()
    {
        if (out_) out_->reset();
    }

    // Keeps an entry, or drops the layout when memory runs out.
    template <class Vector, class Entry>
    Entry *keep(Vector &entries, Entry entry)
    {
        try {
            entries.push_back(std::move(entry));
            return &entries.back();
        } catch (const std::bad_alloc &) {
            drop_layout();
            return nullptr;
        }
    }

    // A list's tag and count. The library takes any tag when the count is
    // zero, and only the list's own tag otherwise.
    walk_status list_head(std::uint32_t expected_tag, std::uint64_t min_entry_size, std::uint64_t &count)
    {
        std::uint32_t tag = 0;
        if (!in_.u32(tag) || !in_.number(width_, count)) return walk_status::malformed;
        if (count == 0) return walk_status::ok;
        if (tag != expected_tag) return walk_status::malformed;
        // Every entry takes at least min_entry_size bytes of the file.
        if (count > in_.remaining() / min_entry_size) return walk_status::malformed;
        return walk_status::ok;
    }

    // A name; its bytes go to text when that is not null, its length to
    // *length_out when that is not null.
    walk_status name(std::string *text, std::uint64_t *length_out = nullptr)
    {
        std::uint64_t length = 0;
        if (!in_.number(width_, length)) return walk_status::malformed;
        if (length_out) *length_out = length;
        if (length > NC_MAX_NAME) return walk_status::malformed;
        if (text) {
            unsigned char bytes[NC_MAX_NAME];
            if (!in_.read(bytes, static_cast<std::size_t>(length)) || !in_.skip(padded(length) - length))
                return walk_status::malformed;
            try {
                text->assign(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(length));
            } catch (const std::bad_alloc &) {
                drop_layout();
            }
            return walk_status::ok;
        }
        if (!in_.skip(padded(length))) return walk_status::malformed;
        return walk_status::ok;
    }

    walk_status dimensions()
    {
        std::uint64_t count = 0;
        walk_status s = list_head(tag_dimension, 2 * width_, count);
        if (s == walk_status::ok && layout() && count > walk_limits::dims) drop_layout();
        for (std::uint64_t i = 0; s == walk_status::ok && i < count; ++i) {
            walked_dimension *dim = layout() ? keep(layout()->dims, walked_dimension{{}, 0}) : nullptr;
            s = name(dim ? &dim->name : nullptr);
            std::uint64_t length = 0;
            if (s == walk_status::ok && !in_.number(width_, length)) s = walk_status::malformed;
            if (s == walk_status::ok && dim && layout()) dim->length = length;
        }
        return s;
    }

    // An attribute list; its length goes to natts when that is not null.
    walk_status attributes(std::uint64_t *natts)
    {
        std::uint64_t count = 0;
        walk_status s = list_head(tag_attribute, 2 * width_ + 4, count);
        if (s == walk_status::ok && natts) *natts = count;
        if (s == walk_status::ok && attributes_) attributes_->begin_list();
        for (std::uint64_t i = 0; s == walk_status::ok && i < count; ++i) {
            const std::uint64_t name_at = in_.position() + width_;
            std::uint64_t name_length = 0;
            s = name(nullptr, &name_length);
            if (s != walk_status::ok) break;
            std::uint32_t type = 0;
            std::uint64_t nelems = 0;
            if (!in_.u32(type)) return walk_status::malformed;
            std::uint64_t size = external_type_size(type, cdf5_);
            if (size == 0) return walk_status::bad_type;
            if (!in_.number(width_, nelems)) return walk_status::malformed;
            if (nelems > in_.remaining() / size) return walk_status::malformed;
            if (attributes_)
                attributes_->add(name_at, static_cast<std::uint32_t>(name_length), type, in_.position(), nelems,
                                 nelems * size);
            if (!in_.skip(padded(nelems * size))) return walk_status::malformed;
        }
        return s;
    }

    walk_status variables()
    {
        std::uint64_t count = 0;
        // name length, ndims, an empty attribute list, type, vsize, begin
        std::uint64_t min_entry = width_ + width_ + (4 + width_) + 4 + width_ + begin_width_;
        walk_status s = list_head(tag_variable, min_entry, count);
        if (s == walk_status::ok && layout() && count > walk_limits::vars) drop_layout();
        for (std::uint64_t i = 0; s == walk_status::ok && i < count; ++i) {
            walked_variable *var = layout() ? keep(layout()->vars, walked_variable{{}, {}, 0, 0, 0}) : nullptr;
            s = name(var ? &var->name : nullptr);
            if (s != walk_status::ok) break;
            std::uint64_t ndims = 0;
            if (!in_.number(width_, ndims)) return walk_status::malformed;
            if (ndims > in_.remaining() / width_) return walk_status::malformed;
            if (layout() && ndims > walk_limits::var_dims) drop_layout();
            var = layout() ? var : nullptr;
            for (std::uint64_t d = 0; d < ndims; ++d) {
                std::uint64_t dimid = 0;
                if (!in_.number(width_, dimid)) return walk_status::malformed;
                if (var && layout() && !keep(var->dimids, dimid)) var = nullptr;
            }
            var = layout() ? var : nullptr;
            s = attributes(var ? &var->natts : nullptr);
            if (s != walk_status::ok) break;
            std::uint32_t type = 0;
            if (!in_.u32(type)) return walk_status::malformed;
            if (external_type_size(type, cdf5_) == 0) return walk_status::bad_type;
            std::uint64_t vsize, begin;
            if (!in_.number(width_, vsize) || !in_.number(begin_width_, begin)) return walk_status::malformed;
            if (var && layout()) {
                var->type = type;
                var->begin = begin;
            }
        }
        return s;
    }

    header_reader &in_;
    std::size_t width_;        // counts, lengths, dimension ids, vsize
    std::size_t begin_width_;  // a variable's begin offset
    bool cdf5_;
    std::unique_ptr<walked_header> *out_;
    header_attributes *attributes_;
};

int walk_status_code(walk_status s)
{
    switch (s) {
    case walk_status::ok: return 0;
    case walk_status::bad_type: return NC_EBADTYPE;
    case walk_status::malformed:
    default: return NC_ENOTNC;
    }
}

}  // namespace

// CDF-1 and CDF-2 have the classic six types, CDF-5 every type of the
// module's table.
std::uint64_t external_type_size(std::uint32_t type, bool cdf5)
{
    if (type > std::uint32_t(INT32_MAX)) return 0;
    const element_type element = element_of_nc_type(static_cast<nc_type>(type));
    if (element == element_type::none) return 0;
    const element_traits &row = traits_of(element);
    if (!cdf5 && !is_classic(row)) return 0;
    return row.size;
}

header_probe probe_header(const char *path, bool collect, header_attributes *attributes)
{
    header_probe probe;
    if (path == nullptr) return probe;
    // Non-blocking, so that a FIFO or a device does not stall this open; only
    // regular files are walked, directories and devices are left to the library.
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return probe;  // missing or unreadable: the library reports it
    descriptor file(fd);

    struct stat st;
    if (::fstat(file.get(), &st) != 0) return probe;
    // The library would wait on a FIFO or socket for a writer that may never
    // come; neither can hold a netCDF file, which needs positioned reads.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        probe.status = NC_ENOTNC;
        return probe;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 4) return probe;

    const auto size = static_cast<std::uint64_t>(st.st_size);
    header_reader in(file.get(), size);
    unsigned char magic[4];
    if (!in.read(magic, 4)) return probe;
    if (magic[0] != 'C' || magic[1] != 'D' || magic[2] != 'F') return probe;  // netCDF-4/HDF5 or no netCDF file at all
    int version = magic[3];
    if (version != 1 && version != 2 && version != 5) return probe;

    std::unique_ptr<walked_header> layout;
    if (collect) layout.reset(new (std::nothrow) walked_header);
    probe.status = walk_status_code(header_walk(in, version, collect ? &layout : nullptr, attributes).run());
    if (probe.status == 0 && attributes) {
        // The attributes of a short header are in the reader's window still.
        const unsigned char *held = nullptr;
        const std::uint64_t held_length = in.held_from_start(&held);
        if (held_length > 0 && attributes->within(held_length))
            attributes->finish(held, held_length);
        else
            attributes->finish(file.get());
    }
    if (probe.status == 0 && layout) {
        // Regular files ignore O_NONBLOCK (only regular files get here): the
        // descriptor is kept as it is, for positioned reads.
        probe.fd = std::move(file);
        probe.size = size;
        probe.device = st.st_dev;
        probe.inode = st.st_ino;
        probe.header = std::move(layout);
    }
    return probe;
}

header_probe probe_header_bytes(const unsigned char *data, std::uint64_t available, std::uint64_t size,
                                header_attributes *attributes, bool *starved)
{
    header_probe probe;
    *starved = false;
    header_reader in(data, available, size);
    unsigned char magic[4];
    if (!in.read(magic, 4) || magic[0] != 'C' || magic[1] != 'D' || magic[2] != 'F' ||
        (magic[3] != 1 && magic[3] != 2 && magic[3] != 5)) {
        *starved = in.starved();
        probe.status = NC_ENOTNC;
        return probe;
    }
    std::unique_ptr<walked_header> layout(new (std::nothrow) walked_header);
    if (!layout) {
        probe.status = NC_ENOMEM;
        return probe;
    }
    probe.status = walk_status_code(header_walk(in, magic[3], &layout, attributes).run());
    if (in.starved()) {
        *starved = true;
        return probe;
    }
    // Without the layout (a header past the walk's limits) there is nothing
    // to read the data by.
    if (probe.status == 0 && !layout) probe.status = NC_ENOMEM;
    if (probe.status == 0 && attributes) attributes->finish(data, available);
    if (probe.status == 0) {
        probe.size = size;
        probe.header = std::move(layout);
    }
    return probe;
}

}  // namespace ncm
