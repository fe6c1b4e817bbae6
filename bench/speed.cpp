// A timing program with nothing but the standard library, for the builds that have no Google
// Benchmark (the mingw DLLs under Wine): the same subjects as varnel_bench, without the peer.
// Each figure is the fastest of several rounds; the ratios compare figures of this one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_data.h"
#include "host_library.h"

using namespace varnel_bench;
using varnel::blowfish_cipher;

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

    const std::vector<unsigned char> lines[2] = {encrypted_line(first_key),
                                                 encrypted_line(second_key)};
    const char* const keys[2] = {first_key, second_key};
    char text[256];
    if (library().decode_line(static_cast<std::int32_t>(line_bytes),
                              reinterpret_cast<const char*>(lines[1].data()), text, keys[1]) != 1 ||
        std::string(text) != line_text) {
        std::fprintf(stderr, "decode_line does not give the line back\n");
        return 1;
    }
    const double rekey = fastest_ns(200, [&](int i) {
        sink = static_cast<std::uint32_t>(library().decode_line(
            static_cast<std::int32_t>(line_bytes),
            reinterpret_cast<const char*>(lines[i & 1].data()), text, keys[i & 1]));
    });
    report("decode_line, re-keying", rekey);
    const double repeat = fastest_ns(20000, [&](int) {
        sink = static_cast<std::uint32_t>(
            library().decode_line(static_cast<std::int32_t>(line_bytes),
                                  reinterpret_cast<const char*>(lines[0].data()), text, keys[0]));
    });
    report("decode_line, repeated key", repeat);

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

    std::printf("\ndecode_line: re-keying / repeated key: %.1f\n", rekey / repeat);
    std::printf("block loop / encrypt_buffer: %.2f\n", block_loop / encrypt);
    std::printf("block loop / decrypt_buffer: %.2f\n", block_loop / decrypt);
    return 0;
}
