// decode_line through the shared library, loaded and bound as a host does it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_data.h"
#include "testkit/library.h"

using namespace varnel_bench;
using varnel_testkit::library;

namespace {

bool decodes(const std::vector<unsigned char>& line, const char* key)
{
    char text[256];
    return library().decode_line(static_cast<std::int32_t>(line_bytes),
                                 reinterpret_cast<const char*>(line.data()), text, key) == 1 &&
           std::string(text) == line_text;
}

// Calls with keys in turn, as a DNC server feeding that many machines makes them. Five keys
// make every call re-key; up to four, the library holds them all.
template <unsigned count> void line_keys_in_turn(benchmark::State& state)
{
    std::vector<std::vector<unsigned char>> lines;
    for (unsigned k = 0; k < count; ++k) {
        lines.push_back(encrypted_line(machine_keys[k]));
        if (!decodes(lines[k], machine_keys[k])) {
            state.SkipWithError("decode_line does not give the line back");
            return;
        }
    }
    char text[256];
    unsigned which = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(library().decode_line(
            static_cast<std::int32_t>(line_bytes),
            reinterpret_cast<const char*>(lines[which].data()), text, machine_keys[which]));
        benchmark::ClobberMemory();
        which = which + 1 == count ? 0 : which + 1;
    }
}
BENCHMARK(line_keys_in_turn<machine_count>)->Name("line_rekey/export");
BENCHMARK(line_keys_in_turn<2>)->Name("line_keys/export_2_in_turn");
BENCHMARK(line_keys_in_turn<4>)->Name("line_keys/export_4_in_turn");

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
