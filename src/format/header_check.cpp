// The check made before the library parses a classic-family header; the walk
// itself is in header_walk.cpp.
#include "format/header_check.h"

#include "format/header_walk.h"

int ncm::header_check(const char *path, ncm::header_attributes *attributes)
{
    return ncm::probe_header(path, false, attributes).status;
}
