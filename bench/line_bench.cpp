// decode_line through the shared library, loaded and bound as a host does it.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_data.h"
#include "host_library.h"

using namespace varnel_bench;

namespace {

bool decodes(const std::vector<unsigned char>& line, const char* key)
{
    char text[256];
    return library().decode_line(static_cast<std::int32_t>(line_bytes),
                                 reinterpret_cast<const char*>(line.data()), text, key) == 1 &&
           std::string(text) == line_text;
}

// Alternating two keys makes every call re-key, whatever the library remembers.
void line_rekey(benchmark::State& state)
{
    const std::vector<unsigned char> lines[2] = {encrypted_line(first_key),
                                                 encrypted_line(second_key)};
    const char* const keys[2] = {first_key, second_key};
    if (!decodes(lines[0], keys[0]) || !decodes(lines[1], keys[1])) {
        state.SkipWithError("decode_line does not give the line back");
        return;
    }
    char text[256];
    unsigned which = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(library().decode_line(
            static_cast<std::int32_t>(line_bytes),
            reinterpret_cast<const char*>(lines[which].data()), text, keys[which]));
        benchmark::ClobberMemory();
        which ^= 1;
    }
}
BENCHMARK(line_rekey)->Name("line_rekey/export");

void line_repeat(benchmark::State& state)
{
    const auto line = encrypted_line(first_key);
    if (!decodes(line, first_key)) {
        state.SkipWithError("decode_line does not give the line back");
        return;
    }
    char text[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(library().decode_line(static_cast<std::int32_t>(line_bytes),
                                                       reinterpret_cast<const char*>(line.data()),
                                                       text, first_key));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(line_repeat)->Name("line_repeat/export");

} // namespace
