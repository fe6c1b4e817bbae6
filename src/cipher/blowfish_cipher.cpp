#include "cipher/blowfish_cipher.h"

#include <cstddef>
#include <cstring>

#include "cipher/blowfish_tables.h"
#include "cipher/secure_wipe.h"

namespace varnel {

namespace {

// The block functions must be inlined into their loops, above all into set_key: called, they
// pass the running pair through memory between 521 dependent encryptions.
#if defined(__GNUC__)
#define VARNEL_INLINE inline __attribute__((always_inline))
#else
#define VARNEL_INLINE inline
#endif

// Bytes 0 to 3 of a block are one half, least significant first, whatever the host's order.
VARNEL_INLINE std::uint32_t load_half(const unsigned char* b)
{
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

VARNEL_INLINE void store_half(unsigned char* b, std::uint32_t v)
{
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}

// Pointer-width indices let each box's offset fold into the load's address. (The casts, not
// masks, keep GCC from adding the third box's offset with an instruction of its own.)
VARNEL_INLINE std::uint32_t f(const std::uint32_t* s, std::uint32_t x)
{
    const std::size_t i0 = x >> 24;
    const std::size_t i1 = static_cast<unsigned char>(x >> 16);
    const std::size_t i2 = static_cast<unsigned char>(x >> 8);
    const std::size_t i3 = static_cast<unsigned char>(x);
    return ((s[i0] + s[256 + i1]) ^ s[512 + i2]) + s[768 + i3];
}

// The Feistel network written out with the halves renamed instead of exchanged: after the
// sixteen rounds, b is the left half and a the right.
#define VARNEL_ROUND(x, y, k) x ^= f(s, y) ^ p[k]

VARNEL_INLINE void encrypt_pair(const std::uint32_t* p, const std::uint32_t* s, std::uint32_t& left,
                                std::uint32_t& right)
{
    std::uint32_t a = left ^ p[0];
    std::uint32_t b = right;
    VARNEL_ROUND(b, a, 1);
    VARNEL_ROUND(a, b, 2);
    VARNEL_ROUND(b, a, 3);
    VARNEL_ROUND(a, b, 4);
    VARNEL_ROUND(b, a, 5);
    VARNEL_ROUND(a, b, 6);
    VARNEL_ROUND(b, a, 7);
    VARNEL_ROUND(a, b, 8);
    VARNEL_ROUND(b, a, 9);
    VARNEL_ROUND(a, b, 10);
    VARNEL_ROUND(b, a, 11);
    VARNEL_ROUND(a, b, 12);
    VARNEL_ROUND(b, a, 13);
    VARNEL_ROUND(a, b, 14);
    VARNEL_ROUND(b, a, 15);
    VARNEL_ROUND(a, b, 16);
    left = b ^ p[17];
    right = a;
}

VARNEL_INLINE void decrypt_pair(const std::uint32_t* p, const std::uint32_t* s, std::uint32_t& left,
                                std::uint32_t& right)
{
    std::uint32_t a = left ^ p[17];
    std::uint32_t b = right;
    VARNEL_ROUND(b, a, 16);
    VARNEL_ROUND(a, b, 15);
    VARNEL_ROUND(b, a, 14);
    VARNEL_ROUND(a, b, 13);
    VARNEL_ROUND(b, a, 12);
    VARNEL_ROUND(a, b, 11);
    VARNEL_ROUND(b, a, 10);
    VARNEL_ROUND(a, b, 9);
    VARNEL_ROUND(b, a, 8);
    VARNEL_ROUND(a, b, 7);
    VARNEL_ROUND(b, a, 6);
    VARNEL_ROUND(a, b, 5);
    VARNEL_ROUND(b, a, 4);
    VARNEL_ROUND(a, b, 3);
    VARNEL_ROUND(b, a, 2);
    VARNEL_ROUND(a, b, 1);
    left = b ^ p[0];
    right = a;
}

// Six independent blocks in flight: one block's rounds form a single dependency chain, so
// interleaving them lets the processor overlap their table lookups. Six ran 15-20% faster than
// four in both the 64-bit and the 32-bit build (there the halves that find no register become
// memory operands at little cost); seven or eight gained a few per cent at most.
#define VARNEL_ROUND6(x, y, k)                                                                     \
    x##0 ^= f(s, y##0) ^ p[k];                                                                     \
    x##1 ^= f(s, y##1) ^ p[k];                                                                     \
    x##2 ^= f(s, y##2) ^ p[k];                                                                     \
    x##3 ^= f(s, y##3) ^ p[k];                                                                     \
    x##4 ^= f(s, y##4) ^ p[k];                                                                     \
    x##5 ^= f(s, y##5) ^ p[k]

constexpr std::uint32_t group_blocks = 6;

VARNEL_INLINE void encrypt_group(const std::uint32_t* p, const std::uint32_t* s,
                                 const unsigned char* in, unsigned char* out)
{
    std::uint32_t a0 = load_half(in) ^ p[0], b0 = load_half(in + 4);
    std::uint32_t a1 = load_half(in + 8) ^ p[0], b1 = load_half(in + 12);
    std::uint32_t a2 = load_half(in + 16) ^ p[0], b2 = load_half(in + 20);
    std::uint32_t a3 = load_half(in + 24) ^ p[0], b3 = load_half(in + 28);
    std::uint32_t a4 = load_half(in + 32) ^ p[0], b4 = load_half(in + 36);
    std::uint32_t a5 = load_half(in + 40) ^ p[0], b5 = load_half(in + 44);
    VARNEL_ROUND6(b, a, 1);
    VARNEL_ROUND6(a, b, 2);
    VARNEL_ROUND6(b, a, 3);
    VARNEL_ROUND6(a, b, 4);
    VARNEL_ROUND6(b, a, 5);
    VARNEL_ROUND6(a, b, 6);
    VARNEL_ROUND6(b, a, 7);
    VARNEL_ROUND6(a, b, 8);
    VARNEL_ROUND6(b, a, 9);
    VARNEL_ROUND6(a, b, 10);
    VARNEL_ROUND6(b, a, 11);
    VARNEL_ROUND6(a, b, 12);
    VARNEL_ROUND6(b, a, 13);
    VARNEL_ROUND6(a, b, 14);
    VARNEL_ROUND6(b, a, 15);
    VARNEL_ROUND6(a, b, 16);
    store_half(out, b0 ^ p[17]);
    store_half(out + 4, a0);
    store_half(out + 8, b1 ^ p[17]);
    store_half(out + 12, a1);
    store_half(out + 16, b2 ^ p[17]);
    store_half(out + 20, a2);
    store_half(out + 24, b3 ^ p[17]);
    store_half(out + 28, a3);
    store_half(out + 32, b4 ^ p[17]);
    store_half(out + 36, a4);
    store_half(out + 40, b5 ^ p[17]);
    store_half(out + 44, a5);
}

VARNEL_INLINE void decrypt_group(const std::uint32_t* p, const std::uint32_t* s,
                                 const unsigned char* in, unsigned char* out)
{
    std::uint32_t a0 = load_half(in) ^ p[17], b0 = load_half(in + 4);
    std::uint32_t a1 = load_half(in + 8) ^ p[17], b1 = load_half(in + 12);
    std::uint32_t a2 = load_half(in + 16) ^ p[17], b2 = load_half(in + 20);
    std::uint32_t a3 = load_half(in + 24) ^ p[17], b3 = load_half(in + 28);
    std::uint32_t a4 = load_half(in + 32) ^ p[17], b4 = load_half(in + 36);
    std::uint32_t a5 = load_half(in + 40) ^ p[17], b5 = load_half(in + 44);
    VARNEL_ROUND6(b, a, 16);
    VARNEL_ROUND6(a, b, 15);
    VARNEL_ROUND6(b, a, 14);
    VARNEL_ROUND6(a, b, 13);
    VARNEL_ROUND6(b, a, 12);
    VARNEL_ROUND6(a, b, 11);
    VARNEL_ROUND6(b, a, 10);
    VARNEL_ROUND6(a, b, 9);
    VARNEL_ROUND6(b, a, 8);
    VARNEL_ROUND6(a, b, 7);
    VARNEL_ROUND6(b, a, 6);
    VARNEL_ROUND6(a, b, 5);
    VARNEL_ROUND6(b, a, 4);
    VARNEL_ROUND6(a, b, 3);
    VARNEL_ROUND6(b, a, 2);
    VARNEL_ROUND6(a, b, 1);
    store_half(out, b0 ^ p[0]);
    store_half(out + 4, a0);
    store_half(out + 8, b1 ^ p[0]);
    store_half(out + 12, a1);
    store_half(out + 16, b2 ^ p[0]);
    store_half(out + 20, a2);
    store_half(out + 24, b3 ^ p[0]);
    store_half(out + 28, a3);
    store_half(out + 32, b4 ^ p[0]);
    store_half(out + 36, a4);
    store_half(out + 40, b5 ^ p[0]);
    store_half(out + 44, a5);
}

#undef VARNEL_ROUND6

template <void (*pair)(const std::uint32_t*, const std::uint32_t*, std::uint32_t&, std::uint32_t&)>
VARNEL_INLINE void transform_block(const std::uint32_t* p, const std::uint32_t* s,
                                   const unsigned char* in, unsigned char* out)
{
    std::uint32_t left = load_half(in);
    std::uint32_t right = load_half(in + 4);
    pair(p, s, left, right);
    store_half(out, left);
    store_half(out + 4, right);
}

} // namespace

blowfish_cipher::~blowfish_cipher()
{
    wipe();
}

void blowfish_cipher::wipe()
{
    bulk_tables_.wipe();
    secure_wipe(p_array_, sizeof p_array_);
    secure_wipe(s_boxes_, sizeof s_boxes_);
}

void blowfish_cipher::set_key(const unsigned char* key, std::int32_t length)
{
    // The byte tables go before the tables they derive from change.
    bulk_tables_.wipe();

    std::uint32_t* const p = p_array_;
    std::uint32_t* const s = s_boxes_;
    std::memcpy(p, initial_p_array, sizeof initial_p_array);
    std::memcpy(s, initial_s_boxes, sizeof initial_s_boxes);

    // The key repeated end to end, read as 18 words most significant byte first.
    std::int32_t j = 0;
    for (int i = 0; i < p_words; ++i) {
        std::uint32_t word = 0;
        for (int k = 0; k < 4; ++k) {
            word = word << 8 | key[j];
            if (++j == length) {
                j = 0;
            }
        }
        p[i] ^= word;
    }

    // Each encryption already sees the entries replaced before it.
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    for (int i = 0; i < p_words; i += 2) {
        encrypt_pair(p, s, left, right);
        p[i] = left;
        p[i + 1] = right;
    }
    // The P-array is final now, so the whitening words between one S-box block and the next
    // fold into constants, keeping two XORs off the chain that links the 512 blocks: P[17]
    // and P[0] join into one word, and the next block's P[1] enters with round 16.
    const std::uint32_t p1 = p[1];
    const std::uint32_t p17 = p[17];
    const std::uint32_t join = p[17] ^ p[0];
    const std::uint32_t p16_p1 = p[16] ^ p[1];
    std::uint32_t a = left ^ p[0];
    std::uint32_t b = right ^ p1;
    for (int i = 0; i < s_words; i += 2) {
        b ^= f(s, a);
        VARNEL_ROUND(a, b, 2);
        VARNEL_ROUND(b, a, 3);
        VARNEL_ROUND(a, b, 4);
        VARNEL_ROUND(b, a, 5);
        VARNEL_ROUND(a, b, 6);
        VARNEL_ROUND(b, a, 7);
        VARNEL_ROUND(a, b, 8);
        VARNEL_ROUND(b, a, 9);
        VARNEL_ROUND(a, b, 10);
        VARNEL_ROUND(b, a, 11);
        VARNEL_ROUND(a, b, 12);
        VARNEL_ROUND(b, a, 13);
        VARNEL_ROUND(a, b, 14);
        VARNEL_ROUND(b, a, 15);
        a ^= f(s, b) ^ p16_p1;
        s[i] = b ^ p17;
        s[i + 1] = a ^ p1;
        const std::uint32_t next_a = b ^ join;
        b = a;
        a = next_a;
    }
}

void blowfish_cipher::encrypt_block(std::uint32_t& left, std::uint32_t& right) const
{
    encrypt_pair(p_array_, s_boxes_, left, right);
}

void blowfish_cipher::decrypt_block(std::uint32_t& left, std::uint32_t& right) const
{
    decrypt_pair(p_array_, s_boxes_, left, right);
}

std::uint32_t blowfish_cipher::encrypt_buffer(const unsigned char* source,
                                              unsigned char* destination, std::uint32_t count) const
{
    const std::uint32_t* const p = p_array_;
    const std::uint32_t* const s = s_boxes_;
    const std::uint32_t whole = count / block_size * block_size;
    std::uint32_t o =
        bulk_encrypt(p, s, bulk_tables_, source, destination, whole / block_size) * block_size;
    for (; whole - o >= group_blocks * block_size; o += group_blocks * block_size) {
        encrypt_group(p, s, source + o, destination + o);
    }
    for (; o < whole; o += block_size) {
        transform_block<encrypt_pair>(p, s, source + o, destination + o);
    }
    if (o < count) {
        // No source byte at or past count is read, and the padding is zero whatever was there.
        unsigned char last[block_size] = {};
        std::memcpy(last, source + o, count - o);
        transform_block<encrypt_pair>(p, s, last, destination + o);
        o += block_size;
    }
    return o;
}

void blowfish_cipher::decrypt_buffer(const unsigned char* source, unsigned char* destination,
                                     std::uint32_t count) const
{
    const std::uint32_t* const p = p_array_;
    const std::uint32_t* const s = s_boxes_;
    const std::uint32_t total = round_up_to_block(count);
    std::uint32_t o =
        bulk_decrypt(p, s, bulk_tables_, source, destination, total / block_size) * block_size;
    for (; total - o >= group_blocks * block_size; o += group_blocks * block_size) {
        decrypt_group(p, s, source + o, destination + o);
    }
    for (; o < total; o += block_size) {
        transform_block<decrypt_pair>(p, s, source + o, destination + o);
    }
}

#undef VARNEL_ROUND

} // namespace varnel
