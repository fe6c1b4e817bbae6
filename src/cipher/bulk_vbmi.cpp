// 64 blocks byte-sliced across AVX-512 registers, one register per byte position of a block,
// so that an S-box lookup is a register permutation (vpermi2b) instead of a load from a
// key-dependent address.
#include "cipher/bulk_kernels.h"

#if defined(VARNEL_BULK_VBMI)

#include <immintrin.h>

namespace varnel {

namespace {

#define VARNEL_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#define VARNEL_VBMI_INLINE VARNEL_VBMI inline __attribute__((always_inline))

// A half of each of 64 blocks: byte 0 (least significant) to byte 3, one register each.
struct half_planes {
    __m512i b[4];
};

// Blocks to planes in three rounds of two-register byte permutations. Each round takes two
// registers as one 128-byte array and halves the run of bytes of one block that sits
// together: 8 bytes of 8 blocks per register, then 4 of 16, 2 of 32, 1 of 64.
// source(level, o) is where byte o of a round's output pair comes from in its input pair.
constexpr unsigned source(int level, unsigned o)
{
    const unsigned h = o / 64;
    const unsigned r = o % 64;
    switch (level) {
    case 0: // 8 blocks x 8 bytes, twice -> 4 bytes x 16 blocks, twice
        return (r % 16) / 8 * 64 + 8 * (r % 8) + 4 * h + r / 16;
    case 1: // 4 bytes x 16 blocks -> 2 bytes x 32 blocks
        return (r % 32) / 16 * 64 + 16 * (2 * h + r / 32) + r % 16;
    default: // 2 bytes x 32 blocks -> 1 byte x 64 blocks
        return r / 32 * 64 + 32 * h + r % 32;
    }
}

struct byte_index {
    alignas(64) unsigned char at[64];
};

struct transpose_indices {
    byte_index forward[3][2];
    byte_index inverse[3][2];
};

constexpr transpose_indices make_transpose_indices()
{
    transpose_indices t{};
    for (int level = 0; level < 3; ++level) {
        for (unsigned o = 0; o < 128; ++o) {
            const unsigned from = source(level, o);
            t.forward[level][o / 64].at[o % 64] = static_cast<unsigned char>(from);
            t.inverse[level][from / 64].at[from % 64] = static_cast<unsigned char>(o);
        }
    }
    return t;
}

constexpr transpose_indices transpose = make_transpose_indices();

// The index vectors are loaded where they are used: held in registers through the rounds,
// they would push the blocks out to the stack.
VARNEL_VBMI_INLINE const transpose_indices& indices()
{
    const transpose_indices* t = &transpose;
    __asm__("" : "+r"(t));
    return *t;
}

VARNEL_VBMI_INLINE __m512i index_vector(const byte_index& i)
{
    return _mm512_load_si512(i.at);
}

// One round over the pair (x, y), in place.
VARNEL_VBMI_INLINE void permute_pair(__m512i& x, __m512i& y, const byte_index (&to)[2])
{
    const __m512i first = _mm512_permutex2var_epi8(x, index_vector(to[0]), y);
    y = _mm512_permutex2var_epi8(x, index_vector(to[1]), y);
    x = first;
}

// The transposition's permutations in order: the round, and the two registers it pairs.
struct permute_step {
    int level, x, y;
};
constexpr permute_step steps[] = {
    // Neighbours: m[2u], m[2u + 1] become bytes 0-3 and 4-7 of their 16 blocks.
    {0, 0, 1},
    {0, 2, 3},
    {0, 4, 5},
    {0, 6, 7},
    // The same byte run of neighbouring 16-block groups: m[0], m[2] then hold bytes 0-1, 2-3 of
    // blocks 0-31, m[4], m[6] those of blocks 32-63, and m[1], m[3], m[5], m[7] bytes 4-7.
    {1, 0, 2},
    {1, 1, 3},
    {1, 4, 6},
    {1, 5, 7},
    // The two 32-block groups joined.
    {2, 0, 4},
    {2, 2, 6},
    {2, 1, 5},
    {2, 3, 7},
};
constexpr int step_count = sizeof steps / sizeof steps[0];

// Where byte j of every block ends up, block k in byte k.
constexpr int plane_register[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// m[i] holds blocks 8i to 8i + 7 as they lie in memory; afterwards byte j of every block is in
// m[plane_register[j]].
VARNEL_VBMI_INLINE void to_planes(__m512i (&m)[8])
{
    const transpose_indices& t = indices();
#pragma GCC unroll 12
    for (int i = 0; i < step_count; ++i) {
        permute_pair(m[steps[i].x], m[steps[i].y], t.forward[steps[i].level]);
    }
}

VARNEL_VBMI_INLINE void from_planes(__m512i (&m)[8])
{
    const transpose_indices& t = indices();
#pragma GCC unroll 12
    for (int i = step_count - 1; i >= 0; --i) {
        permute_pair(m[steps[i].x], m[steps[i].y], t.inverse[steps[i].level]);
    }
}

constexpr std::size_t plane_bytes = 256;
constexpr std::size_t p_bytes_offset = 16 * plane_bytes;

// Byte j of S-box k's 256 words: 4 registers' worth, the top index bit choosing the pair.
VARNEL_VBMI_INLINE const __m512i* plane(const unsigned char* tables, std::size_t k, std::size_t j)
{
    return reinterpret_cast<const __m512i*>(tables + (4 * k + j) * plane_bytes);
}

VARNEL_VBMI_INLINE __m512i lookup(const __m512i* table, __m512i index, __mmask64 high)
{
    const __m512i low_half = _mm512_permutex2var_epi8(table[0], index, table[1]);
    const __m512i high_half = _mm512_permutex2var_epi8(table[2], index, table[3]);
    return _mm512_mask_blend_epi8(high, low_half, high_half);
}

// a += b, 32-bit words split over the byte planes: the carries ripple up from byte 0 as
// masks.
VARNEL_VBMI_INLINE void add(__m512i (&a)[4], const __m512i (&b)[4])
{
    const __m512i one = _mm512_set1_epi8(1);
    const __m512i all_ones = _mm512_set1_epi8(-1);
    __m512i sum = _mm512_add_epi8(a[0], b[0]);
    __mmask64 carry = _mm512_cmplt_epu8_mask(sum, b[0]);
    a[0] = sum;
#pragma GCC unroll 8
    for (int j = 1; j < 3; ++j) {
        sum = _mm512_add_epi8(a[j], b[j]);
        const __mmask64 generated = _mm512_cmplt_epu8_mask(sum, b[j]);
        const __mmask64 passed_on = _mm512_mask_cmpeq_epi8_mask(carry, sum, all_ones);
        a[j] = _mm512_mask_add_epi8(sum, carry, sum, one);
        carry = _kor_mask64(generated, passed_on);
    }
    sum = _mm512_add_epi8(a[3], b[3]);
    a[3] = _mm512_mask_add_epi8(sum, carry, sum, one);
}

// y ^= F(x) ^ P[k], for all 64 blocks.
VARNEL_VBMI_INLINE void round(const unsigned char* tables, int k, const half_planes& x,
                              half_planes& y)
{
    // S-box 0 takes the most significant byte of x, S-box 3 the least.
    const __mmask64 high0 = _mm512_movepi8_mask(x.b[3]);
    const __mmask64 high1 = _mm512_movepi8_mask(x.b[2]);
    const __mmask64 high2 = _mm512_movepi8_mask(x.b[1]);
    const __mmask64 high3 = _mm512_movepi8_mask(x.b[0]);
    __m512i f[4], g[4];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 4; ++j) {
        f[j] = lookup(plane(tables, 0, j), x.b[3], high0);
        g[j] = lookup(plane(tables, 1, j), x.b[2], high1);
    }
    add(f, g);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 4; ++j) {
        f[j] = _mm512_xor_si512(f[j], lookup(plane(tables, 2, j), x.b[1], high2));
        g[j] = lookup(plane(tables, 3, j), x.b[0], high3);
    }
    add(f, g);
    const auto* p_bytes = reinterpret_cast<const int*>(tables + p_bytes_offset) + 4 * k;
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
        y.b[j] = _mm512_ternarylogic_epi32(y.b[j], f[j], _mm512_set1_epi32(p_bytes[j]), 0x96);
    }
}

