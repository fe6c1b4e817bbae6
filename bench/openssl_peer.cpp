// OpenSSL's Blowfish as the peer: its key setup and its ECB call, one block per call, which is
// how a program holding a BF_KEY encrypts a buffer with it; and, where the jobs need the
// library's byte order, its block function on the halves read least significant byte first.
// The jobs the exports do, done with it: windows read with open, pread and close, files
// encrypted with read and write, on one thread and on many.

// The BF_* calls are deprecated since OpenSSL 3.0 but still shipped; this file alone uses them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_data.h"
#include "bench_files.h"
#include "scaling.h"
#include "testkit/files.h"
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

std::uint32_t load_half(const unsigned char* b)
{
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

void store_half(unsigned char* b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// The library's cipher with OpenSSL's block functions: no byte reversal, no call per block
// through the ECB wrapper.
template <bool encrypt>
void in_library_order(const BF_KEY& schedule, const unsigned char* in, unsigned char* out,
                      std::uint32_t count)
{
    for (std::uint32_t o = 0; o < count; o += varnel::block_size) {
        BF_LONG halves[2] = {load_half(in + o), load_half(in + o + 4)};
        if (encrypt) {
            BF_encrypt(halves, &schedule);
        } else {
            BF_decrypt(halves, &schedule);
        }
        store_half(out + o, static_cast<std::uint32_t>(halves[0]));
        store_half(out + o + 4, static_cast<std::uint32_t>(halves[1]));
    }
}

bool same_order_as_varnel()
{
    const auto plaintext = filler(8 * varnel::block_size);
    const auto ours = varnel_testkit::engine_encrypt(first_key, plaintext);
    BF_KEY schedule;
    set_key(schedule, first_key);
    std::vector<unsigned char> theirs(plaintext.size());
    in_library_order<true>(schedule, plaintext.data(), theirs.data(),
                           static_cast<std::uint32_t>(theirs.size()));
    return theirs == ours;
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

// On one thread: the two ways OpenSSL decrypts the blocks; the faster one is the goal's peer.
template <bool library_order> void window(benchmark::State& state)
{
    if (!same_cipher_as_varnel() || !same_order_as_varnel()) {
        state.SkipWithError("OpenSSL's Blowfish differs from the library's");
        return;
    }
    const bench_files& f = files();
    BF_KEY schedule;
    set_key(schedule, first_key);
    unsigned char buffer[window_length + 2 * varnel::block_size];
    const auto decrypt = [&](unsigned char* data, std::uint32_t count) {
        if (library_order) {
            in_library_order<false>(schedule, data, data, count);
        } else {
            decrypt_blocks(schedule, data, data, count);
        }
    };
    for (auto _ : state) {
        benchmark::DoNotOptimize(window_without_library(f.encrypted.c_str(), buffer, decrypt));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(window<false>)->Name("file_window/openssl_ecb_pread");
BENCHMARK(window<true>)->Name("file_window/openssl_block_pread");

// The scaling benchmarks' jobs (scaling_bench.cpp) without the library.

void encode_own_file(benchmark::State& state)
{
    const bench_files& f = files_of_thread(state.thread_index());
    BF_KEY schedule;
    set_key(schedule, first_key);
    const auto encode = [&] {
        return encode_without_library(f, [&](unsigned char* chunk, std::uint32_t n) {
            // A whole program's chunks are whole blocks but for its last.
            const std::uint32_t m = varnel::round_up_to_block(n);
            std::fill(chunk + n, chunk + m, 0);
            in_library_order<true>(schedule, chunk, chunk, m);
            return m;
        });
    };
    if (!same_order_as_varnel() || !encode() ||
        varnel_testkit::read_file(f.output) != varnel_testkit::read_file(f.encrypted)) {
        state.SkipWithError("the job without the library does not write the encryption");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(encode());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * thread_file_bytes);
}
BENCHMARK(encode_own_file)
    ->Name("scaling/encode/openssl")
    ->Apply(on_scaling_threads)
    ->Unit(benchmark::kMillisecond);

void window_own_file(benchmark::State& state)
{
    const bench_files& f = files_of_thread(state.thread_index());
    BF_KEY schedule;
    set_key(schedule, first_key);
    const auto plaintext = varnel_testkit::read_file(f.plain);
    unsigned char buffer[window_length + 2 * varnel::block_size];
    const auto decrypt = [&](unsigned char* data, std::uint32_t count) {
        in_library_order<false>(schedule, data, data, count);
    };
    const std::uint32_t skip = static_cast<std::uint32_t>(window_offset) % varnel::block_size;
    if (!same_order_as_varnel() ||
        window_without_library(f.encrypted.c_str(), buffer, decrypt) < skip + window_length ||
        std::memcmp(buffer + skip, &plaintext[window_offset], window_length) != 0) {
        state.SkipWithError("the job without the library does not give the window back");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(window_without_library(f.encrypted.c_str(), buffer, decrypt));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(window_own_file)->Name("scaling/window/openssl")->Apply(on_scaling_threads);

template <unsigned count> void lines(benchmark::State& state)
{
    if (!same_order_as_varnel()) {
        state.SkipWithError("OpenSSL's Blowfish differs from the library's");
        return;
    }
    std::vector<BF_KEY> schedules(count);
    std::vector<std::vector<unsigned char>> encrypted;
    for (unsigned k = 0; k < count; ++k) {
        set_key(schedules[k], machine_keys[k]);
        encrypted.push_back(encrypted_line(machine_keys[k]));
    }
    unsigned char text[256];
    unsigned which = static_cast<unsigned>(state.thread_index()) % count;
    for (auto _ : state) {
        in_library_order<false>(schedules[which], encrypted[which].data(), text, line_bytes);
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
        which = which + 1 == count ? 0 : which + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(lines<1>)->Name("scaling/line_repeat/openssl")->Apply(on_scaling_threads);
BENCHMARK(lines<4>)->Name("scaling/line_4_keys/openssl")->Apply(on_scaling_threads);

} // namespace
