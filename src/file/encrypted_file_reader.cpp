#include "file/encrypted_file_reader.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnel {

namespace {

// A long run is read this much at a time: few enough reads, and each piece is decrypted
// while it is still in the processor's cache.
constexpr std::uint32_t direct_piece = 256 * 1024;

enum class read_outcome { done, cannot_position, failed };

#ifdef _WIN32

// Up to size bytes at offset into destination; got falls short of size only at the end.
read_outcome read_at(const open_file& file, std::uint64_t offset, unsigned char* destination,
                     std::uint32_t size, std::uint32_t& got)
{
    got = 0;
    if (!file.positionable) {
        return read_outcome::cannot_position;
    }
    while (got < size) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD n = 0;
        if (!ReadFile(file.handle, destination + got, size - got, &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return read_outcome::failed;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return read_outcome::done;
}

// The file's size, or -1 where it has none.
std::int64_t size_of(const open_file& file)
{
    LARGE_INTEGER size;
    return GetFileSizeEx(file.handle, &size) ? size.QuadPart : -1;
}

#else

read_outcome read_at(const open_file& file, std::uint64_t offset, unsigned char* destination,
                     std::uint32_t size, std::uint32_t& got)
{
    static_assert(sizeof(off_t) >= 8, "a 32-bit off_t cannot reach past 2 GiB");
    got = 0;
    while (got < size) {
        const ssize_t n =
            pread(file.descriptor, destination + got, size - got, static_cast<off_t>(offset + got));
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return errno == ESPIPE ? read_outcome::cannot_position : read_outcome::failed;
        }
    }
    return read_outcome::done;
}

std::int64_t size_of(const open_file& file)
{
    struct stat info;
    return fstat(file.descriptor, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
}

#endif

} // namespace

bool open_file::operator==(std::nullptr_t) const
{
#ifdef _WIN32
    return stream == nullptr;
#else
    return descriptor < 0;
#endif
}

bool encrypted_file_reader::open(const char* path)
{
    file = nullptr;
    position = 0;
#ifdef _WIN32
    file.stream = std::fopen(path, "rb");
    if (file.stream == nullptr) {
        return false;
    }
    file.handle = reinterpret_cast<void*>(_get_osfhandle(_fileno(file.stream)));
    file.positionable = GetFileType(file.handle) == FILE_TYPE_DISK;
#else
    file.descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file.descriptor < 0) {
        return false;
    }
#endif
    return true;
}

int encrypted_file_reader::seek(std::int32_t offset, int origin)
{
    position =
        origin == SEEK_CUR ? static_cast<std::int32_t>(std::int64_t{position} + offset) : offset;
    return position < 0 ? -1 : 0;
}

std::uint32_t encrypted_file_reader::read(unsigned char* destination, std::uint32_t length)
{
    return read(
        destination, length,
        [](const void* keyed, unsigned char* data, std::uint32_t count) {
            static_cast<const blowfish_cipher*>(keyed)->decrypt_buffer(data, data, count);
        },
        cipher);
}

std::uint32_t encrypted_file_reader::read(unsigned char* destination, std::uint32_t length,
                                          decrypter decrypt, const void* context)
{
    failed = false;
    if (position < 0) {
        return 0;
    }
    std::uint64_t at = static_cast<std::uint64_t>(position);
    std::uint32_t delivered = 0;
    std::int64_t size = -2; // the file's size once asked; -1: it has none
    // Even an empty run reads the block that holds position, as one window would.
    do {
        const auto skip = static_cast<std::uint32_t>(at % block_size);
        const std::uint32_t rest = length - delivered;
        std::uint32_t n;
        if (skip == 0 && rest >= read_window_size && size == -2) {
            size = size_of(file);
        }
        // Whole blocks, straight into place, up to the last whole block of the run. A caller
        // may ask for more than the file holds with a buffer only as large as the file, and a
        // read's whole buffer is checked (by Windows, by valgrind), so these reads stop where
        // the file's size says it ends; the window reads the rest, if there is any.
        const std::uint64_t left = size >= 0 && static_cast<std::uint64_t>(size) > at
                                       ? static_cast<std::uint64_t>(size) - at
                                       : 0;
        if (skip == 0 && rest >= read_window_size && (size < 0 || left >= read_window_size)) {
            std::uint32_t want = std::min(rest / block_size * block_size, direct_piece);
            if (size >= 0) {
                want = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, left));
            }
            const read_outcome outcome = read_at(file, at, destination + delivered, want, n);
            if (outcome != read_outcome::done) {
                failed = outcome == read_outcome::failed;
                break;
            }
            const std::uint32_t whole = n / block_size * block_size;
            decrypt(context, destination + delivered, whole);
            if (whole < n) {
                // Only a file not written by this library ends inside a block.
                unsigned char last[block_size] = {};
                std::memcpy(last, destination + delivered + whole, n - whole);
                decrypt(context, last, block_size);
                std::memcpy(destination + delivered + whole, last, n - whole);
            }
            delivered += n;
            at += n;
            if (n < want) {
                break;
            }
            continue;
        }
        unsigned char window[read_window_size];
        const std::uint32_t wanted = std::min(rest, read_window_size - skip);
        // ECB: decryption must begin at a block boundary, so read from the block start.
        const read_outcome outcome =
            read_at(file, at - skip, window, round_up_to_block(skip + wanted), n);
        if (outcome != read_outcome::done) {
            failed = outcome == read_outcome::failed;
            break;
        }
        // Only a file not written by this library ends inside a block; decrypt its last
        // bytes with zeros behind them rather than with stale stack contents.
        std::memset(window + n, 0, round_up_to_block(n) - n);
        decrypt(context, window, round_up_to_block(n));
        if (n <= skip) {
            break;
        }
        const std::uint32_t got = std::min(n - skip, wanted);
        std::memcpy(destination + delivered, window + skip, got);
        delivered += got;
        at += got;
        if (got < wanted) {
            break;
        }
    } while (delivered < length);
    return delivered;
}

bool encrypted_file_reader::read_failed() const
{
    return failed;
}

int encrypted_file_reader::close()
{
#ifdef _WIN32
    return std::fclose(file.stream);
#else
    return ::close(file.descriptor);
#endif
}

} // namespace varnel
