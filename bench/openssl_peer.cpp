// OpenSSL's Blowfish as the peer: its key setup and its ECB call, one block per call, which is
// how a program holding a BF_KEY encrypts a buffer with it.

// The BF_* calls are deprecated since OpenSSL 3.0 but still shipped; this file alone uses them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <algorithm>

#include "bench_data.h"
#include "bench_files.h"
#include "testkit/oracle.h"

using namespace varnel_bench;

namespace {

void set_key(BF_KEY& schedule, const char* key)
{
    BF_set_key(&schedule, key_length(key), key_bytes(key));
}

// OpenSSL reads each half most significant byte first; the library least significant first.
void reverse_halves(unsigned char* block)
{
    std::reverse(block, block + 4);
    std::reverse(block + 4, block + 8);
}

// Guards the comparison: both sides must compute the same cipher.
bool same_cipher_as_varnel()
{
    const auto plaintext = filler(varnel::block_size);
    const auto ours = varnel_testkit::engine_encrypt(first_key, plaintext);

    unsigned char theirs[varnel::block_size];
    std::copy(plaintext.begin(), plaintext.end(), theirs);
    reverse_halves(theirs);
    BF_KEY schedule;
    set_key(schedule, first_key);
    BF_ecb_encrypt(theirs, theirs, &schedule, BF_ENCRYPT);
    reverse_halves(theirs);
    return std::equal(theirs, theirs + varnel::block_size, ours.begin());
}

void key_expansion(benchmark::State& state)
{
    BF_KEY schedule;
    for (auto _ : state) {
        set_key(schedule, first_key);
        benchmark::DoNotOptimize(schedule);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(key_expansion)->Name("key_expansion/openssl");

void decrypt_blocks(const BF_KEY& schedule, const unsigned char* in, unsigned char* out,
                    std::uint32_t count)
{
    for (std::uint32_t o = 0; o < count; o += varnel::block_size) {
        BF_ecb_encrypt(in + o, out + o, &schedule, BF_DECRYPT);
    }
}

void line_rekey(benchmark::State& state)
{
    if (!same_cipher_as_varnel()) {
        state.SkipWithError("OpenSSL's Blowfish differs from the library's");
        return;
    }
    const auto line = encrypted_line(first_key);
    unsigned char text[256] = {};
    BF_KEY schedule;
    for (auto _ : state) {
        set_key(schedule, first_key);
        decrypt_blocks(schedule, line.data(), text, line_bytes);
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(line_rekey)->Name("line_rekey/openssl");

void line_repeat(benchmark::State& state)
{
    const auto line = encrypted_line(first_key);
    unsigned char text[256] = {};
    BF_KEY schedule;
    set_key(schedule, first_key);
    for (auto _ : state) {
        decrypt_blocks(schedule, line.data(), text, line_bytes);
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(line_repeat)->Name("line_repeat/openssl");

template <int direction> void bulk(benchmark::State& state)
{
    if (!same_cipher_as_varnel()) {
        state.SkipWithError("OpenSSL's Blowfish differs from the library's");
        return;
    }
    BF_KEY schedule;
    set_key(schedule, first_key);
    auto data = filler(bulk_bytes);
    for (auto _ : state) {
        for (std::uint32_t o = 0; o < bulk_bytes; o += varnel::block_size) {
            BF_ecb_encrypt(&data[o], &data[o], &schedule, direction);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bulk_bytes);
}
BENCHMARK(bulk<BF_ENCRYPT>)->Name("bulk_encrypt/openssl");
BENCHMARK(bulk<BF_DECRYPT>)->Name("bulk_decrypt/openssl");

// The file benchmark's bytes encrypted in memory, block by block.
void file_encode(benchmark::State& state)
{
    BF_KEY schedule;
    set_key(schedule, first_key);
    auto data = filler(file_bytes);
    for (auto _ : state) {
        for (std::uint32_t o = 0; o < file_bytes; o += varnel::block_size) {
            BF_ecb_encrypt(&data[o], &data[o], &schedule, BF_ENCRYPT);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_bytes);
}
BENCHMARK(file_encode)->Name("file_encode/openssl")->Unit(benchmark::kMillisecond);

} // namespace
