// A bounded look at a classic, 64-bit offset or CDF-5 header before the
// library parses it, so files that would make the library overrun a name
// buffer or divide by zero are refused first.
#pragma once

namespace ncm {
class header_attributes;
}

namespace ncm {
// 0 when the file may be handed to the library (also when it is not a file of
// those formats at all: the library then answers for it); otherwise the
// netCDF status to report (NC_ENOTNC for names longer than NC_MAX_NAME or a
// malformed header, NC_EBADTYPE for a type code outside the format's types).
// With attributes not null, the attributes of a header that passes are noted
// and read there (header_attributes.h); for other files it stays empty.
// Plain C work on the file: it is called inside the library call bracket.
int header_check(const char *path, ncm::header_attributes *attributes = nullptr);
}  // namespace ncm
