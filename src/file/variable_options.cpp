/*
 * Turns the arguments of createVariable into checked settings and then into netCDF definition
 * calls. datatype_argument first fixes the netCDF type, because the fill value and the
 * quantization limits are judged against it. parse_variable_options then runs the keyword parsers
 * in turn, each writing into one shared variable_options, and finishes with rules that depend on
 * the file format. Nothing touches the file until apply_storage, which passes the finished options
 * to the library for a variable that is already defined. Parsing failures are Python exceptions
 * with -1, while apply_storage returns a netCDF status and sets no exception.
 */
#include "file/variable_options.h"

#include "core/types.h"
#include "numpy/array.h"

#include <netcdf_filter.h>

#include <cstring>
#include <string>

namespace ncm {

namespace {

// NumPy's names of the element types, in the order of the enumeration.
constexpr const char *dtype_names[] = {"S1",     "int8",  "uint8",  "int16",   "uint16", "int32",
                                       "uint32", "int64", "uint64", "float32", "float64"};
// The names are looked up by the numeric value of element_type, so a type added to the enumeration
// without a name here would read past the array. The assertion checks the count only; the order
// has to be kept by hand.
static_assert(sizeof dtype_names / sizeof dtype_names[0] == element_type_count, "one name per element type");

// Formats without all_types have just the classic element types, so this one test decides both
// what datatype_argument accepts and what its error message lists.
bool format_has(const file_format &format, const element_traits &row) { return format.all_types || is_classic(row); }

bool is_netcdf4(const file_format &format) { return ncm::is_netcdf4(format.number); }

// Builds the list of accepted types from element_table at the time of the error, so the message
// follows the format: a row is named only if format_has lets it through. Returns -1 so that the
// caller can return the call directly.
int refuse_datatype(PyObject *datatype, const file_format &format)
{
    std::string accepted;
    for (const element_traits &row : element_table) {
        if (!format_has(format, row)) continue;
        if (!accepted.empty()) accepted += ", ";
        accepted += std::string("'") + row.typecode + "' or " + dtype_names[static_cast<size_t>(row.type)];
    }
    PyErr_Format(PyExc_TypeError,
                 "createVariable(): the type must be a typecode or a NumPy dtype that %s files have (%s), not %R",
                 format.name, accepted.c_str(), datatype);
    return -1;
}

// A truth value; -1 with an exception.
int truth(PyObject *value) { return PyObject_IsTrue(value); }

// None counts as not given, so passing a keyword as None is the same as leaving it out. False and
// 0 are given values.
bool given(PyObject *value) { return value && value != Py_None; }

// An integer keyword; -1 with an exception (*result untouched).
int integer(PyObject *value, const char *keyword, long *result)
{
    // bool is a subclass of int in Python, so without the second test complevel=True would quietly
    // become level 1. The index test lets NumPy integers in and keeps floats out.
    if (!PyIndex_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "createVariable(): %s= must be an integer, not %.200s", keyword,
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    const long n = PyLong_AsLong(value);
    // -1 is also a legitimate value, for example a zstd level, so only a pending exception marks a
    // failure. A number too large for a C long ends here with OverflowError.
    if (n == -1 && PyErr_Occurred()) return -1;
    *result = n;
    return 0;
}

// A str keyword; null with TypeError.
const char *text(PyObject *value, const char *keyword)
{
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "createVariable(): %s= must be a str, not %.200s", keyword,
                     Py_TYPE(value)->tp_name);
        return nullptr;
    }
    // The pointer belongs to the str object and lives only as long as that object does. It is
    // null, with an exception set, for a str that has no UTF-8 form, such as one with a lone
    // surrogate.
    return PyUnicode_AsUTF8(value);
}

// The message is a format string with exactly one %s for the keyword. Messages with nothing to
// insert end in %s and are passed an empty string, so a literal percent sign in a message would
// have to be doubled.
int refuse(const char *message, const char *keyword)
{
    PyErr_Format(PyExc_ValueError, message, keyword);
    return -1;
}

int refuse_for_format(const file_format &format, const char *keyword)
{
    PyErr_Format(PyExc_ValueError,
                 "createVariable(): %s files cannot hold %s=: they store every variable uncompressed, in one piece "
                 "and big-endian (NETCDF4_CLASSIC files take the storage options)",
                 format.name, keyword);
    return -1;
}

// One row ties together the Python spelling, the enumeration value, the HDF5 filter number and the
// level range. Parsing, the availability check and apply_storage all read the same row.
struct compressor_entry {
    const char *name;
    compressor which;
    unsigned filter;
    int lowest, highest, default_level;  // the levels the library takes
};
constexpr compressor_entry compressors[] = {
    {"zlib", compressor::zlib, H5Z_FILTER_DEFLATE, 0, 9, 4},
    {"zstd", compressor::zstd, H5Z_FILTER_ZSTD, -131072, 22, 4},
    {"bzip2", compressor::bzip2, H5Z_FILTER_BZIP2, 1, 9, 4},
};

// compressor::none has no row and falls through to the first one, zlib. Callers therefore have to
// handle none themselves or leave the result unused, as apply_storage does with the level.
const compressor_entry &entry_of(compressor which)
{
    for (const compressor_entry &entry : compressors)
        if (entry.which == which) return entry;
    return compressors[0];
}

// The limits are in the unit of the mode: decimal digits for BitGroom and GranularBitRound, bits
// for BitRound. So significant_digits=10 on a float variable is refused with BitGroom, whose limit
// is 7, and accepted with BitRound, whose limit is 23.
struct quantize_entry {
    const char *name;
    int mode;
    int float_most, double_most;  // the most digits (or bits) the mode keeps
};
constexpr quantize_entry quantize_modes[] = {
    {"BitGroom", NC_QUANTIZE_BITGROOM, NC_QUANTIZE_MAX_FLOAT_NSD, NC_QUANTIZE_MAX_DOUBLE_NSD},
    {"GranularBitRound", NC_QUANTIZE_GRANULARBR, NC_QUANTIZE_MAX_FLOAT_NSD, NC_QUANTIZE_MAX_DOUBLE_NSD},
    {"BitRound", NC_QUANTIZE_BITROUND, NC_QUANTIZE_MAX_FLOAT_NSB, NC_QUANTIZE_MAX_DOUBLE_NSB},
};

int parse_fill_value(PyObject *value, nc_type type, variable_options *options)
{
    if (!given(value)) return 0;
    // The test is for the False object itself, not for a false value: fill_value=0 goes on to be
    // converted and becomes an ordinary fill value of zero.
    if (value == Py_False) {
        options->no_fill = true;
        return 0;
    }
    const element_type element = element_of_nc_type(type);
    if (element == element_type::none) return 0;  // the definition itself is refused
    auto converted = owned::steal(array_from_object(value, element, 0, 1));
    if (!converted) return -1;
    if (array_size(converted.get()) != 1) {
        PyErr_SetString(PyExc_ValueError, "createVariable(): fill_value= must be one value");
        return -1;
    }
    // Ownership of the converted array moves into the options, which keep it alive until they are
    // destroyed.
    options->fill_value = std::move(converted);
    return 0;
}

// The order matters: compression= is read first, zlib= is reconciled with it, and only then can
// complevel= be checked against the range of the compressor that was chosen.
int parse_compression(const variable_keywords &keywords, variable_options *options)
{
    if (given(keywords.compression)) {
        const char *name = text(keywords.compression, "compression");
        if (!name) return -1;
        bool known = false;
        for (const compressor_entry &entry : compressors) {
            if (std::strcmp(entry.name, name) != 0) continue;
            options->compression = entry.which;
            known = true;
        }
        if (!known) {
            PyErr_Format(PyExc_ValueError,
                         "createVariable(): compression= takes 'zlib', 'zstd' or 'bzip2' (or None), not %R",
                         keywords.compression);
            return -1;
        }
    }
    if (given(keywords.zlib)) {
        const int on = truth(keywords.zlib);
        if (on < 0) return -1;
        // zlib=True beside compression='zlib' is a harmless repetition; beside 'zstd' it is a
        // conflict. zlib=False never cancels compression=, since the tests below also need a true
        // value.
        if (on && options->compression != compressor::none && options->compression != compressor::zlib)
            return refuse("createVariable(): zlib=True and compression=%s ask for two compressors",
                          compressor_name(options->compression));
        // Remembers which spelling the caller used, so that a refusal for a netCDF-3 file names
        // zlib= rather than a compression= that was never passed. It has to run before the next
        // line sets the compressor.
        if (on && options->compression == compressor::none) options->compression_keyword = "zlib";
        if (on) options->compression = compressor::zlib;
    }
    if (given(keywords.complevel)) {
        long level;
        if (integer(keywords.complevel, "complevel", &level) < 0) return -1;
        if (options->compression == compressor::none)
            return refuse("createVariable(): complevel= takes effect only with compression= (or zlib=True)%s", "");
        const compressor_entry &entry = entry_of(options->compression);
        // The range differs by compressor: level 0 is valid for zlib but refused for bzip2, which
        // starts at 1, and -5 is valid for zstd alone.
        if (level < entry.lowest || level > entry.highest) {
            PyErr_Format(PyExc_ValueError, "createVariable(): complevel= for %s is %d to %d, not %ld", entry.name,
                         entry.lowest, entry.highest, level);
            return -1;
        }
        options->complevel = static_cast<int>(level);
        options->complevel_given = true;
    }
    return 0;
}

int parse_layout(const variable_keywords &keywords, const std::vector<size_t> &lengths, variable_options *options)
{
    if (given(keywords.shuffle)) {
        const int on = truth(keywords.shuffle);
        if (on < 0) return -1;
        // Stored as 0 or 1 beside the initial -1, because an explicit shuffle=False must later
        // switch off the default shuffle of zlib. fletcher32 below has no such default, so a plain
        // bool is enough for it.
        options->shuffle = on;
    }
    if (given(keywords.fletcher32)) {
        const int on = truth(keywords.fletcher32);
        if (on < 0) return -1;
        options->fletcher32 = on != 0;
    }
    if (given(keywords.contiguous)) {
        const int on = truth(keywords.contiguous);
        if (on < 0) return -1;
        options->contiguous = on;
    }
    if (given(keywords.chunksizes)) {
        const auto items = owned::steal(PySequence_Fast(keywords.chunksizes, "createVariable(): chunksizes= must "
                                                                             "be a sequence of integers"));
        if (!items) return -1;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        // A variable without dimensions has no lengths, so an empty sequence passes here and
        // leaves chunksizes empty, the same as not given.
        if (static_cast<size_t>(n) != lengths.size()) {
            PyErr_Format(PyExc_ValueError, "createVariable(): chunksizes= needs one size per dimension (%zu), not %zd",
                         lengths.size(), n);
            return -1;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            long size;
            if (integer(PySequence_Fast_GET_ITEM(items.get(), i), "chunksizes", &size) < 0) return -1;
            const size_t length = lengths[static_cast<size_t>(i)];
            // Length 0 marks the unlimited dimension, which sets no upper bound. With lengths {0,
            // 100}, chunksizes=(500, 50) passes, while (500, 200) is refused at dimension 1.
            if (size < 1 || (length > 0 && static_cast<size_t>(size) > length)) {
                PyErr_Format(PyExc_ValueError,
                             "createVariable(): chunksizes=: a chunk of dimension %zd is 1 to %zu long, not %ld", i,
                             length, size);
                return -1;
            }
            options->chunksizes.push_back(static_cast<size_t>(size));
        }
    }
    if (given(keywords.endian)) {
        const char *name = text(keywords.endian, "endian");
        if (!name) return -1;
        if (std::strcmp(name, "native") == 0)
            options->endian = NC_ENDIAN_NATIVE;
        else if (std::strcmp(name, "little") == 0)
            options->endian = NC_ENDIAN_LITTLE;
        else if (std::strcmp(name, "big") == 0)
            options->endian = NC_ENDIAN_BIG;
        else
            return refuse("createVariable(): endian= takes 'native', 'little' or 'big'%s", "");
    }
    return 0;
}

int parse_quantize(const variable_keywords &keywords, nc_type type, variable_options *options)
{
    // quantize_mode= alone is an error rather than being ignored, since without a digit count it
    // would have no effect. With digits but no mode, the first row, BitGroom, applies.
    if (!given(keywords.significant_digits)) {
        if (given(keywords.quantize_mode))
            return refuse("createVariable(): quantize_mode= takes effect only with significant_digits=%s", "");
        return 0;
    }
    long digits;
    if (integer(keywords.significant_digits, "significant_digits", &digits) < 0) return -1;
    const quantize_entry *mode = &quantize_modes[0];
    if (given(keywords.quantize_mode)) {
        const char *name = text(keywords.quantize_mode, "quantize_mode");
        if (!name) return -1;
        mode = nullptr;
        for (const quantize_entry &entry : quantize_modes)
            if (std::strcmp(entry.name, name) == 0) mode = &entry;
        if (!mode)
            return refuse("createVariable(): quantize_mode= takes 'BitGroom', 'GranularBitRound' or 'BitRound'%s", "");
    }
    if (type != NC_FLOAT && type != NC_DOUBLE)
        return refuse("createVariable(): significant_digits= quantizes float and double variables only%s", "");
    // The limit depends on both the mode and the variable's type, so it can be looked up only
    // after the mode is settled and the type is known to be float or double.
    const int most = type == NC_FLOAT ? mode->float_most : mode->double_most;
    if (digits < 1 || digits > most) {
        PyErr_Format(PyExc_ValueError, "createVariable(): significant_digits= with %s is 1 to %d here, not %ld",
                     mode->name, most, digits);
        return -1;
    }
    options->significant_digits = static_cast<int>(digits);
    options->quantize_mode = mode->mode;
    return 0;
}

// The first keyword asked for that a netCDF-3 file cannot hold, or null.
// Asking for what such a file does anyway (contiguous=True, endian="big" or
// "native", shuffle=False) is no option at all.
const char *beyond_netcdf3(const variable_options &options)
{
    // complevel= and quantize_mode= need no tests of their own: parsing has already refused them
    // without a compressor or significant_digits=.
    if (options.compression != compressor::none) return options.compression_keyword;
    if (options.shuffle == 1) return "shuffle";
    if (options.fletcher32) return "fletcher32";
    if (!options.chunksizes.empty()) return "chunksizes";
    if (options.contiguous == 0) return "contiguous";
    if (options.endian == NC_ENDIAN_LITTLE) return "endian";
    if (options.significant_digits >= 0) return "significant_digits";
    return nullptr;
}

int check_combinations(const variable_options &options, const std::vector<size_t> &lengths)
{
    // A shuffle left at -1 is not counted, since by default it comes on only with zlib, and the
    // compressor already makes this true.
    const bool filtered = options.compression != compressor::none || options.shuffle == 1 || options.fletcher32;
    if (options.contiguous == 1) {
        if (filtered || !options.chunksizes.empty())
            return refuse("createVariable(): contiguous=True stores the variable in one piece, which takes no "
                          "compression, shuffle, fletcher32 or chunksizes%s",
                          "");
        for (size_t length : lengths)
            if (length == 0)
                return refuse("createVariable(): a variable of the unlimited dimension is stored in chunks; "
                              "contiguous=True cannot hold it%s",
                              "");
    }
    // No lengths means a scalar. contiguous=True is allowed for it, as that is how it is stored
    // anyway; contiguous=False would ask for chunks and is refused.
    if (lengths.empty() && (filtered || !options.chunksizes.empty() || options.contiguous == 0))
        return refuse("createVariable(): a variable without dimensions is stored in one piece and takes no "
                      "compression, shuffle, fletcher32, chunksizes or contiguous=False%s",
                      "");
    return 0;
}

}  // namespace

