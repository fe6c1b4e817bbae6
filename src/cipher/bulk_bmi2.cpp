// Eight blocks in flight, the table-driven round with BMI1's bextr extracting the middle index
// bytes (the path is taken on CPUs with BMI2 as well, every one since it came): more blocks
// than the six-block code keeps in registers, and the rounds in a loop, whose short body the
// processor's decoded-instruction cache holds where sixteen rounds written out do not fit.
#include "cipher/bulk_kernels.h"

#if defined(VARNEL_BULK_BMI2)

#include <immintrin.h>

#include <cstring>

namespace varnel {

namespace {

#define VARNEL_BMI2 __attribute__((target("bmi,bmi2")))
#define VARNEL_BMI2_INLINE VARNEL_BMI2 inline __attribute__((always_inline))

// x86 is little-endian: a half is the word as it lies in memory.
VARNEL_BMI2_INLINE std::uint32_t load_half(const unsigned char* b)
{
    std::uint32_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

VARNEL_BMI2_INLINE void store_half(unsigned char* b, std::uint32_t v)
{
    std::memcpy(b, &v, sizeof v);
}

// The middle bytes one instruction each, without a copy of x; the top byte by a shift, which
// needs no control register. In 64 bits, so that no extension to the address's width follows.
#if defined(__x86_64__)
VARNEL_BMI2_INLINE std::size_t middle_byte(std::uint32_t x, unsigned start)
{
    return _bextr_u64(x, start, 8);
}
#else
VARNEL_BMI2_INLINE std::size_t middle_byte(std::uint32_t x, unsigned start)
{
    return _bextr_u32(x, start, 8);
}
#endif

VARNEL_BMI2_INLINE std::uint32_t f(const std::uint32_t* s, std::uint32_t x)
{
    const std::size_t i0 = x >> 24;
    const std::size_t i1 = middle_byte(x, 16);
    const std::size_t i2 = middle_byte(x, 8);
    const std::size_t i3 = x & 0xFFu;
    return ((s[i0] + s[256 + i1]) ^ s[512 + i2]) + s[768 + i3];
}

// The block functions' network for bmi2_group_blocks blocks, the halves renamed instead of
// exchanged: whitening word first, rounds first + step to first + 16 step, then first + 17 step.
template <int first, int step>
VARNEL_BMI2_INLINE void group(const std::uint32_t* p, const std::uint32_t* s,
                              const unsigned char* in, unsigned char* out)
{
    constexpr int n = bmi2_group_blocks;
    std::uint32_t a[n], b[n];
#pragma GCC unroll 8
    for (int i = 0; i < n; ++i) {
        a[i] = load_half(in + 8 * i) ^ p[first];
        b[i] = load_half(in + 8 * i + 4);
    }
    for (int r = 1; r < 17; r += 2) {
        const std::uint32_t k1 = p[first + step * r];
        const std::uint32_t k2 = p[first + step * (r + 1)];
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) {
            b[i] ^= f(s, a[i]) ^ k1;
        }
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) {
            a[i] ^= f(s, b[i]) ^ k2;
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < n; ++i) {
        store_half(out + 8 * i, b[i] ^ p[first + 17 * step]);
        store_half(out + 8 * i + 4, a[i]);
    }
}

} // namespace

VARNEL_BMI2 void bmi2_encrypt(const std::uint32_t* p, const std::uint32_t* s,
                              const unsigned char* in, unsigned char* out, std::uint32_t groups)
{
    for (; groups > 0; --groups, in += 8 * bmi2_group_blocks, out += 8 * bmi2_group_blocks) {
        group<0, 1>(p, s, in, out);
    }
}

VARNEL_BMI2 void bmi2_decrypt(const std::uint32_t* p, const std::uint32_t* s,
                              const unsigned char* in, unsigned char* out, std::uint32_t groups)
{
    for (; groups > 0; --groups, in += 8 * bmi2_group_blocks, out += 8 * bmi2_group_blocks) {
        group<17, -1>(p, s, in, out);
    }
}

} // namespace varnel

#endif
