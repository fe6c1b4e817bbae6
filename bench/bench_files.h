#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel_bench {

// The file benchmarks' subject: a program far larger than any stream buffer.
constexpr std::uint32_t file_bytes = 16u << 20;

// A window as a host reads one: a thousand bytes, starting inside a block.
constexpr std::int32_t window_offset = 12345;
constexpr std::int32_t window_length = 1000;

// Files in a fresh folder under the temporary folder (VARNEL_BENCH_DIR names another parent),
// made on first use and removed when the program ends. Written just before, so the page cache
// holds them.
struct bench_files {
    std::string plain;     // file_bytes of filler
    std::string encrypted; // its encryption under first_key, by the engine in one piece
    std::string output;    // encode_cnc_file writes here, over and over
};
const bench_files& files();

// A window without the library: opening the file, reading the blocks that cover the window
// and closing it again, with stdio. Returns the bytes read.
std::size_t open_read_close(const char* path, std::int32_t offset, std::int32_t length,
                            unsigned char* buffer);

// The scaling benchmarks' subjects: a program for each thread, as a server feeding machines
// that each run their own has.
constexpr std::uint32_t thread_file_bytes = 4u << 20;

// The thread counts the scaling benchmarks run: 1, 2, 4, 8 and as many as the machine has.
const std::vector<int>& scaling_thread_counts();

// The files of thread index (below the largest thread count), all made on the first call.
const bench_files& files_of_thread(int index);

} // namespace varnel_bench