// Explicit negative choices count as asked for, for instance shuffle=False or contiguous=False,
// because their fields leave -1. fletcher32=False does not, and neither does no_fill.
bool variable_options::storage_asked() const
{
    return compression != compressor::none || shuffle >= 0 || fletcher32 || !chunksizes.empty() || contiguous >= 0 ||
           endian >= 0 || significant_digits >= 0;
}

const char *compressor_name(compressor which) { return which == compressor::none ? "none" : entry_of(which).name; }

int datatype_argument(PyObject *datatype, const file_format &format, nc_type *type)
{
    // The length decides the route: 'f' is looked up as a typecode, while 'f4' goes to NumPy's
    // dtype rules below.
    if (PyUnicode_Check(datatype) && PyUnicode_GET_LENGTH(datatype) == 1) {
        // A typecode, as it has always been taken: one that names no type
        // (or not one of the file's format) is the library's to refuse.
        const Py_UCS4 code = PyUnicode_READ_CHAR(datatype, 0);
        *type = nc_type_of_typecode(code > 0 && code < 128 ? static_cast<char>(code) : '\0');
        return 0;
    }
    element_type element = element_type::none;
    // None is excluded explicitly because NumPy reads it as its default dtype, float64, and a
    // missing type would then pass as a double.
    if (datatype == Py_None || !dtype_element_type(datatype, &element) || element == element_type::none ||
        !format_has(format, traits_of(element)))
        return refuse_datatype(datatype, format);
    *type = traits_of(element).nc;
    return 0;
}

