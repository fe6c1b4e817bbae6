#pragma once

#include <cstdint>
#include <cstdio>

#include "cipher/blowfish_cipher.h"

namespace varnel {

// Plaintext is read, encrypted and written this many bytes at a time: large enough that the
// stream calls cost a small part of the cipher's time. A whole number of blocks, so only the
// last chunk is ever padded. Too large for the stack of a host's small worker thread, so the
// caller provides the chunk.
constexpr std::uint32_t chunk_size = 32 * 1024;

// The largest encryption whose size a signed 32-bit result can report.
constexpr std::uint64_t max_encrypted_size = 0x7FFFFFFF;

enum class encrypt_status { complete, read_failed, write_failed, too_large };

struct encrypt_outcome {
    encrypt_status status;
    std::uint64_t written;    // encrypted bytes handed to the output
    std::uint32_t chunk_used; // bytes of the chunk that held data: what to wipe afterwards
};

// Encrypts the rest of input into output with a keyed cipher, a chunk_size chunk at a time
// through chunk, refusing before it starts when the input's known size would encrypt to more
// than limit bytes, and stopping before the chunk that would take the running total past it
// (an input with no known size, such as a pipe). output must not have been used yet: it is
// made unbuffered, one write per chunk. chunk is left holding plaintext and ciphertext.
encrypt_outcome encrypt_stream(std::FILE* input, std::FILE* output, const blowfish_cipher& cipher,
                               unsigned char (&chunk)[chunk_size],
                               std::uint64_t limit = max_encrypted_size);

} // namespace varnel
