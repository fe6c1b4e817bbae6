#include "file/encrypted_file_writer.h"

#include <algorithm>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace varnel {

encrypt_outcome encrypt_stream(std::FILE* input, std::FILE* output, const blowfish_cipher& cipher,
                               unsigned char (&chunk)[chunk_size], std::uint64_t limit)
{
    const std::int64_t size = regular_file_size(input);
    if (size >= 0 &&
        (static_cast<std::uint64_t>(size) + block_size - 1) / block_size * block_size > limit) {
        return {encrypt_status::too_large, 0, 0};
    }
    // Whole chunks go out in one write each; a stream buffer would only split them in two.
    std::setvbuf(output, nullptr, _IONBF, 0);
    encrypt_outcome outcome{encrypt_status::complete, 0, 0};
    for (;;) {
        const auto n = static_cast<std::uint32_t>(std::fread(chunk, 1, chunk_size, input));
        // A failed read may still have delivered bytes.
        outcome.chunk_used = std::max(outcome.chunk_used, round_up_to_block(n));
        // A failing read ends the data too; it must not pass for the end of the file.
        if (std::ferror(input)) {
            outcome.status = encrypt_status::read_failed;
            return outcome;
        }
        if (n == 0) {
            return outcome;
        }
        if (outcome.written + round_up_to_block(n) > limit) {
            outcome.status = encrypt_status::too_large;
            return outcome;
        }
        const std::uint32_t m = cipher.encrypt_buffer(chunk, chunk, n);
        if (std::fwrite(chunk, 1, m, output) != m) {
            outcome.status = encrypt_status::write_failed;
            return outcome;
        }
        outcome.written += m;
    }
}

#ifdef _WIN32

std::int64_t regular_file_size(std::FILE* stream)
{
    struct _stat64 info;
    if (_fstat64(_fileno(stream), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return -1;
    }
    return info.st_size;
}

namespace {

bool identify(const char* path, BY_HANDLE_FILE_INFORMATION& info)
{
    // No access rights asked: this only names the file, and works on folders too.
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const BOOL known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return known != FALSE;
}

} // namespace

bool same_existing_file(const char* first, const char* second)
{
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    return identify(first, a) && identify(second, b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

#else

std::int64_t regular_file_size(std::FILE* stream)
{
    struct stat info;
    if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return info.st_size;
}

bool same_existing_file(const char* first, const char* second)
{
    struct stat a;
    struct stat b;
    return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

#endif

} // namespace varnel
