#pragma once

#include <atomic>
#include <cstdint>

// The bulk paths of the ECB codec: many whole blocks at once, on the instructions this CPU
// has. blowfish_cipher's buffer operations hand their whole blocks here first and do what is
// left with their own six-block code, which every CPU runs.
namespace varnel {

// Slowest first. Each needs the instructions in its name; six_block runs everywhere.
enum class bulk_path : std::uint8_t { six_block, bmi2, avx512_vbmi };

// The byte tables of one key schedule for the vector path: each S-box word's four bytes in
// planes of their own, so that a lookup reads registers at fixed addresses. Built on the first
// bulk use of a schedule, not by set_key: a key that only decrypts lines never pays for them.
// Their storage is allocated then and freed by wipe, which leaves every byte of the object zero:
// a wiped schedule holds nothing, not even an address.
class bulk_tables {
public:
    bulk_tables();
    ~bulk_tables();
    bulk_tables(const bulk_tables&) = delete;
    bulk_tables& operator=(const bulk_tables&) = delete;

    // Overwrites tables that were built and forgets them. Not while a bulk call may use them:
    // the schedule they derive from is changing or going away.
    void wipe();

    // The tables of the schedule (p, s), built now if need be; null when this CPU has no vector
    // path, or while another thread builds them (that call goes without). Any thread.
    const unsigned char* built(const std::uint32_t* p, const std::uint32_t* s);

private:
    enum : std::uint8_t { empty = 0, building, ready };
    unsigned char* storage_; // the planes start inside it, aligned for vector loads
    std::atomic<std::uint8_t> state_;
};

// Fewer blocks than this take none of the bulk paths.
constexpr std::uint32_t bulk_min_blocks = 8;

std::uint32_t bulk_encrypt_many(const std::uint32_t* p, const std::uint32_t* s, bulk_tables& tables,
                                const unsigned char* in, unsigned char* out, std::uint32_t blocks);
std::uint32_t bulk_decrypt_many(const std::uint32_t* p, const std::uint32_t* s, bulk_tables& tables,
                                const unsigned char* in, unsigned char* out, std::uint32_t blocks);

// Encrypt or decrypt the first of the whole blocks at in into out (the same address, or not
// overlapping), as many as the bulk paths take, and return how many that was; the caller does
// the rest. A line's few blocks cost a comparison.
inline std::uint32_t bulk_encrypt(const std::uint32_t* p, const std::uint32_t* s,
                                  bulk_tables& tables, const unsigned char* in, unsigned char* out,
                                  std::uint32_t blocks)
{
    return blocks < bulk_min_blocks ? 0 : bulk_encrypt_many(p, s, tables, in, out, blocks);
}

inline std::uint32_t bulk_decrypt(const std::uint32_t* p, const std::uint32_t* s,
                                  bulk_tables& tables, const unsigned char* in, unsigned char* out,
                                  std::uint32_t blocks)
{
    return blocks < bulk_min_blocks ? 0 : bulk_decrypt_many(p, s, tables, in, out, blocks);
}

// Whether this build and this CPU can run path.
bool bulk_path_available(bulk_path path);

// The path bulk calls take: the fastest available, chosen at the first call.
bulk_path active_bulk_path();

// For tests and benchmarks: every later bulk call of this copy of the engine takes path.
// False, and nothing changes, when the path is not available.
bool force_bulk_path(bulk_path path);

} // namespace varnel