int parse_variable_options(const variable_keywords &keywords, const file_format &format, nc_type type,
                           const std::vector<size_t> &lengths, variable_options *options)
{
    // The parsers write as they go and chunksizes are appended, so the options must start out
    // fresh and are only partly filled after -1. The format is checked after the values, so a
    // malformed value is reported first, even for a file that could not hold the option at all.
    if (parse_fill_value(keywords.fill_value, type, options) < 0) return -1;
    if (parse_compression(keywords, options) < 0) return -1;
    if (parse_layout(keywords, lengths, options) < 0) return -1;
    if (parse_quantize(keywords, type, options) < 0) return -1;
    if (!is_netcdf4(format)) {
        // Once this finds nothing, clearing the three fields makes storage_asked() false.
        // apply_storage would then have at most the no_fill call left to make.
        if (const char *keyword = beyond_netcdf3(*options)) return refuse_for_format(format, keyword);
        // What remains asks for nothing a netCDF-3 file does not do anyway.
        options->shuffle = options->contiguous = options->endian = -1;
        return 0;
    }
    // Only netCDF-4 files get this far; for the others the conflicting options have already been
    // refused or cleared.
    return check_combinations(*options, lengths);
}

// Storing without a compressor needs no filter, so none is available without asking the library.
bool compressor_available(int ncid, compressor which)
{
    return which == compressor::none || nc_inq_filter_avail(ncid, entry_of(which).filter) == NC_NOERR;
}

