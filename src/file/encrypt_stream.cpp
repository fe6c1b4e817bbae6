#include "file/encrypt_stream.h"

#include <algorithm>

#include "file/file_identity.h"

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

} // namespace varnel
