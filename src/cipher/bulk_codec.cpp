#include "cipher/bulk_codec.h"

#include <cstddef>
#include <cstdint>
#include <new>

#include "cipher/bulk_kernels.h"
#include "cipher/secure_wipe.h"

#if defined(VARNEL_BULK_BMI2)
#include <cpuid.h>
#endif
#if defined(VARNEL_BULK_PATH_SWITCH)
#include <cstdlib>
#include <cstring>
#endif

namespace varnel {

namespace {

#if defined(VARNEL_BULK_VBMI)
// The register state the system saves for us: XCR0's bits.
std::uint32_t saved_state()
{
    std::uint32_t low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}
#endif

bulk_path cpu_path()
{
#if defined(VARNEL_BULK_BMI2)
    unsigned a, b, c, d;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return bulk_path::six_block;
    }
    const bool bmi = (b & bit_BMI) != 0 && (b & bit_BMI2) != 0;
    bool vbmi = false;
#if defined(VARNEL_BULK_VBMI)
    unsigned a1, b1, c1, d1;
    // The system must save the opmask and all 32 512-bit registers, not only the CPU have them.
    constexpr std::uint32_t zmm_state = 0xE6;
    vbmi = (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0 && (c & bit_AVX512VBMI) != 0 &&
           __get_cpuid(1, &a1, &b1, &c1, &d1) != 0 && (c1 & bit_OSXSAVE) != 0 &&
           (saved_state() & zmm_state) == zmm_state;
#endif
    if (vbmi) {
        return bulk_path::avx512_vbmi;
    }
    return bmi ? bulk_path::bmi2 : bulk_path::six_block;
#else
    return bulk_path::six_block;
#endif
}

// The test and benchmark builds take VARNEL_BULK_PATH (six_block, bmi2, avx512_vbmi) as the
// fastest path the CPU has, for the whole process, the library's copy of the engine included:
// the tests then run as on a CPU without the faster ones. The shipped library reads no
// settings.
bulk_path allowed_path()
{
    const bulk_path cpu = cpu_path();
#if defined(VARNEL_BULK_PATH_SWITCH)
    const char* wanted = std::getenv("VARNEL_BULK_PATH");
    if (wanted != nullptr) {
        const struct {
            const char* name;
            bulk_path path;
        } names[] = {{"six_block", bulk_path::six_block},
                     {"bmi2", bulk_path::bmi2},
                     {"avx512_vbmi", bulk_path::avx512_vbmi}};
        for (const auto& n : names) {
            if (std::strcmp(wanted, n.name) == 0 && n.path < cpu) {
                return n.path;
            }
        }
    }
#endif
    return cpu;
}

// Found at the first use; relaxed is enough, since every thread that finds one unset computes
// the same value.
constexpr std::uint8_t unknown = 0xFF;
std::atomic<std::uint8_t> fastest_path{unknown};
std::atomic<std::uint8_t> active_path{unknown};

bulk_path fastest()
{
    std::uint8_t path = fastest_path.load(std::memory_order_relaxed);
    if (path == unknown) {
        path = static_cast<std::uint8_t>(allowed_path());
        fastest_path.store(path, std::memory_order_relaxed);
    }
    return static_cast<bulk_path>(path);
}

#if defined(VARNEL_BULK_VBMI)
// A last batch of fewer blocks than this goes to the eight-block path: a batch costs as much
// whatever it holds.
constexpr std::uint32_t vbmi_partial_min = 32;
#endif

template <bool encrypt>
std::uint32_t transform_many(const std::uint32_t* p, const std::uint32_t* s, bulk_tables& tables,
                             const unsigned char* in, unsigned char* out, std::uint32_t blocks)
{
    std::uint32_t done = 0;
    const bulk_path path = active_bulk_path();
#if defined(VARNEL_BULK_VBMI)
    if (path == bulk_path::avx512_vbmi) {
        std::uint32_t take = blocks / vbmi_batch_blocks * vbmi_batch_blocks;
        if (blocks - take >= vbmi_partial_min) {
            take = blocks;
        }
        const unsigned char* t = take > 0 ? tables.built(p, s) : nullptr;
        if (t != nullptr) {
            if (encrypt) {
                vbmi_encrypt(t, in, out, take);
            } else {
                vbmi_decrypt(t, in, out, take);
            }
            done = take;
        }
    }
#else
    (void)tables;
#endif
#if defined(VARNEL_BULK_BMI2)
    if (path != bulk_path::six_block) {
        const std::uint32_t groups = (blocks - done) / bmi2_group_blocks;
        const std::size_t o = std::size_t{done} * 8;
        if (encrypt) {
            bmi2_encrypt(p, s, in + o, out + o, groups);
        } else {
            bmi2_decrypt(p, s, in + o, out + o, groups);
        }
        done += groups * bmi2_group_blocks;
    }
#else
    (void)p;
    (void)s;
    (void)in;
    (void)out;
    (void)path;
#endif
    return done;
}

} // namespace

bulk_tables::bulk_tables() : storage_(nullptr), state_(empty) {}

bulk_tables::~bulk_tables()
{
    wipe();
}

#if defined(VARNEL_BULK_VBMI)
namespace {

unsigned char* aligned_planes(unsigned char* storage)
{
    const auto address = reinterpret_cast<std::uintptr_t>(storage);
    return storage + (vbmi_table_alignment - address % vbmi_table_alignment) % vbmi_table_alignment;
}

} // namespace
#endif

void bulk_tables::wipe()
{
#if defined(VARNEL_BULK_VBMI)
    if (state_.load(std::memory_order_acquire) != empty) {
        secure_wipe(aligned_planes(storage_), vbmi_table_bytes);
        delete[] storage_;
        storage_ = nullptr;
        state_.store(empty, std::memory_order_release);
    }
#endif
}

const unsigned char* bulk_tables::built(const std::uint32_t* p, const std::uint32_t* s)
{
#if defined(VARNEL_BULK_VBMI)
    if (!bulk_path_available(bulk_path::avx512_vbmi)) {
        return nullptr;
    }
    std::uint8_t state = state_.load(std::memory_order_acquire);
    if (state == ready) {
        return aligned_planes(storage_);
    }
    if (state == empty &&
        state_.compare_exchange_strong(state, building, std::memory_order_acquire)) {
        storage_ = new (std::nothrow) unsigned char[vbmi_table_bytes + vbmi_table_alignment - 1];
        if (storage_ == nullptr) {
            state_.store(empty, std::memory_order_release);
            return nullptr; // the other paths need no tables
        }
        unsigned char* const planes = aligned_planes(storage_);
        vbmi_build_tables(p, s, planes);
        state_.store(ready, std::memory_order_release);
        return planes;
    }
#else
    (void)p;
    (void)s;
#endif
    return nullptr;
}

std::uint32_t bulk_encrypt_many(const std::uint32_t* p, const std::uint32_t* s, bulk_tables& tables,
                                const unsigned char* in, unsigned char* out, std::uint32_t blocks)
{
    return transform_many<true>(p, s, tables, in, out, blocks);
}

std::uint32_t bulk_decrypt_many(const std::uint32_t* p, const std::uint32_t* s, bulk_tables& tables,
                                const unsigned char* in, unsigned char* out, std::uint32_t blocks)
{
    return transform_many<false>(p, s, tables, in, out, blocks);
}

bool bulk_path_available(bulk_path path)
{
    return path <= fastest();
}

bulk_path active_bulk_path()
{
    std::uint8_t path = active_path.load(std::memory_order_relaxed);
    if (path == unknown) {
        path = static_cast<std::uint8_t>(fastest());
        active_path.store(path, std::memory_order_relaxed);
    }
    return static_cast<bulk_path>(path);
}

bool force_bulk_path(bulk_path path)
{
    if (!bulk_path_available(path)) {
        return false;
    }
    active_path.store(static_cast<std::uint8_t>(path), std::memory_order_relaxed);
    return true;
}

} // namespace varnel
