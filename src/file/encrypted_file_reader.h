#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cipher/blowfish_cipher.h"

namespace varnel {

// A run this long or shorter is read in one read of the file, through a window on the stack.
constexpr std::uint32_t read_window_size = 1024;

// A file open for reading at any offset, with no stream position or buffer between a read and
// the file, or none (nullptr). A descriptor read with pread; on Windows a stream that the C
// library's fopen opened (taking the path as encode_cnc_file's fopen does), read through its
// handle with ReadFile at an offset.
struct open_file {
    open_file(std::nullptr_t = nullptr) {}
    bool operator==(std::nullptr_t) const;
    bool operator!=(std::nullptr_t) const { return !(*this == nullptr); }

#ifdef _WIN32
    std::FILE* stream = nullptr;
    void* handle = nullptr;
    bool positionable = false; // a disk file; a pipe or a device reads from where it is
#else
    int descriptor = -1;
#endif
};

// Random access to the plaintext of an encrypted file. Blocks stand alone (ECB, no header),
// so a run of plaintext at any byte position needs only the blocks that cover it.
struct encrypted_file_reader {
    open_file file;
    std::int32_t position;         // plaintext offset of the next read; read never moves it
    const blowfish_cipher* cipher; // borrowed, keyed by the user
    bool failed = false;           // the last read met a read error

    // Opens in binary mode; position is 0 afterwards either way.
    bool open(const char* path);

    // origin SEEK_SET or SEEK_CUR; moves position, and returns nonzero when it is negative.
    // Nothing else moves: every read says where it reads.
    int seek(std::int32_t offset, int origin);

    // Copies up to length plaintext bytes from position into destination and returns how many:
    // fewer where the file ends, none where it cannot be read at an offset (a pipe). A run
    // longer than the window is read in large reads of whole blocks, straight into
    // destination, where they are decrypted.
    std::uint32_t read(unsigned char* destination, std::uint32_t length);

    // As read, with the cipher work done by decrypt(context, data, count) once the blocks are
    // in memory: count bytes of whole blocks, decrypted in place.
    using decrypter = void (*)(const void* context, unsigned char* data, std::uint32_t count);
    std::uint32_t read(unsigned char* destination, std::uint32_t length, decrypter decrypt,
                       const void* context);

    // Whether the last read stopped because the file could not be read (a directory, a device
    // error) rather than at its end; the part of the run that failed delivered nothing.
    bool read_failed() const;

    int close();
};

} // namespace varnel
