// A timing program with nothing but the standard library, for the builds that have no Google
// Benchmark (the mingw DLLs under Wine): the same subjects as varnel_bench, without the peer.
// Each figure is the fastest of several rounds in the thread's CPU time, which other programs
// on a busy machine do not add to, with the wall-clock time beside it; the ratios compare CPU
// times of this one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "bench_data.h"
#include "bench_files.h"
#include "testkit/files.h"
#include "testkit/library.h"

using namespace varnel_bench;
using varnel::blowfish_cipher;
using varnel_testkit::library;

namespace {

volatile std::uint32_t sink;

// The calling thread's CPU time. Windows counts it in clock ticks (Wine in the kernel's, 10 ms),
// so a round lasts long enough for a tick to matter little.
double thread_cpu_ns()
{
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    const auto hundreds = [](const FILETIME& t) {
        return static_cast<double>(static_cast<std::uint64_t>(t.dwHighDateTime) << 32 |
                                   t.dwLowDateTime);
    };
    return (hundreds(kernel) + hundreds(user)) * 100.0;
#else
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
#endif
}

double wall_ns()
{
    return std::chrono::duration<double, std::nano>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int rounds = 9;
constexpr double round_ns = 250e6;

// Per call, each the fastest of the rounds.
struct timing {
    double cpu_ns;
    double wall_ns;
};

// Rounds of at least round_ns, each of batches of that many calls of body after an untimed
// prepare.
template <typename Prepare, typename Body> timing measure(int batch, Prepare prepare, Body body)
{
    timing best{1e300, 1e300};
    for (int round = 0; round < rounds; ++round) {
        double cpu = 0;
        double wall = 0;
        long calls = 0;
        while (wall < round_ns) {
            prepare();
            const double cpu_start = thread_cpu_ns();
            const double wall_start = wall_ns();
            for (int i = 0; i < batch; ++i) {
                body(i);
            }
            wall += wall_ns() - wall_start;
            cpu += thread_cpu_ns() - cpu_start;
            calls += batch;
        }
        best.cpu_ns = std::min(best.cpu_ns, cpu / static_cast<double>(calls));
        best.wall_ns = std::min(best.wall_ns, wall / static_cast<double>(calls));
    }
    return best;
}

template <typename Body> timing measure(int batch, Body body)
{
    return measure(
        batch, [] {}, body);
}

void report(const char* name, timing t, std::uint32_t bytes = 0)
{
    if (bytes == 0) {
        std::printf("%-38s %12.1f ns %12.1f ns\n", name, t.cpu_ns, t.wall_ns);
    } else {
        std::printf("%-38s %12.1f us %12.1f us %9.1f MB/s\n", name, t.cpu_ns / 1e3, t.wall_ns / 1e3,
                    bytes / t.cpu_ns * 1e3);
    }
}

// Calls of body per second on that many threads at once, each for about a second of wall-clock
// time: the best of three tries. body returns a value to keep, in a variable of the thread's
// own: a shared one would pass its cache line from thread to thread at every call.
template <typename Body> double calls_per_second(unsigned threads, Body body)
{
    double best = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::atomic<bool> go{false};
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                long own = 0;
                std::uint32_t kept = 0;
                for (int i = static_cast<int>(t); !stop.load(std::memory_order_relaxed); ++i) {
                    kept += body(t, i);
                    ++own;
                }
                calls += own;
                sink = kept;
            });
        }
        const double start = wall_ns();
        go = true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stop = true;
        for (std::thread& w : workers) {
            w.join();
        }
        best = std::max(best, static_cast<double>(calls.load()) / ((wall_ns() - start) / 1e9));
    }
    return best;
}

} // namespace

