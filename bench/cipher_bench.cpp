// The engine on its own: key expansion, a line, and bulk data in place, the way the file
// exports use it.
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "cipher/key_schedule_cache.h"

using varnel::blowfish_cipher;
using namespace varnel_bench;

namespace {

void key_expansion(benchmark::State& state)
{
    blowfish_cipher cipher;
    for (auto _ : state) {
        cipher.set_key(key_bytes(first_key), key_length(first_key));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(key_expansion)->Name("key_expansion/varnel");

void line_rekey(benchmark::State& state)
{
    blowfish_cipher cipher;
    const auto line = encrypted_line(first_key);
    unsigned char text[256] = {};
    for (auto _ : state) {
        cipher.set_key(key_bytes(first_key), key_length(first_key));
        cipher.decrypt_buffer(line.data(), text, line_bytes);
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(line_rekey)->Name("line_rekey/engine");

void line_repeat(benchmark::State& state)
{
    varnel::key_schedule_cache cache;
    const auto line = encrypted_line(first_key);
    unsigned char text[256] = {};
    for (auto _ : state) {
        cache.use_briefly(key_bytes(first_key), key_length(first_key),
                          [&](const blowfish_cipher& cipher) {
                              cipher.decrypt_buffer(line.data(), text, line_bytes);
                          });
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(line_repeat)->Name("line_repeat/engine");

// In place, the way the file exports use it.
template <bool encrypt> void bulk_of(benchmark::State& state, std::uint32_t bytes)
{
    blowfish_cipher cipher;
    cipher.set_key(key_bytes(first_key), key_length(first_key));
    auto data = filler(bytes);
    for (auto _ : state) {
        if (encrypt) {
            cipher.encrypt_buffer(data.data(), data.data(), bytes);
        } else {
            cipher.decrypt_buffer(data.data(), data.data(), bytes);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

template <bool encrypt> void bulk(benchmark::State& state)
{
    bulk_of<encrypt>(state, bulk_bytes);
}
BENCHMARK(bulk<true>)->Name("bulk_encrypt/varnel");
BENCHMARK(bulk<false>)->Name("bulk_decrypt/varnel");

// Each bulk path over 16 MiB in memory. six_block is the engine as it was before the faster
// paths, which it stays on a CPU without them.
template <bool encrypt> void bulk_on_path(benchmark::State& state, varnel::bulk_path path)
{
    const varnel::bulk_path chosen = varnel::active_bulk_path();
    if (!varnel::force_bulk_path(path)) {
        state.SkipWithError("this CPU has no such path");
        return;
    }
    bulk_of<encrypt>(state, 16u << 20);
    varnel::force_bulk_path(chosen);
}

void bulk_encrypt_on_path(benchmark::State& state, varnel::bulk_path path)
{
    bulk_on_path<true>(state, path);
}

void bulk_decrypt_on_path(benchmark::State& state, varnel::bulk_path path)
{
    bulk_on_path<false>(state, path);
}

BENCHMARK_CAPTURE(bulk_encrypt_on_path, six_block, varnel::bulk_path::six_block)
    ->Name("bulk16_encrypt/six_block")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk_encrypt_on_path, bmi2, varnel::bulk_path::bmi2)
    ->Name("bulk16_encrypt/bmi2")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk_encrypt_on_path, avx512_vbmi, varnel::bulk_path::avx512_vbmi)
    ->Name("bulk16_encrypt/avx512_vbmi")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk_decrypt_on_path, six_block, varnel::bulk_path::six_block)
    ->Name("bulk16_decrypt/six_block")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk_decrypt_on_path, bmi2, varnel::bulk_path::bmi2)
    ->Name("bulk16_decrypt/bmi2")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk_decrypt_on_path, avx512_vbmi, varnel::bulk_path::avx512_vbmi)
    ->Name("bulk16_decrypt/avx512_vbmi")
    ->Unit(benchmark::kMillisecond);

// A window of a file under a key of its own: the key expansion, then the vector path's tables
// built for the window's 128 blocks.
void rekey_window(benchmark::State& state, varnel::bulk_path path)
{
    const varnel::bulk_path chosen = varnel::active_bulk_path();
    if (!varnel::force_bulk_path(path)) {
        state.SkipWithError("this CPU has no such path");
        return;
    }
    blowfish_cipher cipher;
    auto data = filler(1024);
    for (auto _ : state) {
        cipher.set_key(key_bytes(first_key), key_length(first_key));
        cipher.decrypt_buffer(data.data(), data.data(), 1024);
        benchmark::ClobberMemory();
    }
    varnel::force_bulk_path(chosen);
}
BENCHMARK_CAPTURE(rekey_window, six_block, varnel::bulk_path::six_block)
    ->Name("rekey_window/six_block");
BENCHMARK_CAPTURE(rekey_window, bmi2, varnel::bulk_path::bmi2)->Name("rekey_window/bmi2");
BENCHMARK_CAPTURE(rekey_window, avx512_vbmi, varnel::bulk_path::avx512_vbmi)
    ->Name("rekey_window/avx512_vbmi");

// One block per call of the block function: what the buffer path gains by its groups.
template <bool encrypt> void bulk_block_loop(benchmark::State& state)
{
    blowfish_cipher cipher;
    cipher.set_key(key_bytes(first_key), key_length(first_key));
    auto data = filler(bulk_bytes);
    for (auto _ : state) {
        for (std::uint32_t o = 0; o < bulk_bytes; o += varnel::block_size) {
            std::uint32_t halves[2];
            std::memcpy(halves, &data[o], sizeof halves);
            if (encrypt) {
                cipher.encrypt_block(halves[0], halves[1]);
            } else {
                cipher.decrypt_block(halves[0], halves[1]);
            }
            std::memcpy(&data[o], halves, sizeof halves);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bulk_bytes);
}
BENCHMARK(bulk_block_loop<true>)->Name("bulk_encrypt/varnel_block_loop");
BENCHMARK(bulk_block_loop<false>)->Name("bulk_decrypt/varnel_block_loop");

} // namespace
