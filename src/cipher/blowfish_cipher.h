#pragma once

#include <cstdint>

#include "cipher/bulk_codec.h"

namespace varnel {

constexpr std::uint32_t block_size = 8;

// A byte count rounded up to whole blocks: the size of its encryption.
constexpr std::uint32_t round_up_to_block(std::uint32_t n)
{
    const std::uint32_t r = n % block_size;
    return r == 0 ? n : n - r + block_size;
}

// Blowfish in ECB mode with zero padding. A block's two halves are read and written least
// significant byte first on every host; that is the library's file format and never changes.
// Block and buffer operations need a set_key first and change nothing, so any number of
// threads may run them on one context at once; set_key and wipe need it to themselves. (Tables
// that a const operation derives from the key on first use must be built once, however many
// threads ask at the same moment, and be wiped by wipe.)
class blowfish_cipher {
public:
    blowfish_cipher() = default;
    ~blowfish_cipher();
    blowfish_cipher(const blowfish_cipher&) = delete;
    blowfish_cipher& operator=(const blowfish_cipher&) = delete;

    // Uses at most the first 72 bytes; length must be at least 1. Always expands the key.
    void set_key(const unsigned char* key, std::int32_t length);

    void encrypt_block(std::uint32_t& left, std::uint32_t& right) const;
    void decrypt_block(std::uint32_t& left, std::uint32_t& right) const;

    // Writes round_up_to_block(count) bytes to destination, zero-padding the last block, and
    // returns that count. Source and destination are the same address or do not overlap.
    std::uint32_t encrypt_buffer(const unsigned char* source, unsigned char* destination,
                                 std::uint32_t count) const;

    // Decrypts every whole block that the first count bytes touch.
    void decrypt_buffer(const unsigned char* source, unsigned char* destination,
                        std::uint32_t count) const;

    // Overwrites both tables so that no key-derived state outlives its use.
    void wipe();

private:
    static constexpr int p_words = 18;
    static constexpr int s_words = 1024;
    // Built by the buffer operations, hence mutable; thread-safe. Its storage, where this CPU
    // has the vector path, is apart from the object and wiped with it.
    mutable bulk_tables bulk_tables_;
    // In the object, so that one allocation holds a whole schedule and its wipe leaves no
    // table word anywhere else. Undefined until the first set_key.
    std::uint32_t p_array_[p_words];
    std::uint32_t s_boxes_[s_words];
};

} // namespace varnel
