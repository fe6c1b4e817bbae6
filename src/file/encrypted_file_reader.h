#pragma once

#include <cstdint>
#include <cstdio>

#include "cipher/blowfish_cipher.h"

namespace varnel {

// One read moves and reads the stream once per this many bytes of file.
constexpr std::uint32_t read_window_size = 1024;

// Random access to the plaintext of an encrypted file. Blocks stand alone (ECB, no header),
// so a run of plaintext at any byte position needs only the blocks that cover it.
struct encrypted_file_reader {
    std::FILE* file;
    std::int32_t position;         // plaintext offset of the next read; read never moves it
    const blowfish_cipher* cipher; // borrowed, keyed by the user

    // Opens in binary mode; position is 0 afterwards either way.
    bool open(const char* path);

    // origin SEEK_SET or SEEK_CUR; moves position and the stream alike, returns the stream's.
    int seek(std::int32_t offset, int origin);

    // Copies up to length plaintext bytes from position into destination and returns how many:
    // fewer where the file ends. Runs longer than the window are read window after window.
    std::uint32_t read(unsigned char* destination, std::uint32_t length);

    // Whether the last read stopped because the file could not be read (a directory, a device
    // error) rather than at its end; the window that failed delivered nothing.
    bool read_failed() const;

    int close();
};

} // namespace varnel
