// Runs a fuzz target over every file of the folders (or files) it is given, as libFuzzer would
// run them once each: the seed corpus replays as an ordinary test in every preset.
// Usage: <target>_replay [--trace] FOLDER-OR-FILE...
// --trace prints, below each input's name, the fields the target read from it, one a line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> inputs;
    std::string trace;
    bool tracing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--trace") {
            tracing = true;
            continue;
        }
        const std::filesystem::path given(argv[i]);
        if (std::filesystem::is_directory(given)) {
            for (const auto& entry : std::filesystem::directory_iterator(given)) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
        } else {
            inputs.push_back(given);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (tracing) {
        varnel_fuzz::input::trace_to(&trace);
    }
    for (const auto& path : inputs) {
        // Named first: a failing input ends the program.
        std::printf("%s\n", path.filename().string().c_str());
        std::fflush(stdout);
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
            return 1;
        }
        const std::vector<char> content((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(content.data()),
                               content.size());
        for (std::size_t from = 0; from < trace.size();) {
            const std::size_t end = trace.find('\n', from);
            std::printf("  %s\n", trace.substr(from, end - from).c_str());
            from = end + 1;
        }
        trace.clear();
    }
    // A replay of nothing would pass whatever the library did.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