int main()
{
    std::printf("%d-bit build; per call: thread CPU time, wall-clock time\n",
                static_cast<int>(sizeof(void*) * 8));

    blowfish_cipher cipher;
    const timing expansion =
        measure(200, [&](int) { cipher.set_key(key_bytes(first_key), key_length(first_key)); });
    report("key_expansion", expansion);

    std::vector<std::vector<unsigned char>> lines;
    char text[256];
    for (const char* key : machine_keys) {
        lines.push_back(encrypted_line(key));
        if (library().decode_line(static_cast<std::int32_t>(line_bytes),
                                  reinterpret_cast<const char*>(lines.back().data()), text,
                                  key) != 1 ||
            std::string(text) != line_text) {
            std::fprintf(stderr, "decode_line does not give the line back\n");
            return 1;
        }
    }
    // A call with the i-th of count keys in turn; the library holds four, so five make every
    // call re-key.
    const auto line_call = [&](unsigned count, int i, char* into) {
        const auto k = static_cast<unsigned>(i) % count;
        return library().decode_line(static_cast<std::int32_t>(line_bytes),
                                     reinterpret_cast<const char*>(lines[k].data()), into,
                                     machine_keys[k]);
    };
    const auto keys_in_turn = [&](unsigned count, int batch) {
        return measure(
            batch, [&](int i) { sink = static_cast<std::uint32_t>(line_call(count, i, text)); });
    };
    const timing rekey = keys_in_turn(machine_count, 200);
    report("decode_line, five keys in turn", rekey);
    const timing repeat = keys_in_turn(1, 20000);
    report("decode_line, repeated key", repeat);
    const timing two_keys = keys_in_turn(2, 20000);
    report("decode_line, two keys in turn", two_keys);
    const timing four_keys = keys_in_turn(4, 20000);
    report("decode_line, four keys in turn", four_keys);

    cipher.set_key(key_bytes(first_key), key_length(first_key));
    auto data = filler(bulk_bytes);
    const timing encrypt =
        measure(4, [&](int) { cipher.encrypt_buffer(data.data(), data.data(), bulk_bytes); });
    report("encrypt_buffer, 1 MiB", encrypt, bulk_bytes);
    const timing decrypt =
        measure(4, [&](int) { cipher.decrypt_buffer(data.data(), data.data(), bulk_bytes); });
    report("decrypt_buffer, 1 MiB", decrypt, bulk_bytes);
    const timing block_loop = measure(4, [&](int) {
        for (std::uint32_t o = 0; o < bulk_bytes; o += varnel::block_size) {
            std::uint32_t halves[2];
            std::memcpy(halves, &data[o], sizeof halves);
            cipher.encrypt_block(halves[0], halves[1]);
            std::memcpy(&data[o], halves, sizeof halves);
        }
    });
    report("encrypt_block loop, 1 MiB", block_loop, bulk_bytes);

    // Each bulk path this CPU has, forced in the engine linked here, beside the six-block one
    // that the engine ran before the others came.
    const struct {
        varnel::bulk_path path;
        const char* name;
    } paths[] = {{varnel::bulk_path::six_block, "six_block"},
                 {varnel::bulk_path::bmi2, "bmi2"},
                 {varnel::bulk_path::avx512_vbmi, "avx512_vbmi"}};
    const varnel::bulk_path chosen = varnel::active_bulk_path();
    timing six_block[2] = {};
    std::string path_ratios;
    for (const auto& p : paths) {
        if (!varnel::force_bulk_path(p.path)) {
            continue;
        }
        timing took[2];
        for (int direction = 0; direction < 2; ++direction) {
            took[direction] = measure(4, [&](int) {
                if (direction == 0) {
                    cipher.encrypt_buffer(data.data(), data.data(), bulk_bytes);
                } else {
                    cipher.decrypt_buffer(data.data(), data.data(), bulk_bytes);
                }
            });
            report(
                (std::string(direction == 0 ? "encrypt" : "decrypt") + "_buffer, 1 MiB, " + p.name)
                    .c_str(),
                took[direction], bulk_bytes);
        }
        if (p.path == varnel::bulk_path::six_block) {
            six_block[0] = took[0];
            six_block[1] = took[1];
        } else {
            char line[160];
            std::snprintf(
                line, sizeof line, "six-block path / %s path: encrypt %.2f, decrypt %.2f\n", p.name,
                six_block[0].cpu_ns / took[0].cpu_ns, six_block[1].cpu_ns / took[1].cpu_ns);
            path_ratios += line;
        }
    }
    varnel::force_bulk_path(chosen);

    const bench_files& f = files();
    char message[VARNEL_MESSAGE_SIZE] = {};
    if (library().encode_cnc_file(f.plain.c_str(), f.output.c_str(), first_key, message) !=
            static_cast<std::int32_t>(file_bytes) ||
        varnel_testkit::read_file(f.output) != varnel_testkit::read_file(f.encrypted)) {
        std::fprintf(stderr, "encode_cnc_file does not write the encryption\n");
        return 1;
    }
    const timing encode = measure(
        1, [&] { std::remove(f.output.c_str()); },
        [&](int) {
            sink = static_cast<std::uint32_t>(
                library().encode_cnc_file(f.plain.c_str(), f.output.c_str(), first_key, message));
        });
    report("encode_cnc_file, 16 MiB file", encode, file_bytes);
    auto file_data = filler(file_bytes);
    const timing encode_engine = measure(
        1, [&](int) { cipher.encrypt_buffer(file_data.data(), file_data.data(), file_bytes); });
    report("encrypt_buffer, the same in memory", encode_engine, file_bytes);

    const auto plaintext = filler(file_bytes);
    std::vector<char> whole(file_bytes);
    const auto whole_length = static_cast<std::int32_t>(file_bytes);
    if (library().decode_cnc_file(whole.data(), f.encrypted.c_str(), 0, whole_length, first_key,
                                  message) != whole_length ||
        std::memcmp(whole.data(), plaintext.data(), file_bytes) != 0) {
        std::fprintf(stderr, "decode_cnc_file does not give the file back\n");
        return 1;
    }
    const timing whole_window = measure(1, [&](int) {
        sink = static_cast<std::uint32_t>(library().decode_cnc_file(
            whole.data(), f.encrypted.c_str(), 0, whole_length, first_key, message));
    });
    report("decode_cnc_file, the file as one window", whole_window, file_bytes);

    char window[window_length];
    if (library().decode_cnc_file(window, f.encrypted.c_str(), window_offset, window_length,
                                  first_key, message) != window_length ||
        std::memcmp(window, &plaintext[window_offset], window_length) != 0) {
        std::fprintf(stderr, "decode_cnc_file does not give the window back\n");
        return 1;
    }
    const timing window_read = measure(200, [&](int) {
        sink = static_cast<std::uint32_t>(library().decode_cnc_file(
            window, f.encrypted.c_str(), window_offset, window_length, first_key, message));
    });
    report("decode_cnc_file, 1000-byte window", window_read);
    unsigned char covering[window_length + 2 * varnel::block_size];
    const timing window_peer = measure(200, [&](int) {
        sink = static_cast<std::uint32_t>(
            open_read_close(f.encrypted.c_str(), window_offset, window_length, covering));
    });
    report("opening, reading, closing the file", window_peer);

    // In memory only: under Wine a file's open and close go through one server process.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto line_scaling = [&](unsigned count) {
        const auto on = [&](unsigned threads) {
            return calls_per_second(threads, [&](unsigned, int i) {
                char own_text[256];
                return static_cast<std::uint32_t>(line_call(count, i, own_text));
            });
        };
        const double one = on(1);
        return on(cores) / one;
    };
    const double repeat_scaling = line_scaling(1);
    const double four_keys_scaling = line_scaling(4);
    // The same decryption by the engine alone, each thread with its own context: how far this
    // machine lets work that shares nothing grow with the threads.
    std::vector<blowfish_cipher> own_ciphers(cores);
    for (blowfish_cipher& c : own_ciphers) {
        c.set_key(key_bytes(first_key), key_length(first_key));
    }
    const auto alone = [&](unsigned threads) {
        return calls_per_second(threads, [&](unsigned t, int) {
            unsigned char own_text[256];
            own_ciphers[t].decrypt_buffer(lines[0].data(), own_text, line_bytes);
            return std::uint32_t{own_text[0]};
        });
    };
    const double alone_one = alone(1);
    const double alone_scaling = alone(cores) / alone_one;

    std::printf("\nratios of thread CPU times, wall-clock times in brackets\n");
    const auto ratio = [](const char* label, timing top, timing bottom, const char* goal = "") {
        std::printf("%s: %.2f [%.2f]%s\n", label, top.cpu_ns / bottom.cpu_ns,
                    top.wall_ns / bottom.wall_ns, goal);
    };
    ratio("decode_line: re-keying (five keys in turn) / repeated key", rekey, repeat);
    ratio("decode_line: two keys in turn / repeated key", two_keys, repeat, " (goal <= 1.5)");
    ratio("decode_line: four keys in turn / repeated key", four_keys, repeat, " (goal <= 1.5)");
    ratio("block loop / encrypt_buffer", block_loop, encrypt);
    ratio("block loop / decrypt_buffer", block_loop, decrypt);
    std::printf("%s", path_ratios.c_str());
    ratio("encode_cnc_file / encrypt_buffer in memory", encode, encode_engine);
    ratio("encode_cnc_file / decode_cnc_file of the file as one window", encode, whole_window,
          " (goal >= 0.9)");
    ratio("decode_cnc_file window / opening, reading, closing", window_read, window_peer,
          " (goal <= 1.6)");
    std::printf("decode_line on %u threads / on one, calls per second: one key %.2f, four keys "
                "in turn %.2f (goal >= %.1f); the engine alone, a context per thread, %.2f\n",
                cores, repeat_scaling, four_keys_scaling, 0.6 * cores, alone_scaling);
    return 0;
}
