// Opening a file from a source other than a path: a buffer read in place, the
// descriptor behind a file object, or a Python reader (file objects without
// one, fsspec files). The header is walked from the source's first bytes
// (one block, then the rest in one more fetch when it is longer), and the
// library opens the header's bytes alone in memory, so that every data read
// goes to the module's own reader over the source. Only other contents of a
// buffer (netCDF-4) go to the library whole.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/ownership.h"
#include "format/byte_source.h"
#include "format/header_attributes.h"
#include "format/header_walk.h"

#include <cstdint>
#include <memory>

namespace ncm {

// What the library opens in memory, kept until the file has been closed.
struct source_image {
    std::shared_ptr<byte_source> bytes;
    std::unique_ptr<walked_header> header;  // null for netCDF-4 contents in a buffer
    header_attributes attributes;
    std::unique_ptr<unsigned char[]> copy;  // the header's bytes, when the image is them
    const unsigned char *image = nullptr;
    std::uint64_t image_size = 0;
    bool library_reads = false;  // the image is the whole file
    owned name;                  // str: what the file calls itself

    // The Python objects behind the source (a reader, a buffer's exporter),
    // for the collector.
    int traverse(visitproc visit, void *arg) const
    {
        if (bytes)
            if (const int visited = bytes->traverse(visit, arg)) return visited;
        Py_VISIT(name.get());
        return 0;
    }
};

// Whether the object is a source other than a path: anything but str, bytes
// and os.PathLike.
bool is_source_object(PyObject *object);

// Prepares the source for an open: options (a dict or null) go to the reader
// of a file object. Null with an exception: TypeError for a text-mode file
// object or an object that is no source, OSError for bytes that are no
// classic-family file (or netCDF-4 contents outside a buffer).
std::unique_ptr<source_image> prepare_source(PyObject *object, PyObject *options);

}  // namespace ncm
