// SPDX-License-Identifier: GPL-2.0-or-later
#include "sealed_memfd.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace varnel_linuxcnc {

namespace {

constexpr int program_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

} // namespace

int create_memfd(const char* name, std::string& error)
{
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = std::string("cannot make a file in memory: ") + std::strerror(errno);
    }
    return fd;
}

bool write_all(int fd, const void* bytes, std::size_t size)
{
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool seal(int fd, std::string& error)
{
    if (fcntl(fd, F_ADD_SEALS, program_seals) != 0) {
        error = std::string("cannot seal the file in memory: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool is_sealed_program(int fd)
{
    const int seals = fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & program_seals) == program_seals;
}

std::string descriptor_name(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace varnel_linuxcnc
