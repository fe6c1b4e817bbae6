#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "cipher/blowfish_cipher.h"
#include "testkit/oracle.h"

namespace varnel_bench {

// The keys of a DNC server feeding several machines. The library holds the schedules of the
// last four keys: five in turn make every call re-key.
constexpr const char* first_key = "Mill-7 spindle A";
constexpr const char* second_key = "Lathe-2 turret B";
constexpr const char* machine_keys[] = {first_key, second_key, "Router-1 gantry C",
                                        "Grinder-5 wheel D", "Press-4 die E"};
constexpr unsigned machine_count = 5;

inline const unsigned char* key_bytes(const char* key)
{
    return reinterpret_cast<const unsigned char*>(key);
}

inline std::int32_t key_length(const char* key)
{
    return static_cast<std::int32_t>(std::strlen(key));
}

// A typical CNC line: 47 characters and the zero that ends it, six blocks.
constexpr const char* line_text = "N0420 G01 X125.375 Y-42.250 Z-3.000 F1200 S8000";
constexpr std::uint32_t line_bytes = 48;

constexpr std::uint32_t bulk_bytes = 1u << 20;

// Deterministic filler with no structure the cipher could care about.
inline std::vector<unsigned char> filler(std::size_t count)
{
    std::vector<unsigned char> out(count);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return out;
}

// The encrypted line under key, as decode_line receives it.
inline std::vector<unsigned char> encrypted_line(const char* key)
{
    return varnel_testkit::engine_encrypt(
        key, varnel_testkit::bytes(line_text, line_text + std::strlen(line_text)));
}

} // namespace varnel_bench
