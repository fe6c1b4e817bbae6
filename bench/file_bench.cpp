// The file exports through the shared library, on files the page cache holds, beside what the
// same work costs without them: the cipher alone in memory, the stream calls alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_data.h"
#include "bench_files.h"
#include "file/encrypt_stream.h"
#include "scaling.h"
#include "testkit/files.h"
#include "testkit/library.h"

using namespace varnel_bench;
using varnel_testkit::library;

namespace {

// Into a new file each time, or over the last output as a host re-encrypting a program does;
// a file system may spend more on the second (ext4 writes a file truncated and rewritten back
// at its close).
template <bool overwrite> void encode_export(benchmark::State& state)
{
    const bench_files& f = files();
    char message[VARNEL_MESSAGE_SIZE] = {};
    if (library().encode_cnc_file(f.plain.c_str(), f.output.c_str(), first_key, message) !=
            static_cast<std::int32_t>(file_bytes) ||
        varnel_testkit::read_file(f.output) != varnel_testkit::read_file(f.encrypted)) {
        state.SkipWithError("encode_cnc_file does not write the encryption");
        return;
    }
    for (auto _ : state) {
        if (!overwrite) {
            state.PauseTiming();
            std::remove(f.output.c_str());
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(
            library().encode_cnc_file(f.plain.c_str(), f.output.c_str(), first_key, message));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_bytes);
}
BENCHMARK(encode_export<false>)->Name("file_encode/export")->Unit(benchmark::kMillisecond);
BENCHMARK(encode_export<true>)->Name("file_encode/export_overwrite")->Unit(benchmark::kMillisecond);

// The same bytes encrypted in memory: the export's cost if its stream calls were free.
void encode_engine(benchmark::State& state)
{
    varnel::blowfish_cipher cipher;
    cipher.set_key(key_bytes(first_key), key_length(first_key));
    auto data = filler(file_bytes);
    for (auto _ : state) {
        cipher.encrypt_buffer(data.data(), data.data(), file_bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_bytes);
}
BENCHMARK(encode_engine)->Name("file_encode/engine")->Unit(benchmark::kMillisecond);

// The export's stream calls without the cipher: the file copied into a new one, a chunk at a
// time.
void encode_stdio_copy(benchmark::State& state)
{
    const bench_files& f = files();
    static unsigned char chunk[varnel::chunk_size];
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(f.output.c_str());
        state.ResumeTiming();
        std::FILE* in = std::fopen(f.plain.c_str(), "rb");
        std::FILE* out = std::fopen(f.output.c_str(), "wb");
        if (in == nullptr || out == nullptr) {
            state.SkipWithError("cannot open the files");
            break;
        }
        std::setvbuf(out, nullptr, _IONBF, 0);
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
            std::fwrite(chunk, 1, n, out);
        }
        std::fclose(in);
        std::fclose(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_bytes);
}
BENCHMARK(encode_stdio_copy)->Name("file_encode/stdio_copy")->Unit(benchmark::kMillisecond);

// A host showing a program a window at a time, with one key throughout.
void window_export(benchmark::State& state)
{
    time_window_export(state, files(), filler(file_bytes));
}
BENCHMARK(window_export)->Name("file_window/export");

void window_open_read_close(benchmark::State& state)
{
    const bench_files& f = files();
    unsigned char buffer[window_length + 2 * varnel::block_size];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            open_read_close(f.encrypted.c_str(), window_offset, window_length, buffer));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(window_open_read_close)->Name("file_window/open_read_close");

// The whole program as one window, as a host that takes it into memory in one call does.
void whole_file_window(benchmark::State& state)
{
    const bench_files& f = files();
    const auto plaintext = filler(file_bytes);
    std::vector<char> buffer(file_bytes);
    char message[VARNEL_MESSAGE_SIZE] = {};
    const auto whole = static_cast<std::int32_t>(file_bytes);
    if (library().decode_cnc_file(buffer.data(), f.encrypted.c_str(), 0, whole, first_key,
                                  message) != whole ||
        std::memcmp(buffer.data(), plaintext.data(), file_bytes) != 0) {
        state.SkipWithError("decode_cnc_file does not give the file back");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(library().decode_cnc_file(buffer.data(), f.encrypted.c_str(), 0,
                                                           whole, first_key, message));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_bytes);
}
BENCHMARK(whole_file_window)->Name("file_whole/export")->Unit(benchmark::kMillisecond);

// The blocks covering the window decrypted in memory: the least the export adds to the read.
void window_decrypt(benchmark::State& state)
{
    varnel::blowfish_cipher cipher;
    cipher.set_key(key_bytes(first_key), key_length(first_key));
    const std::uint32_t covering = varnel::round_up_to_block(
        window_offset % varnel::block_size + static_cast<std::uint32_t>(window_length));
    auto data = filler(covering);
    for (auto _ : state) {
        cipher.decrypt_buffer(data.data(), data.data(), covering);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(window_decrypt)->Name("file_window/engine_decrypt");

} // namespace
