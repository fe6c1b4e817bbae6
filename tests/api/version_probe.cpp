// A host for get_version_search tests, copied into folders of its own: loads the library from
// the file named on its command line, calls get_version once and prints the result and what
// the buffer then holds, e.g. "1 1.0.0.5" or "0 untouched".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "VarnelEncrypt.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_probe library-file\n");
        return 2;
    }
    HMODULE library = LoadLibraryA(argv[1]);
    if (library == nullptr) {
        std::printf("cannot load %s\n", argv[1]);
        return 3;
    }
    auto* get_version = reinterpret_cast<decltype(&::get_version)>(
        reinterpret_cast<void*>(GetProcAddress(library, "get_version")));
    if (get_version == nullptr) {
        std::printf("no get_version in %s\n", argv[1]);
        return 3;
    }
    char text[VARNEL_VERSION_TEXT_SIZE + 8];
    std::memset(text, '#', sizeof text);
    const unsigned result = get_version(text);
    char* end = static_cast<char*>(std::memchr(text, '\0', sizeof text));
    if (end == nullptr) {
        const bool untouched =
            std::all_of(text, text + sizeof text, [](char c) { return c == '#'; });
        std::printf("%u %s\n", result, untouched ? "untouched" : "unterminated");
    } else if (!std::all_of(end + 1, text + sizeof text, [](char c) { return c == '#'; })) {
        std::printf("%u written past its terminator\n", result);
    } else {
        std::printf("%u %s\n", result, text);
    }
    FreeLibrary(library);
    return 0;
}
