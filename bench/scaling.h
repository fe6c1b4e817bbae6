#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_data.h"
#include "bench_files.h"
#include "cipher/blowfish_cipher.h"
#include "file/encrypt_stream.h"
#include "testkit/library.h"

namespace varnel_bench {

// For Apply: a benchmark on each of the scaling thread counts, timed by the wall clock, so
// that its items per second are what all the threads do together.
inline void on_scaling_threads(benchmark::internal::Benchmark* b)
{
    for (const int n : scaling_thread_counts()) {
        b->Threads(n);
    }
    b->UseRealTime();
}

// decode_cnc_file of f's 1000-byte window under first_key in every iteration, after one call
// checked against plaintext (the benchmark skipped, saying so, when it differs).
inline void time_window_export(benchmark::State& state, const bench_files& f,
                               const std::vector<unsigned char>& plaintext)
{
    const auto& library = varnel_testkit::library();
    char buffer[window_length];
    char message[VARNEL_MESSAGE_SIZE] = {};
    if (library.decode_cnc_file(buffer, f.encrypted.c_str(), window_offset, window_length,
                                first_key, message) != window_length ||
        std::memcmp(buffer, &plaintext[window_offset], window_length) != 0) {
        state.SkipWithError("decode_cnc_file does not give the window back");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(library.decode_cnc_file(buffer, f.encrypted.c_str(), window_offset,
                                                         window_length, first_key, message));
        benchmark::ClobberMemory();
    }
}

// The library's file jobs done without it; the cipher work is the caller's.

// The file at f.plain encrypted into a new file at f.output through open, pread, write and
// close; encrypt(chunk, n) encrypts n bytes in place, padding the last block, and returns the
// count to write. False when a call failed.
template <typename Encrypt> bool encode_without_library(const bench_files& f, Encrypt encrypt)
{
    std::vector<unsigned char> chunk(varnel::chunk_size);
    std::remove(f.output.c_str());
    const int in = open(f.plain.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(f.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    for (off_t at = 0; ok;) {
        const ssize_t n = pread(in, chunk.data(), chunk.size(), at);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        const std::uint32_t m = encrypt(chunk.data(), static_cast<std::uint32_t>(n));
        ok = write(out, chunk.data(), m) == static_cast<ssize_t>(m);
        at += n;
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    return ok;
}

// The window at window_offset read through open, one pread of the blocks that cover it, and
// close; decrypt(data, count) decrypts them in place. Returns the bytes read.
template <typename Decrypt>
std::size_t window_without_library(const char* path, unsigned char* buffer, Decrypt decrypt)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const auto skip = static_cast<std::uint32_t>(window_offset) % varnel::block_size;
    const std::uint32_t covering =
        varnel::round_up_to_block(skip + static_cast<std::uint32_t>(window_length));
    const ssize_t n = pread(fd, buffer, covering, window_offset - static_cast<off_t>(skip));
    close(fd);
    if (n <= 0) {
        return 0;
    }
    decrypt(buffer, static_cast<std::uint32_t>(n));
    return static_cast<std::size_t>(n);
}

} // namespace varnel_bench
