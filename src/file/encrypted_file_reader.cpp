#include "file/encrypted_file_reader.h"

#include <algorithm>
#include <cstring>

namespace varnel {

namespace {

// fseek takes a long, which stays 32 bits on Windows: past 2 GiB it fails there.
int seek_stream(std::FILE* file, std::int64_t offset, int origin)
{
#ifdef _WIN32
    return _fseeki64(file, offset, origin);
#else
    static_assert(sizeof(off_t) >= 8, "a 32-bit off_t cannot reach past 2 GiB");
    return fseeko(file, static_cast<off_t>(offset), origin);
#endif
}

} // namespace

bool encrypted_file_reader::open(const char* path)
{
    file = std::fopen(path, "rb");
    position = 0;
    if (file == nullptr) {
        return false;
    }
    // The window is the only buffer: a stream buffer would serve bytes of a file truncated or
    // rewritten since the last read.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return true;
}

int encrypted_file_reader::seek(std::int32_t offset, int origin)
{
    position =
        origin == SEEK_CUR ? static_cast<std::int32_t>(std::int64_t{position} + offset) : offset;
    return seek_stream(file, offset, origin);
}

std::uint32_t encrypted_file_reader::read(unsigned char* destination, std::uint32_t length)
{
    std::clearerr(file);
    if (position < 0) {
        return 0;
    }
    unsigned char window[read_window_size];
    std::uint64_t at = static_cast<std::uint64_t>(position);
    std::uint32_t delivered = 0;
    // Even an empty run reads the block that holds position, as one window would.
    do {
        const auto skip = static_cast<std::uint32_t>(at % block_size);
        const std::uint64_t start = at - skip;
        const std::uint32_t wanted = std::min(length - delivered, read_window_size - skip);
        const std::uint32_t want = round_up_to_block(skip + wanted);
        // ECB: decryption must begin at a block boundary, so step back to the block start.
        if (seek_stream(file, static_cast<std::int64_t>(start), SEEK_SET) != 0) {
            break;
        }
        const auto n = static_cast<std::uint32_t>(std::fread(window, 1, want, file));
        // A failing read is not the end of the file: deliver nothing of it.
        if (std::ferror(file)) {
            break;
        }
        // Only a file not written by this library ends inside a block; decrypt its last
        // bytes with zeros behind them rather than with stale stack contents.
        std::memset(window + n, 0, round_up_to_block(n) - n);
        cipher->decrypt_buffer(window, window, n);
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
    return std::ferror(file) != 0;
}

int encrypted_file_reader::close()
{
    return std::fclose(file);
}

} // namespace varnel
