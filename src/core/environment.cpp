/*
 * Reads each setting from the process environment whenever it is asked for, keeping nothing
 * between calls. The parsers turn text into a non-negative number, or -1 for text they do not
 * accept, and the getters turn both that -1 and an unset variable into the default. The warning
 * pass runs the same parsers from a table, so it reports just the values that the getters ignore.
 */
#include "core/environment.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *direct_variable = "VEXTRUM_NETCDF_DIRECT";
constexpr const char *threads_variable = "VEXTRUM_NETCDF_THREADS";
constexpr const char *simd_variable = "VEXTRUM_NETCDF_SIMD";
constexpr const char *lazy_variable = "VEXTRUM_NETCDF_LAZY_OPEN";

constexpr int default_threads = 4;
constexpr int most_threads = 64;
// The position is the level that simd_value returns, so simd_best has to stay the last index.
constexpr const char *simd_names[] = {"portable", "ssse3", "avx2"};
constexpr int simd_best = 2;

// The variable's value, or null when it is unset or empty.
const char *setting(const char *variable)
{
    const char *value = std::getenv(variable);
    return value && *value ? value : nullptr;
}

// -1 when the value says nothing this module understands.
int direct_value(const char *value)
{
    if (std::strcmp(value, "0") == 0) return 0;
    if (std::strcmp(value, "1") == 0) return 1;
    return -1;
}

int threads_value(const char *value)
{
    char *end = nullptr;
    // Trailing text fails the end test: "8x" gives -1 although strtol read 8. A number too large
    // for a long is clamped by strtol and then fails the range test.
    const long n = std::strtol(value, &end, 10);
    return *end == '\0' && n >= 1 && n <= most_threads ? static_cast<int>(n) : -1;
}

int simd_value(const char *value)
{
    for (int i = 0; i <= simd_best; ++i)
        if (std::strcmp(value, simd_names[i]) == 0) return i;
    return -1;
}

struct known_variable {
    const char *name;
    int (*parse)(const char *);
    const char *accepted;
};
// The texts spell out the limit 64 and the default 4, so they change together with most_threads
// and default_threads.
constexpr known_variable known_variables[] = {
    {direct_variable, direct_value, "\"0\" (reads through the library) or \"1\" (the default)"},
    {threads_variable, threads_value, "an integer from 1 to 64 (the default is 4)"},
    {simd_variable, simd_value, "\"portable\", \"ssse3\" or \"avx2\""},
    {lazy_variable, direct_value, "\"0\" (the library opens every file at once) or \"1\" (the default)"},
};

}  // namespace

namespace ncm {

bool environment_direct_reads()
{
    const char *value = setting(direct_variable);
    // Only "0" switches this off; "off" parses to -1, which is not 0, and so keeps the default.
    return !value || direct_value(value) != 0;
}

bool environment_lazy_open()
{
    const char *value = setting(lazy_variable);
    return !value || direct_value(value) != 0;
}

unsigned environment_read_threads()
{
    const char *value = setting(threads_variable);
    const int n = value ? threads_value(value) : -1;
    return static_cast<unsigned>(n > 0 ? n : default_threads);
}

int environment_simd_ceiling()
{
    const char *value = setting(simd_variable);
    const int ceiling = value ? simd_value(value) : -1;
    return ceiling >= 0 ? ceiling : simd_best;
}

int warn_unknown_environment()
{
    for (const known_variable &variable : known_variables) {
        const char *value = setting(variable.name);
        if (!value || variable.parse(value) >= 0) continue;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%s=%.100s is not understood and is ignored; it takes %s",
                             variable.name, value, variable.accepted) < 0)
            return -1;
    }
    return 0;
}

}  // namespace ncm