// Each step runs only if the earlier ones succeeded, and the first failing status is returned;
// settings made before it are not undone. The fill value itself is not applied here, only the
// request for no fill.
int apply_storage(int ncid, int varid, const variable_options &options)
{
    int status = NC_NOERR;
    // Explicit chunk sizes come first, so contiguous=False beside chunksizes= adds nothing. Given
    // alone, it asks for chunks and leaves their sizes to the library.
    if (!options.chunksizes.empty())
        status = nc_def_var_chunking(ncid, varid, NC_CHUNKED, options.chunksizes.data());
    else if (options.contiguous == 1)
        status = nc_def_var_chunking(ncid, varid, NC_CONTIGUOUS, nullptr);
    else if (options.contiguous == 0)
        status = nc_def_var_chunking(ncid, varid, NC_CHUNKED, nullptr);
    if (status != NC_NOERR) return status;

    // As in netCDF4-python, the shuffle is on by default before zlib only.
    const bool shuffle = options.shuffle == 1 || (options.shuffle < 0 && options.compression == compressor::zlib);
    // With no compressor this reads zlib's default level, which the none case below never uses.
    const int level = options.complevel_given ? options.complevel : entry_of(options.compression).default_level;
    switch (options.compression) {
    case compressor::zlib: status = nc_def_var_deflate(ncid, varid, shuffle, 1, level); break;
    case compressor::zstd:
    case compressor::bzip2:
        // nc_def_var_deflate with deflate 0 turns on the shuffle alone. It comes before the
        // compressor because filters run in the order they are defined, and shuffled bytes are
        // what compress better.
        if (shuffle) status = nc_def_var_deflate(ncid, varid, 1, 0, 0);
        if (status == NC_NOERR) {
            // Through the generic filter call: a library built without
            // zstd or bzip2 of its own answers their own calls with success
            // and defines nothing, while the plugin it found does the work.
            const unsigned parameter = static_cast<unsigned>(level);
            // The filter takes its level as one unsigned parameter, so a negative zstd level is
            // passed in wrapped form: -5 goes in as 4294967291.
            status = nc_def_var_filter(ncid, varid, entry_of(options.compression).filter, 1, &parameter);
        }
        break;
    case compressor::none:
        if (shuffle) status = nc_def_var_deflate(ncid, varid, 1, 0, 0);
        break;
    }
    if (status == NC_NOERR && options.fletcher32) status = nc_def_var_fletcher32(ncid, varid, NC_FLETCHER32);
    if (status == NC_NOERR && options.endian >= 0) status = nc_def_var_endian(ncid, varid, options.endian);
    if (status == NC_NOERR && options.significant_digits >= 0)
        status = nc_def_var_quantize(ncid, varid, options.quantize_mode, options.significant_digits);
    if (status == NC_NOERR && options.no_fill) status = nc_def_var_fill(ncid, varid, 1, nullptr);
    return status;
}

}  // namespace ncm
