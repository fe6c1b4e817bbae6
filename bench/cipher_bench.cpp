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

template <bool encrypt> void bulk(benchmark::State& state)
{
    blowfish_cipher cipher;
    cipher.set_key(key_bytes(first_key), key_length(first_key));
    auto data = filler(bulk_bytes);
    for (auto _ : state) {
        if (encrypt) {
            cipher.encrypt_buffer(data.data(), data.data(), bulk_bytes);
        } else {
            cipher.decrypt_buffer(data.data(), data.data(), bulk_bytes);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bulk_bytes);
}
BENCHMARK(bulk<true>)->Name("bulk_encrypt/varnel");
BENCHMARK(bulk<false>)->Name("bulk_decrypt/varnel");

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
