#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "cipher/key_schedule_cache.h"

using varnel::blowfish_cipher;
using varnel::key_schedule_cache;

namespace {

constexpr int capacity = key_schedule_cache::capacity;

const unsigned char* data(const std::string& key)
{
    return reinterpret_cast<const unsigned char*>(key.data());
}

std::int32_t length(const std::string& key)
{
    return static_cast<std::int32_t>(key.size());
}

// A block encrypted by a context: a schedule of another key gives another block.
std::pair<std::uint32_t, std::uint32_t> sample(const blowfish_cipher& cipher)
{
    std::uint32_t left = 0x01234567, right = 0x89ABCDEF;
    cipher.encrypt_block(left, right);
    return {left, right};
}

std::pair<std::uint32_t, std::uint32_t> sample_of(const std::string& key)
{
    blowfish_cipher alone;
    alone.set_key(data(key), length(key));
    return sample(alone);
}

// One key more than the cache holds; neighbours that differ in one byte or in length.
const std::vector<std::string> keys = {"Mill-7", "Mill-8", "Mill-7 ", "Lathe-2 turret", "k"};

TEST(key_schedule_cache, evicts_the_least_recently_used_key)
{
    static_assert(capacity == 4, "the sequences below assume four held keys");
    struct row {
        const char* name;
        std::vector<int> sequence;   // indices into keys, keyed in this order
        std::vector<int> held_after; // which keys are held afterwards
    };
    const row rows[] = {
        {"four keys fit", {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"a fifth evicts the first", {0, 1, 2, 3, 4}, {1, 2, 3, 4}},
        {"a key used again is kept", {0, 1, 2, 3, 0, 4}, {0, 2, 3, 4}},
        {"repeats take no slot of their own", {0, 0, 1, 1, 0, 2, 3}, {0, 1, 2, 3}},
        {"a cycle of five keeps the last four", {0, 1, 2, 3, 4, 0, 1}, {3, 4, 0, 1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        key_schedule_cache cache;
        for (const int k : r.sequence) {
            const std::string& key = keys[static_cast<std::size_t>(k)];
            ASSERT_EQ(sample(cache.keyed(data(key), length(key))), sample_of(key)) << key;
        }
        for (int k = 0; k < static_cast<int>(keys.size()); ++k) {
            const std::string& key = keys[static_cast<std::size_t>(k)];
            const bool expected =
                std::find(r.held_after.begin(), r.held_after.end(), k) != r.held_after.end();
            EXPECT_EQ(cache.holds(data(key), length(key)), expected) << key;
        }
    }
}

TEST(key_schedule_cache, leaves_nothing_of_an_evicted_or_wiped_key)
{
    // Built in zeroed storage, so that the object's padding bytes have a value to compare.
    alignas(key_schedule_cache) unsigned char storage[sizeof(key_schedule_cache)] = {};
    key_schedule_cache& cache = *new (storage) key_schedule_cache;
    struct destroy {
        key_schedule_cache& c;
        ~destroy() { c.~key_schedule_cache(); }
    } destroy_at_end{cache};
    // Held keys live inside the object: look for their bytes there.
    const auto object_holds = [&](const std::string& key) {
        return std::search(storage, storage + sizeof storage, key.begin(), key.end()) !=
               storage + sizeof storage;
    };
    const std::vector<std::string> secrets = {"first secret", "second secret", "third secret",
                                              "fourth secret", "fifth secret"};
    for (const std::string& key : secrets) {
        cache.keyed(data(key), length(key));
    }
    EXPECT_FALSE(object_holds(secrets[0])) << "the evicted key";
    EXPECT_FALSE(cache.holds(data(secrets[0]), length(secrets[0])));
    for (std::size_t i = 1; i < secrets.size(); ++i) {
        ASSERT_TRUE(object_holds(secrets[i])) << secrets[i];
    }
    cache.wipe();
    for (const std::string& key : secrets) {
        EXPECT_FALSE(object_holds(key)) << key;
        EXPECT_FALSE(cache.holds(data(key), length(key))) << key;
    }
    // And it still works after a wipe.
    EXPECT_EQ(sample(cache.keyed(data(secrets[2]), length(secrets[2]))), sample_of(secrets[2]));
}

} // namespace
