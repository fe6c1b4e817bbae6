#pragma once

#include <cstddef>
#include <string>

#include "VarnelEncrypt.h"

// Plaintext programs in memory only (Linux): what the key service hands out and what LinuxCNC's
// interpreter plugin runs, decrypted by one body for both.
namespace varnelcrypt::sealed {

// A file in memory for plaintext: it has no name in any folder and never reaches a disk but
// through swap. Close-on-exec: programs the holder starts do not inherit it. -1 with error on
// a failure.
int create_memfd(const char* name, std::string& error);

bool write_all(int fd, const void* bytes, std::size_t size);

// Makes fd unchangeable from here on: no write, no growing or shrinking, no unsealing.
bool seal(int fd, std::string& error);

// Whether fd is a memfd sealed by seal(): what a descriptor handed over by another process
// must be before the interpreter reads it.
bool is_sealed_program(int fd);

// "/proc/self/fd/N": a name that reaches the open file itself, in this process only.
std::string descriptor_name(int fd);

// Decrypts the encrypted file open at encrypted (a regular file, read through
// descriptor_name(encrypted) by decode, the library's export) under key into a sealed memfd,
// without the zeros that fill the last block, and checks it as varnelcrypt decode checks a
// program. Returns the memfd, or -1 with why ("does not decrypt to a program under the
// machine's key: wrong key?"; the file's name is the caller's to put before it).
int decrypt_program(decltype(&::decode_cnc_file) decode, const char* key, int encrypted,
                    std::string& why);

} // namespace varnelcrypt::sealed