VARNEL_VBMI_INLINE void whiten(const unsigned char* tables, int k, half_planes& x)
{
    const auto* p_bytes = reinterpret_cast<const int*>(tables + p_bytes_offset) + 4 * k;
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
        x.b[j] = _mm512_xor_si512(x.b[j], _mm512_set1_epi32(p_bytes[j]));
    }
}

// The Feistel network of the block functions, the halves renamed instead of exchanged:
// rounds first + step, first + 2 step, ... and whitening words first and last.
template <int first, int step>
VARNEL_VBMI_INLINE void network(const unsigned char* tables, __m512i (&m)[8])
{
    half_planes a{
        {m[plane_register[0]], m[plane_register[1]], m[plane_register[2]], m[plane_register[3]]}};
    half_planes b{
        {m[plane_register[4]], m[plane_register[5]], m[plane_register[6]], m[plane_register[7]]}};
    whiten(tables, first, a);
    for (int r = 1; r < 17; r += 2) {
        // The rounds read the same tables: left alone, the compiler would load all 4 KiB of
        // them once and copy them to the stack, key material where nothing wipes it.
        __asm__("" : "+r"(tables));
        round(tables, first + step * r, a, b);
        round(tables, first + step * (r + 1), b, a);
    }
    whiten(tables, first + step * 17, b);
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
        m[plane_register[j]] = b.b[j];
        m[plane_register[4 + j]] = a.b[j];
    }
}

