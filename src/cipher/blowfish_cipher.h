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
// Block and buffer operations need a set_key first and never change the tables.
class blowfish_cipher {
public:
    blowfish_cipher();
    ~blowfish_cipher();
    blowfish_cipher(const blowfish_cipher&) = delete;
    blowfish_cipher& operator=(const blowfish_cipher&) = delete;

    // Uses at most the first 72 bytes; length must be at least 1. Always expands the key.
    void set_key(const unsigned char* key, std::int32_t length);

    // True when the tables hold exactly what set_key(key, length) would give them, so that a
    // caller may skip the expansion. Keys of more than 72 bytes are never held. Its time does
    // not depend on the held key nor on where the keys differ.
    bool holds_key(const unsigned char* key, std::int32_t length) const;

    void encrypt_block(std::uint32_t& left, std::uint32_t& right) const;
    void decrypt_block(std::uint32_t& left, std::uint32_t& right) const;

    // Writes round_up_to_block(count) bytes to destination, zero-padding the last block, and
    // returns that count. Source and destination are the same address or do not overlap.
    std::uint32_t encrypt_buffer(const unsigned char* source, unsigned char* destination,
                                 std::uint32_t count) const;

    // Decrypts every whole block that the first count bytes touch.
    void decrypt_buffer(const unsigned char* source, unsigned char* destination,
                        std::uint32_t count) const;

    // Overwrites both tables and the held key so that no key-derived state outlives its use.
    void wipe();

    static constexpr std::int32_t max_held_key = 72;

private:
    // First, so that its storage is released when a table below cannot be allocated. Built by
    // the buffer operations, hence mutable; thread-safe.
    mutable bulk_tables bulk_tables_;
    std::uint32_t* p_array_;
    std::uint32_t* s_boxes_;
    // The key the tables derive from, zero past its length; length 0 when there is none.
    unsigned char held_key_[max_held_key];
    std::int32_t held_length_;
};

} // namespace varnel
