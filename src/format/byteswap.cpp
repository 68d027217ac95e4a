// Byte swapping of whole arrays. Every value a classic-family file holds is
// big-endian; the direct read path fills the result with the file's bytes and
// turns them around here, where the data are still in the cache. The wide
// variants shuffle 32 (AVX2) or 16 (SSSE3) bytes at a time and are picked at
// run time, so one build runs on every x86-64 processor.
#include "format/byteswap.h"

#include "core/environment.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NCM_X86 1
#endif

namespace ncm {

namespace {

template <class T>
T reversed(T v);
template <>
std::uint16_t reversed(std::uint16_t v)
{
    return __builtin_bswap16(v);
}
template <>
std::uint32_t reversed(std::uint32_t v)
{
    return __builtin_bswap32(v);
}
template <>
std::uint64_t reversed(std::uint64_t v)
{
    return __builtin_bswap64(v);
}

// One element at a time, through memcpy so unaligned data are fine.
template <class T>
void swap_portable(unsigned char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i, p += sizeof(T)) {
        T v;
        std::memcpy(&v, p, sizeof v);
        v = reversed(v);
        std::memcpy(p, &v, sizeof v);
    }
}

#if NCM_X86
// The shuffle that reverses each element of `size` bytes within 16 bytes.
template <std::size_t size>
struct lane_order {
    static constexpr char at(int i)
    {
        return static_cast<char>((i / int(size)) * int(size) + int(size) - 1 - i % int(size));
    }
};

template <std::size_t size>
__attribute__((target("ssse3"))) void swap_ssse3(unsigned char *p, std::size_t n)
{
    using L = lane_order<size>;
    const __m128i order =
        _mm_setr_epi8(L::at(0), L::at(1), L::at(2), L::at(3), L::at(4), L::at(5), L::at(6), L::at(7), L::at(8),
                      L::at(9), L::at(10), L::at(11), L::at(12), L::at(13), L::at(14), L::at(15));
    std::size_t bytes = n * size, i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), _mm_shuffle_epi8(v, order));
    }
    using T = std::conditional_t<size == 2, std::uint16_t, std::conditional_t<size == 4, std::uint32_t, std::uint64_t>>;
    swap_portable<T>(p + i, (bytes - i) / size);
}

template <std::size_t size>
__attribute__((target("avx2"))) void swap_avx2(unsigned char *p, std::size_t n)
{
    using L = lane_order<size>;
    // The shuffle works within each 16-byte half; both halves use one order.
    const __m256i order =
        _mm256_setr_epi8(L::at(0), L::at(1), L::at(2), L::at(3), L::at(4), L::at(5), L::at(6), L::at(7), L::at(8),
                         L::at(9), L::at(10), L::at(11), L::at(12), L::at(13), L::at(14), L::at(15), L::at(0), L::at(1),
                         L::at(2), L::at(3), L::at(4), L::at(5), L::at(6), L::at(7), L::at(8), L::at(9), L::at(10),
                         L::at(11), L::at(12), L::at(13), L::at(14), L::at(15));
    std::size_t bytes = n * size, i = 0;
    for (; i + 128 <= bytes; i += 128) {
        auto *q = reinterpret_cast<__m256i *>(p + i);
        __m256i a = _mm256_loadu_si256(q), b = _mm256_loadu_si256(q + 1);
        __m256i c = _mm256_loadu_si256(q + 2), d = _mm256_loadu_si256(q + 3);
        _mm256_storeu_si256(q, _mm256_shuffle_epi8(a, order));
        _mm256_storeu_si256(q + 1, _mm256_shuffle_epi8(b, order));
        _mm256_storeu_si256(q + 2, _mm256_shuffle_epi8(c, order));
        _mm256_storeu_si256(q + 3, _mm256_shuffle_epi8(d, order));
    }
    for (; i + 32 <= bytes; i += 32) {
        auto *q = reinterpret_cast<__m256i *>(p + i);
        _mm256_storeu_si256(q, _mm256_shuffle_epi8(_mm256_loadu_si256(q), order));
    }
    using T = std::conditional_t<size == 2, std::uint16_t, std::conditional_t<size == 4, std::uint32_t, std::uint64_t>>;
    swap_portable<T>(p + i, (bytes - i) / size);
}
#endif

struct swap_table {
    const char *name;
    void (*two)(unsigned char *, std::size_t);
    void (*four)(unsigned char *, std::size_t);
    void (*eight)(unsigned char *, std::size_t);
};

constexpr swap_table portable_table = {"portable", swap_portable<std::uint16_t>, swap_portable<std::uint32_t>,
                                       swap_portable<std::uint64_t>};
#if NCM_X86
constexpr swap_table ssse3_table = {"ssse3", swap_ssse3<2>, swap_ssse3<4>, swap_ssse3<8>};
constexpr swap_table avx2_table = {"avx2", swap_avx2<2>, swap_avx2<4>, swap_avx2<8>};
#endif

// The best variant the processor has, or a lower one the environment asks for
// (a name it does not know asks for nothing).
const swap_table &choose()
{
    const int ceiling = environment_simd_ceiling();
#if NCM_X86
    __builtin_cpu_init();
    if (ceiling >= 2 && __builtin_cpu_supports("avx2")) return avx2_table;
    if (ceiling >= 1 && __builtin_cpu_supports("ssse3")) return ssse3_table;
#else
    (void)ceiling;
#endif
    return portable_table;
}

const swap_table &table()
{
    // Initialised once, thread-safely, on first use.
    static const swap_table &chosen = choose();
    return chosen;
}

constexpr bool big_endian_machine = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

}  // namespace

void swap_in_place(void *data, std::size_t n, std::size_t elsize)
{
    if (big_endian_machine || elsize == 1 || n == 0) return;
    auto *p = static_cast<unsigned char *>(data);
    const swap_table &t = table();
    switch (elsize) {
    case 2: t.two(p, n); break;
    case 4: t.four(p, n); break;
    case 8: t.eight(p, n); break;
    default: break;
    }
}

const char *swap_variant() { return table().name; }

}  // namespace ncm
