#pragma once

#include <cstdint>

#include "cipher/blowfish_cipher.h"

namespace varnel {

// The expanded schedules of the last few keys, each in a blowfish_cipher of its own, so that
// a host alternating between a few keys pays the 20 us expansion only when a key comes back
// after more than capacity others. Not thread-safe: its user serialises the calls.
class key_schedule_cache {
public:
    // Four machines' keys at about 4.2 KiB each; looking through them costs a few ns a key.
    static constexpr int capacity = 4;

    key_schedule_cache() = default;
    ~key_schedule_cache();
    key_schedule_cache(const key_schedule_cache&) = delete;
    key_schedule_cache& operator=(const key_schedule_cache&) = delete;

    // A context keyed with key, valid until the next call. A held key is found by comparing
    // the caller's key with every held key, whatever matches, in time that depends on neither
    // the held keys nor where they differ; otherwise the least recently used schedule is
    // wiped and replaced. length is at least 1.
    const blowfish_cipher& keyed(const unsigned char* key, std::int32_t length);

    // Whether a call of keyed with this key would skip the expansion.
    bool holds(const unsigned char* key, std::int32_t length) const;

    // Overwrites every held schedule and key; nothing is held afterwards.
    void wipe();

private:
    // The index of the slot that holds key, or -1; looks at every slot alike.
    int find(const unsigned char* key, std::int32_t length) const;

    blowfish_cipher slots_[capacity];
    // Each slot's key, zero past its length; length 0: none.
    unsigned char keys_[capacity][blowfish_cipher::max_held_key] = {};
    std::int32_t lengths_[capacity] = {};
    std::uint64_t last_used_[capacity] = {}; // 0: never used since the last wipe
    std::uint64_t clock_ = 0;
};

} // namespace varnel
