// The tool's wrong-key check beside the library's decryption of the same bytes: decode runs
// both on every program, so the check's cost is a share of decode's. The check is fed as decode
// feeds it, the tool's 64 KiB windows until its verdict is final.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_files.h"
#include "program_check.h"
#include "testkit/files.h"
#include "testkit/library.h"
#include "testkit/oracle.h"

using namespace varnel_bench;
using varnel_testkit::library;

namespace {

constexpr std::size_t decode_window = 64 * 1024;

// G-code lines, no two alike.
std::vector<unsigned char> gcode(std::size_t size)
{
    std::string out;
    for (std::size_t n = 1; out.size() < size; ++n) {
        out += "N" + std::to_string(n) + " G01 X" + std::to_string(n * 7 % 500) + "." +
               std::to_string(n % 1000) + " Y-" + std::to_string(n * 13 % 300) + ".5 F" +
               std::to_string(100 + n % 2000) + "\n";
    }
    out.resize(size);
    return std::vector<unsigned char>(out.begin(), out.end());
}

// One 16-byte line over and over: two distinct blocks, so the verdict is never final before the
// end and every byte is looked at.
std::vector<unsigned char> one_line(std::size_t size)
{
    const std::string line = "G91 G01 X0.25 Y\n";
    std::vector<unsigned char> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<unsigned char>(line[i % line.size()]);
    }
    return out;
}

struct subject {
    std::vector<unsigned char> plain;
    std::string encrypted; // the file, under first_key
};

varnel_testkit::scratch_folder& folder()
{
    static varnel_testkit::scratch_folder made;
    return made;
}

enum class kind { program, repeated, wrong_key };

const subject& made(kind k, std::size_t size)
{
    static std::map<std::pair<kind, std::size_t>, subject> subjects;
    subject& s = subjects[{k, size}];
    if (s.plain.empty()) {
        s.plain = k == kind::program ? gcode(size) : one_line(size);
        s.encrypted = folder().file(std::to_string(static_cast<int>(k)) + "-" +
                                    std::to_string(size) + ".enc");
        varnel_testkit::write_file(s.encrypted, varnel_testkit::engine_encrypt(first_key, s.plain));
        if (k == kind::wrong_key) {
            s.plain = varnel_testkit::engine_decrypt(
                second_key, varnel_testkit::engine_encrypt(first_key, gcode(size)));
        }
    }
    return s;
}

template <kind k> void check(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<unsigned char>& plain = made(k, size).plain;
    bool accepted = false;
    for (auto _ : state) {
        varnelcrypt::program_check check(true);
        for (std::size_t at = 0; at < size && !check.verdict_final(); at += decode_window) {
            check.feed(plain.data() + at, std::min(decode_window, size - at));
        }
        accepted = check.looks_like_program(true);
        benchmark::DoNotOptimize(accepted);
    }
    if (accepted != (k != kind::wrong_key)) {
        state.SkipWithError("the check's verdict is not the one expected");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// The same bytes through decode_cnc_file, a window at a time, as the tool reads them.
template <kind k> void decode_export(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const subject& s = made(k, size);
    std::vector<unsigned char> window(decode_window);
    char message[VARNEL_MESSAGE_SIZE] = {};
    for (auto _ : state) {
        for (std::size_t at = 0; at < size; at += decode_window) {
            const auto want = static_cast<std::int32_t>(std::min(decode_window, size - at));
            if (library().decode_cnc_file(reinterpret_cast<char*>(window.data()),
                                          s.encrypted.c_str(), static_cast<std::int32_t>(at), want,
                                          first_key, message) != want) {
                state.SkipWithError("decode_cnc_file does not read the file");
                return;
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (std::int64_t size : {512, 1 << 10, 4 << 10, 64 << 10, 1 << 20, 16 << 20}) {
        b->Arg(size);
    }
}

BENCHMARK(check<kind::program>)->Name("check/program")->Apply(sizes);
BENCHMARK(decode_export<kind::program>)->Name("check/decode_program")->Apply(sizes);
BENCHMARK(check<kind::wrong_key>)->Name("check/wrong_key")->Arg(1 << 20);
BENCHMARK(check<kind::repeated>)->Name("check/repeated_line")->Arg(1 << 20);
BENCHMARK(decode_export<kind::repeated>)->Name("check/decode_repeated_line")->Arg(1 << 20);

} // namespace
