#include <cstdint>
#include <cstdio>
#include <cstring>

#include "VarnelEncrypt.h"

namespace {

#ifdef _WIN32
const char* const dump_path = "D:\\writefile.txt";
#else
const char* const dump_path = "writefile.txt";
#endif

const char marker[4] = {'o', 'k', '2', '\0'};

void write_text(std::FILE* dump, const char* bytes, std::uint32_t count)
{
    if (dump == nullptr || bytes == nullptr || count == 0) {
        return;
    }
#ifdef _WIN32
    std::fwrite(bytes, 1, count, dump);
#else
    // The dump holds the same bytes as the Windows text mode writes: CR LF for each line feed.
    const char* const end = bytes + count;
    while (bytes != end) {
        const auto rest = static_cast<std::size_t>(end - bytes);
        const auto* line_feed = static_cast<const char*>(std::memchr(bytes, '\n', rest));
        if (line_feed == nullptr) {
            std::fwrite(bytes, 1, rest, dump);
            return;
        }
        std::fwrite(bytes, 1, static_cast<std::size_t>(line_feed - bytes), dump);
        std::fwrite("\r\n", 1, 2, dump);
        bytes = line_feed + 1;
    }
#endif
}

} // namespace

extern "C" int32_t VARNEL_CALL writefile(const char* first_buffer, uint32_t first_length,
                                         char* second_buffer, uint32_t second_length)
{
#ifdef _WIN32
    std::FILE* dump = std::fopen(dump_path, "wt");
#else
    std::FILE* dump = std::fopen(dump_path, "w");
#endif
    // Where the two buffers overlap, the dump shows first_buffer before and after the marker.
    write_text(dump, first_buffer, first_length);
    if (second_buffer != nullptr) {
        std::memcpy(second_buffer, marker, sizeof marker);
    }
    write_text(dump, first_buffer, first_length);
    write_text(dump, second_buffer, second_length);
    // A dump that cannot be written is not the host's failure: the result stays 1.
    if (dump != nullptr) {
        std::fclose(dump);
    }
    return 1;
}
