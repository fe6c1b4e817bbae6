// A timing program with nothing but the standard library, for the builds that have no Google
// Benchmark (the mingw DLLs under Wine): the same subjects as varnel_bench, without the peer.
// Each figure is the fastest of several rounds; the ratios compare figures of this one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_files.h"
#include "testkit/files.h"
#include "testkit/library.h"

using namespace varnel_bench;
using varnel::blowfish_cipher;
using varnel_testkit::library;

namespace {

volatile std::uint32_t sink;

// Nanoseconds per call of body: the fastest of 15 rounds of that many calls.
template <typename Body> double fastest_ns(int calls, Body body)
{
    double best = 1e300;
    for (int round = 0; round < 15; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            body(i);
        }
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / calls);
    }
    return best;
}

// Nanoseconds of one call of body, the fastest of 15, each after an untimed prepare.
template <typename Prepare, typename Body> double fastest_single_ns(Prepare prepare, Body body)
{
    double best = 1e300;
    for (int round = 0; round < 15; ++round) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

void report(const char* name, double ns, std::uint32_t bytes = 0)
{
    if (bytes == 0) {
        std::printf("%-34s %12.1f ns\n", name, ns);
    } else {
        std::printf("%-34s %12.1f us %9.1f MB/s\n", name, ns / 1e3, bytes / ns * 1e3);
    }
}

} // namespace

int main()
{
    std::printf("%d-bit build\n", static_cast<int>(sizeof(void*) * 8));

    blowfish_cipher cipher;
    const double expansion =
        fastest_ns(200, [&](int) { cipher.set_key(key_bytes(first_key), key_length(first_key)); });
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
    // Calls with count keys in turn; the library holds four, so five make every call re-key.
    const auto keys_in_turn = [&](unsigned count, int calls) {
        return fastest_ns(calls, [&](int i) {
            const auto k = static_cast<unsigned>(i) % count;
            sink = static_cast<std::uint32_t>(library().decode_line(
                static_cast<std::int32_t>(line_bytes),
                reinterpret_cast<const char*>(lines[k].data()), text, machine_keys[k]));
        });
    };
    const double rekey = keys_in_turn(machine_count, 200);
    report("decode_line, five keys in turn", rekey);
    const double repeat = keys_in_turn(1, 20000);
    report("decode_line, repeated key", repeat);
    const double two_keys = keys_in_turn(2, 20000);
    report("decode_line, two keys in turn", two_keys);
    const double four_keys = keys_in_turn(4, 20000);
    report("decode_line, four keys in turn", four_keys);

    cipher.set_key(key_bytes(first_key), key_length(first_key));
    auto data = filler(bulk_bytes);
    const double encrypt =
        fastest_ns(4, [&](int) { cipher.encrypt_buffer(data.data(), data.data(), bulk_bytes); });
    report("encrypt_buffer, 1 MiB", encrypt, bulk_bytes);
    const double decrypt =
        fastest_ns(4, [&](int) { cipher.decrypt_buffer(data.data(), data.data(), bulk_bytes); });
    report("decrypt_buffer, 1 MiB", decrypt, bulk_bytes);
    const double block_loop = fastest_ns(4, [&](int) {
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
    double six_block[2] = {};
    std::string path_ratios;
    for (const auto& p : paths) {
        if (!varnel::force_bulk_path(p.path)) {
            continue;
        }
        double took[2];
        for (int direction = 0; direction < 2; ++direction) {
            took[direction] = fastest_ns(4, [&](int) {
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
            std::snprintf(line, sizeof line,
                          "six-block path / %s path: encrypt %.2f, decrypt %.2f\n", p.name,
                          six_block[0] / took[0], six_block[1] / took[1]);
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
    const double encode =
        fastest_single_ns([&] { std::remove(f.output.c_str()); },
                          [&] {
                              sink = static_cast<std::uint32_t>(library().encode_cnc_file(
                                  f.plain.c_str(), f.output.c_str(), first_key, message));
                          });
    report("encode_cnc_file, 16 MiB file", encode, file_bytes);
    auto file_data = filler(file_bytes);
    const double encode_engine = fastest_single_ns(
        [] {}, [&] { cipher.encrypt_buffer(file_data.data(), file_data.data(), file_bytes); });
    report("encrypt_buffer, the same in memory", encode_engine, file_bytes);

    const auto plaintext = filler(file_bytes);
    char window[window_length];
    if (library().decode_cnc_file(window, f.encrypted.c_str(), window_offset, window_length,
                                  first_key, message) != window_length ||
        std::memcmp(window, &plaintext[window_offset], window_length) != 0) {
        std::fprintf(stderr, "decode_cnc_file does not give the window back\n");
        return 1;
    }
    const double window_read = fastest_ns(2000, [&](int) {
        sink = static_cast<std::uint32_t>(library().decode_cnc_file(
            window, f.encrypted.c_str(), window_offset, window_length, first_key, message));
    });
    report("decode_cnc_file, 1000-byte window", window_read);
    unsigned char covering[window_length + 2 * varnel::block_size];
    const double window_peer = fastest_ns(2000, [&](int) {
        sink = static_cast<std::uint32_t>(
            open_read_close(f.encrypted.c_str(), window_offset, window_length, covering));
    });
    report("opening, reading, closing the file", window_peer);

    std::printf("\ndecode_line: re-keying (five keys in turn) / repeated key: %.1f\n",
                rekey / repeat);
    std::printf("decode_line: two keys in turn / repeated key: %.2f (goal <= 1.5)\n",
                two_keys / repeat);
    std::printf("decode_line: four keys in turn / repeated key: %.2f (goal <= 1.5)\n",
                four_keys / repeat);
    std::printf("block loop / encrypt_buffer: %.2f\n", block_loop / encrypt);
    std::printf("block loop / decrypt_buffer: %.2f\n", block_loop / decrypt);
    std::printf("%s", path_ratios.c_str());
    std::printf("encode_cnc_file / encrypt_buffer in memory: %.2f\n", encode / encode_engine);
    std::printf(
        "decode_cnc_file window / opening, reading, closing: %.2f (%+.0f ns; goal <= 1.6)\n",
        window_read / window_peer, window_read - window_peer);
    return 0;
}
