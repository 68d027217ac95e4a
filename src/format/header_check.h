// Whether a walked classic-family header can stand for the library's own
// view of the file, so that a read-only open may answer from the walk and
// leave the library unopened until a call needs it.
#pragma once

#include "format/header_attributes.h"
#include "format/header_walk.h"

namespace ncm {

// True when the library opens a file with this header without complaint and
// describes it exactly as walked: every name non-empty, without a NUL and
// unique among its kind (attributes with plain names, header_attributes.h);
// at most one record dimension, used first only; dimension ids in range;
// counts within the library's limits (NC_MAX_DIMS, NC_MAX_VARS,
// NC_MAX_ATTRS, NC_MAX_VAR_DIMS); no variable of 2 GiB or more; the data of
// the variables laid out in header order after the header (the fixed-size
// ones, then the record ones), as the library requires at open; a stated
// record count (not the streaming marker). Anything else is the library's to
// judge: the open then asks it at once, as for other files.
bool walk_answers_open(const walked_header &header, const header_attributes &attributes);

}  // namespace ncm
