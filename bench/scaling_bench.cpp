// The cipher exports called from many threads at once, each thread with work of its own, as a
// server feeding many machines calls them; openssl_peer.cpp does the same jobs without the
// library, and the file jobs are done here with the engine alone too. tools/bench_ratios.py
// compares how far each grows with the threads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_files.h"
#include "scaling.h"
#include "testkit/files.h"
#include "testkit/library.h"

using namespace varnel_bench;
using varnel_testkit::library;

namespace {

// Each thread encrypts its own program into a new file of its own.
void encode_own_file(benchmark::State& state)
{
    const bench_files& f = files_of_thread(state.thread_index());
    char message[VARNEL_MESSAGE_SIZE] = {};
    std::remove(f.output.c_str());
    if (library().encode_cnc_file(f.plain.c_str(), f.output.c_str(), first_key, message) !=
            static_cast<std::int32_t>(thread_file_bytes) ||
        varnel_testkit::read_file(f.output) != varnel_testkit::read_file(f.encrypted)) {
        state.SkipWithError("encode_cnc_file does not write the encryption");
        return;
    }
    for (auto _ : state) {
        // A new file each time: truncating one just written makes ext4 write it out first.
        std::remove(f.output.c_str());
        benchmark::DoNotOptimize(
            library().encode_cnc_file(f.plain.c_str(), f.output.c_str(), first_key, message));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * thread_file_bytes);
}
BENCHMARK(encode_own_file)
    ->Name("scaling/encode/export")
    ->Apply(on_scaling_threads)
    ->Unit(benchmark::kMillisecond);

// The same encryption through the engine with no library around it: open, pread, encrypt_buffer,
// write, close. The cipher work is the library's, so what differs is what the library adds.
void encode_engine_alone(benchmark::State& state)
{
    const bench_files& f = files_of_thread(state.thread_index());
    varnel::blowfish_cipher cipher;
    cipher.set_key(key_bytes(first_key), key_length(first_key));
    const auto encode = [&] {
        return encode_without_library(f, [&](unsigned char* chunk, std::uint32_t n) {
            return cipher.encrypt_buffer(chunk, chunk, n);
        });
    };
    if (!encode() ||
        varnel_testkit::read_file(f.output) != varnel_testkit::read_file(f.encrypted)) {
        state.SkipWithError("the engine alone does not write the encryption");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(encode());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * thread_file_bytes);
}
BENCHMARK(encode_engine_alone)
    ->Name("scaling/encode/engine")
    ->Apply(on_scaling_threads)
    ->Unit(benchmark::kMillisecond);

// Each thread reads 1000-byte windows of its own program.
void window_own_file(benchmark::State& state)
{
    const bench_files& f = files_of_thread(state.thread_index());
    time_window_export(state, f, varnel_testkit::read_file(f.plain));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(window_own_file)->Name("scaling/window/export")->Apply(on_scaling_threads);

// The same windows through the engine with no library around it: open, pread, decrypt_buffer,
// close. The cipher work is the library's, so what differs is what the library adds.
void window_engine_alone(benchmark::State& state)
{
    const bench_files& f = files_of_thread(state.thread_index());
    varnel::blowfish_cipher cipher;
    cipher.set_key(key_bytes(first_key), key_length(first_key));
    const auto skip = static_cast<std::uint32_t>(window_offset) % varnel::block_size;
    const std::uint32_t covering =
        varnel::round_up_to_block(skip + static_cast<std::uint32_t>(window_length));
    unsigned char buffer[window_length + 2 * varnel::block_size];
    const auto window = [&] {
        return window_without_library(f.encrypted.c_str(), buffer,
                                      [&](unsigned char* data, std::uint32_t count) {
                                          cipher.decrypt_buffer(data, data, count);
                                      });
    };
    const auto plaintext = varnel_testkit::read_file(f.plain);
    if (window() != covering ||
        std::memcmp(buffer + skip, &plaintext[window_offset], window_length) != 0) {
        state.SkipWithError("the engine alone does not give the window back");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(window());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(window_engine_alone)->Name("scaling/window/engine")->Apply(on_scaling_threads);

// Every thread decodes lines under the same keys: one throughout, or four in turn (all held).
template <unsigned count> void lines(benchmark::State& state)
{
    std::vector<std::vector<unsigned char>> encrypted;
    char text[256];
    for (unsigned k = 0; k < count; ++k) {
        encrypted.push_back(encrypted_line(machine_keys[k]));
        if (library().decode_line(static_cast<std::int32_t>(line_bytes),
                                  reinterpret_cast<const char*>(encrypted[k].data()), text,
                                  machine_keys[k]) != 1 ||
            std::string(text) != line_text) {
            state.SkipWithError("decode_line does not give the line back");
            return;
        }
    }
    unsigned which = static_cast<unsigned>(state.thread_index()) % count;
    for (auto _ : state) {
        benchmark::DoNotOptimize(library().decode_line(
            static_cast<std::int32_t>(line_bytes),
            reinterpret_cast<const char*>(encrypted[which].data()), text, machine_keys[which]));
        benchmark::ClobberMemory();
        which = which + 1 == count ? 0 : which + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(lines<1>)->Name("scaling/line_repeat/export")->Apply(on_scaling_threads);
BENCHMARK(lines<4>)->Name("scaling/line_4_keys/export")->Apply(on_scaling_threads);

} // namespace
