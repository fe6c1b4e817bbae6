#include "cipher/key_schedule_cache.h"

namespace varnel {

int key_schedule_cache::find(const unsigned char* key, std::int32_t length) const
{
    // No early exit: stopping at a match would tell which slot, and so something about the
    // order in which the held keys came.
    int found = -1;
    for (int i = 0; i < capacity; ++i) {
        const auto match = static_cast<int>(slots_[i].holds_key(key, length));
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
        slots_[slot].set_key(key, length);
    }
    last_used_[slot] = ++clock_;
    return slots_[slot];
}

void key_schedule_cache::wipe()
{
    for (int i = 0; i < capacity; ++i) {
        slots_[i].wipe();
        last_used_[i] = 0;
    }
}

} // namespace varnel
