// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <string>

namespace varnel_linuxcnc {

// A file in memory for plaintext: it has no name in any folder and never reaches a disk but
// through swap. Close-on-exec: programs the task starts (M100 to M199) do not inherit it.
// -1 with error on a failure.
int create_memfd(const char* name, std::string& error);

bool write_all(int fd, const void* bytes, std::size_t size);

// Makes fd unchangeable from here on: no write, no growing or shrinking, no unsealing.
bool seal(int fd, std::string& error);

// Whether fd is a memfd sealed by seal(): what a descriptor handed over by another process
// must be before the interpreter reads it.
bool is_sealed_program(int fd);

// "/proc/self/fd/N": a name that reaches the open file itself, in this process only.
std::string descriptor_name(int fd);

} // namespace varnel_linuxcnc
