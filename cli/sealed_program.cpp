#include "sealed_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "program_check.h"

namespace varnelcrypt::sealed {

namespace {

constexpr int program_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

constexpr std::int64_t block_size = 8;
// Windows of this size cost one open of the file each; larger ones save nothing measurable.
constexpr std::int64_t window_size = 64 * 1024;
// The library's offsets and lengths are signed 32-bit.
constexpr std::int64_t last_reachable_offset = 2147483647;

bool same_version(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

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

int decrypt_program(decltype(&::decode_cnc_file) decode, const char* key, int encrypted,
                    std::string& why)
{
    const auto fail = [&](const std::string& reason) {
        why = reason;
        return -1;
    };
    struct stat before;
    if (fstat(encrypted, &before) != 0) {
        return fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (!S_ISREG(before.st_mode)) {
        return fail("is not a regular file");
    }
    const std::int64_t size = before.st_size;
    if (size % block_size != 0) {
        return fail("is not a file written by VarnelEncrypt: its size, " + std::to_string(size) +
                    " bytes, is not a multiple of 8");
    }
    if (size > last_reachable_offset) {
        return fail("is larger than the library reaches (2 GiB)");
    }

    // The library opens the file by this name: it reaches the file held open, whatever
    // happens to its path meanwhile.
    const std::string library_name = descriptor_name(encrypted);
    char message[256] = {};
    // Decrypted bytes, wiped however the decryption ends.
    struct wiped_window {
        std::vector<unsigned char> bytes = std::vector<unsigned char>(window_size);
        unsigned char last[block_size] = {};
        ~wiped_window()
        {
            platform::secure_wipe(bytes.data(), bytes.size());
            platform::secure_wipe(last, sizeof last);
        }
    } held;
    std::vector<unsigned char>& window = held.bytes;
    const auto read_window = [&](std::int64_t at, std::int64_t want) {
        message[0] = '\0';
        const std::int32_t got =
            decode(reinterpret_cast<char*>(window.data()), library_name.c_str(),
                   static_cast<std::int32_t>(at), static_cast<std::int32_t>(want), key, message);
        if (got < 0 || message[0] != '\0') {
            why = "cannot be decrypted: " +
                  (message[0] != '\0' ? std::string(message) : "code " + std::to_string(got));
            return false;
        }
        if (got < want) {
            why = "changed while it was read";
            return false;
        }
        return true;
    };

    // The program ends before the zeros that fill its last block, as the tool's decode ends it.
    std::int64_t end = size;
    if (size > 0) {
        if (!read_window(size - block_size, block_size)) {
            return -1;
        }
        std::copy_n(window.begin(), block_size, held.last);
        if (!read_window(0, 2)) {
            return -1;
        }
        end -= padding_zeros(held.last, window.data(), 2);
    }

    std::string error;
    descriptor plaintext(create_memfd("varnel-program", error));
    if (plaintext.get() < 0) {
        return fail(error);
    }
    // What is checked is what the interpreter reads: the bytes written to the memfd.
    program_check check(true);
    for (std::int64_t at = 0; at < end;) {
        const std::int64_t want = std::min(window_size, end - at);
        if (!read_window(at, want)) {
            return -1;
        }
        check.feed(window.data(), static_cast<std::size_t>(want));
        if (!write_all(plaintext.get(), window.data(), static_cast<std::size_t>(want))) {
            return fail(std::string("cannot be decrypted into memory: ") + std::strerror(errno));
        }
        at += want;
    }
    struct stat after;
    if (fstat(encrypted, &after) != 0 || !same_version(before, after)) {
        return fail("changed while it was read");
    }
    if (!check.looks_like_program(true)) {
        return fail(not_a_program(check, true, "the machine's key"));
    }
    if (!seal(plaintext.get(), error)) {
        return fail(error);
    }
    return plaintext.release();
}

} // namespace varnelcrypt::sealed
