#include "cipher/key_schedule_cache.h"

#include <cstring>

#include "cipher/secure_wipe.h"

namespace varnel {

key_schedule_cache::~key_schedule_cache()
{
    wipe();
}

int key_schedule_cache::find(const unsigned char* key, std::int32_t length) const
{
    if (length < 1 || length > blowfish_cipher::max_held_key) {
        return -1;
    }
    // Every byte of the caller's key against every slot, with no early exit: the time then
    // tells nothing about the held keys, nor which slot matched. Equal lengths and equal bytes
    // up to the length are the same key.
    std::uint64_t difference[capacity];
    for (int i = 0; i < capacity; ++i) {
        difference[i] = static_cast<std::uint32_t>(length ^ lengths_[i]);
    }
    const auto n = static_cast<std::size_t>(length);
    std::size_t b = 0;
    for (; b + 8 <= n; b += 8) {
        std::uint64_t word;
        std::memcpy(&word, key + b, 8);
        for (int i = 0; i < capacity; ++i) {
            std::uint64_t held;
            std::memcpy(&held, &keys_[i][b], 8);
            difference[i] |= word ^ held;
        }
    }
    for (; b < n; ++b) {
        for (int i = 0; i < capacity; ++i) {
            difference[i] |= static_cast<std::uint64_t>(key[b] ^ keys_[i][b]);
        }
    }
    int found = -1;
    for (int i = 0; i < capacity; ++i) {
        const int match = static_cast<int>(difference[i] == 0);
        found ^= (found ^ i) & -match;
    }
    return found;
}

bool key_schedule_cache::holds(const unsigned char* key, std::int32_t length) const
{
    return find(key, length) >= 0;
}

const blowfish_cipher& key_schedule_cache::keyed(const unsigned char* key, std::int32_t length)
{
    int slot = find(key, length);
    if (slot < 0) {
        slot = 0;
        for (int i = 1; i < capacity; ++i) {
            if (last_used_[i] < last_used_[slot]) {
                slot = i;
            }
        }
        // set_key rewrites every table word too; the wipe makes sure that nothing of the
        // evicted key outlives its eviction, whatever set_key becomes.
        slots_[slot].wipe();
        secure_wipe(keys_[slot], sizeof keys_[slot]);
        lengths_[slot] = 0;
        slots_[slot].set_key(key, length);
        if (length <= blowfish_cipher::max_held_key) {
            std::memcpy(keys_[slot], key, static_cast<std::size_t>(length));
            lengths_[slot] = length;
        }
    }
    last_used_[slot] = ++clock_;
    return slots_[slot];
}

void key_schedule_cache::wipe()
{
    for (int i = 0; i < capacity; ++i) {
        slots_[i].wipe();
        secure_wipe(keys_[i], sizeof keys_[i]);
        lengths_[i] = 0;
        last_used_[i] = 0;
    }
}

} // namespace varnel
