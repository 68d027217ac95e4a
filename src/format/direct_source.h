// The module's own view of a classic-family file opened read-only: a
// descriptor of its own and where each variable's data lie, taken from the
// header walk and checked against what the library made of the same header.
// The direct read path reads through it without the library (and without the
// library lock); the record count a file's size can hold comes from it on
// both paths.
//
// A source is shared: the file object holds one reference until it is closed,
// and every direct read copies one (with the interpreter held) for as long as
// it runs, so the descriptor is closed only after the last read that uses it
// has finished, and its number cannot go to another file meanwhile.
#pragma once

#include "format/byte_source.h"
#include "format/descriptor.h"
#include "format/header_walk.h"

#include <netcdf.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace ncm {

// Where one variable's data lie, computed as the library computes it.
struct direct_variable {
    bool readable = false;    // the direct path may read it
    bool record = false;      // along the record dimension
    nc_type type = NC_NAT;    // the netCDF external type of its values
    unsigned xsz = 0;         // bytes per value in the file: 1, 2, 4 or 8
    std::uint64_t begin = 0;  // offset of the first value (of the first record)
    // Per dimension: the number of positions (for the record dimension the
    // records the library counted at open, at most what the file held then)
    // and the bytes from one position to the next (the record size for the
    // record dimension).
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint64_t> steps;
};

class direct_source {
  public:
    // The source of a file the library has just opened read-only as ncid,
    // from the probe made of it before the open; null when the walk's
    // layout and the library's inquiries disagree in any name, type, shape
    // or count, or the file at path is no longer the one walked. reads: the
    // direct path may read through it (else it only answers for the record
    // count). Makes its library inquiries in one bracket.
    static std::shared_ptr<direct_source> make(header_probe &&probe, const char *path, int ncid, bool reads,
                                               unsigned threads);
    // The same before any library open: the walk alone vouches for the
    // layout, and the source keeps the walked header for the file's answers
    // (its dimensions' names and lengths); library_agrees_locked compares it
    // with the library's view once the library opens the file. Null when the
    // layout is one this path leaves to the library.
    static std::shared_ptr<direct_source> make_walked(header_probe &&probe, bool reads, unsigned threads);
    // The same for another source's header (a copy of which it keeps), whose
    // bytes the direct path reads: every variable it can, the library the
    // rest from the header's image once it has opened it.
    static std::shared_ptr<direct_source> make_walked(const walked_header &header, std::shared_ptr<byte_source> bytes,
                                                      unsigned threads);
    // The same for a file the library opened in memory from the header (or
    // the whole contents) of another source, walked as `header` (a streaming
    // count replaced by streaming_records), whose bytes
    // the direct path then reads. library_reads: the library holds the whole
    // contents and may answer a read the direct path declines.
    static std::shared_ptr<direct_source> make(const walked_header &header, std::shared_ptr<byte_source> bytes,
                                               int ncid, bool reads, unsigned threads, bool library_reads);

    // The record count the library gives a streaming header (CDF-1, CDF-2)
    // for a file of `size` bytes: whole records after the start of the
    // record data. Another source's header goes to the library with it.
    static std::uint64_t streaming_records(const walked_header &header, std::uint64_t size);

    // The size the library gives a file of this header when it closes it:
    // the end of the last record for a file with record variables, else
    // the end of the last variable (its size rounded up to four bytes), else
    // the header's. UINT64_MAX when the layout is not one this path follows.
    static std::uint64_t extent(const walked_header &header);
    // The header a walked source answers from (make_walked), else null.
    const walked_header *header() const { return header_.get(); }
    // Whether the library's view of the file open as ncid is the walked
    // header: format, counts, names, lengths (the record count too, which
    // may have grown when records_may_grow), types and dimension ids.
    // Library calls only: for use inside a bracket.
    bool library_agrees_locked(int ncid, bool records_may_grow) const;

    const byte_source &bytes() const { return *bytes_; }
    bool library_reads() const { return library_reads_; }
    bool reads() const { return reads_; }
    // The most threads one read may use (1: never split).
    unsigned threads() const { return threads_; }
    // The variable's layout, null when the direct path does not read it.
    const direct_variable *variable(int varid) const;

    // Records the file can hold at its present size: for the streaming marker
    // the whole records after the start of the record data, as the format
    // defines that count; for a stated count every record that at least
    // begins in the file. UINT64_MAX when the file has no record variables.
    std::uint64_t records_held() const;
    // The same at the size the file had when it was walked (no fstat).
    std::uint64_t records_held_when_walked() const;
    std::uint64_t stated_records() const { return numrecs_; }

    // The file's size: as last seen, unless `fresh` asks the file again
    // (fstat). UINT64_MAX when fstat fails.
    std::uint64_t size(bool fresh) const;

  private:
    direct_source() = default;
    bool lay_out(const walked_header &header);
    bool check(const walked_header &header, int ncid, std::uint64_t size);
    std::uint64_t held_at(std::uint64_t size) const;

    std::shared_ptr<byte_source> bytes_;
    std::unique_ptr<walked_header> header_;
    bool library_reads_ = true;
    mutable std::atomic<std::uint64_t> size_{0};
    bool reads_ = false;
    unsigned threads_ = 1;
    bool streaming_ = false;
    std::uint64_t numrecs_ = 0;
    std::uint64_t begin_rec_ = 0;
    std::uint64_t recsize_ = 0;  // 0 when there are no record variables
    std::vector<direct_variable> vars_;
};

// Whether direct reads are allowed for files opened from now on: not when the
// environment variable VEXTRUM_NETCDF_DIRECT is "0" (environment.h). Read at
// each open.
bool direct_reads_allowed();

// The most threads one direct read of a file opened now may use: the
// environment variable VEXTRUM_NETCDF_THREADS (1 to 64; 1 never splits a
// read), else 4. Read at each open.
unsigned direct_read_threads();

}  // namespace ncm