template <int first, int step>
VARNEL_VBMI_INLINE void transform(const unsigned char* tables, const unsigned char* in,
                                  unsigned char* out, std::uint32_t blocks)
{
    __m512i m[8];
    for (; blocks >= 64; blocks -= 64, in += 512, out += 512) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            m[i] = _mm512_loadu_si512(in + 64 * i);
        }
        to_planes(m);
        network<first, step>(tables, m);
        from_planes(m);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            _mm512_storeu_si512(out + 64 * i, m[i]);
        }
    }
    if (blocks == 0) {
        return;
    }
    // The masks keep every access inside the blocks given; the lanes past them compute
    // garbage that goes nowhere.
    __mmask64 masks[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const int bytes = static_cast<int>(blocks) * 8 - 64 * i;
        masks[i] = bytes >= 64  ? ~__mmask64{0}
                   : bytes <= 0 ? __mmask64{0}
                                : (__mmask64{1} << bytes) - 1;
        m[i] = _mm512_maskz_loadu_epi8(masks[i], in + 64 * i);
    }
    to_planes(m);
    network<first, step>(tables, m);
    from_planes(m);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        _mm512_mask_storeu_epi8(out + 64 * i, masks[i], m[i]);
    }
}

// Bytes j, then j + 1, of the 32 words in two registers taken as one 128-byte array.
constexpr byte_index pick_bytes(unsigned j)
{
    byte_index t{};
    for (unsigned r = 0; r < 64; ++r) {
        t.at[r] = static_cast<unsigned char>(4 * (r % 32) + j + r / 32);
    }
    return t;
}

constexpr byte_index word_bytes[2] = {pick_bytes(0), pick_bytes(2)};

} // namespace

VARNEL_VBMI void vbmi_build_tables(const std::uint32_t* p, const std::uint32_t* s,
                                   unsigned char* tables)
{
    // Four registers of S-box words at a time, 64 words: pairs of them first give two byte
    // positions of their 32 words each, then 256-bit halves are joined across the pairs.
    const __m512i pick01 = index_vector(word_bytes[0]);
    const __m512i pick23 = index_vector(word_bytes[1]);
    const __m512i first_halves = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    const __m512i second_halves = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t g = 0; g < 4; ++g) {
            const std::uint32_t* words = s + 256 * k + 64 * g;
            const __m512i w0 = _mm512_loadu_si512(words);
            const __m512i w1 = _mm512_loadu_si512(words + 16);
            const __m512i w2 = _mm512_loadu_si512(words + 32);
            const __m512i w3 = _mm512_loadu_si512(words + 48);
            // Bytes 0 then 1 of words 0-31 (and of 32-63), bytes 2 then 3 likewise.
            const __m512i low01 = _mm512_permutex2var_epi8(w0, pick01, w1);
            const __m512i low23 = _mm512_permutex2var_epi8(w0, pick23, w1);
            const __m512i high01 = _mm512_permutex2var_epi8(w2, pick01, w3);
            const __m512i high23 = _mm512_permutex2var_epi8(w2, pick23, w3);
            unsigned char* at = tables + 64 * g;
            _mm512_store_si512(at + (4 * k + 0) * plane_bytes,
                               _mm512_permutex2var_epi64(low01, first_halves, high01));
            _mm512_store_si512(at + (4 * k + 1) * plane_bytes,
                               _mm512_permutex2var_epi64(low01, second_halves, high01));
            _mm512_store_si512(at + (4 * k + 2) * plane_bytes,
                               _mm512_permutex2var_epi64(low23, first_halves, high23));
            _mm512_store_si512(at + (4 * k + 3) * plane_bytes,
                               _mm512_permutex2var_epi64(low23, second_halves, high23));
        }
    }
    auto* p_bytes = reinterpret_cast<std::uint32_t*>(tables + p_bytes_offset);
    for (int i = 0; i < 18; ++i) {
        for (int j = 0; j < 4; ++j) {
            p_bytes[4 * i + j] = (p[i] >> (8 * j) & 0xFFu) * 0x01010101u;
        }
    }
}

VARNEL_VBMI void vbmi_encrypt(const unsigned char* tables, const unsigned char* in,
                              unsigned char* out, std::uint32_t blocks)
{
    transform<0, 1>(tables, in, out, blocks);
}

VARNEL_VBMI void vbmi_decrypt(const unsigned char* tables, const unsigned char* in,
                              unsigned char* out, std::uint32_t blocks)
{
    transform<17, -1>(tables, in, out, blocks);
}

} // namespace varnel

#endif
