#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cipher/key_schedule_cache.h"
#include "testkit/bytes.h"
#include "testkit/oracle.h"

using varnel::blowfish_cipher;
using varnel::key_schedule_cache;
using namespace varnel_testkit;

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

// The two ways a caller reaches a schedule; both must find, mark and evict alike.
enum class reach { lease, briefly };

std::pair<std::uint32_t, std::uint32_t> sample_through(key_schedule_cache& cache,
                                                       const std::string& key, reach how)
{
    std::pair<std::uint32_t, std::uint32_t> got;
    if (how == reach::lease) {
        const auto held = cache.lease_for(data(key), length(key));
        got = sample(held.cipher());
    } else {
        cache.use_briefly(data(key), length(key),
                          [&](const blowfish_cipher& cipher) { got = sample(cipher); });
    }
    return got;
}

// Storage that keeps count of the cache's blocks and looks at each one given back. Function
// pointers cannot carry state, so it lives here, one test at a time.
struct recorded {
    std::mutex guard;
    std::map<const void*, std::size_t> live;
    std::size_t given_back = 0;
    std::size_t given_back_holding_data = 0;
    int allocations_left = -1; // -1: no limit
} record;

void* recorded_allocate(std::size_t size, std::size_t alignment)
{
    const std::lock_guard<std::mutex> lock(record.guard);
    if (record.allocations_left == 0) {
        return nullptr;
    }
    if (record.allocations_left > 0) {
        --record.allocations_left;
    }
    void* block = ::operator new (size, std::align_val_t{alignment});
    record.live[block] = size;
    return block;
}

void recorded_release(void* block, std::size_t size, std::size_t alignment)
{
    {
        const std::lock_guard<std::mutex> lock(record.guard);
        const auto* b = static_cast<const unsigned char*>(block);
        ++record.given_back;
        if (!std::all_of(b, b + size, [](unsigned char c) { return c == 0; })) {
            ++record.given_back_holding_data;
        }
        record.live.erase(block);
    }
    ::operator delete (block, std::align_val_t{alignment});
}

class recorded_storage : public ::testing::Test {
protected:
    void SetUp() override
    {
        record.live.clear();
        record.given_back = 0;
        record.given_back_holding_data = 0;
        record.allocations_left = -1;
    }
    void TearDown() override { EXPECT_EQ(record.live.size(), 0u) << "blocks never given back"; }

    static constexpr key_schedule_cache::storage storage{recorded_allocate, recorded_release};

    // Whether any block the cache holds now contains the key's bytes.
    static bool held_anywhere(const std::string& key)
    {
        const std::lock_guard<std::mutex> lock(record.guard);
        for (const auto& [block, size] : record.live) {
            const auto* b = static_cast<const unsigned char*>(block);
            if (std::search(b, b + size, key.begin(), key.end()) != b + size) {
                return true;
            }
        }
        return false;
    }
};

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
        {"uses reordered among held keys", {0, 1, 2, 3, 2, 1, 0, 3, 4}, {0, 1, 3, 4}},
    };
    for (const reach how : {reach::lease, reach::briefly}) {
        for (const row& r : rows) {
            SCOPED_TRACE(::testing::Message()
                         << r.name << (how == reach::lease ? ", leased" : ", briefly"));
            key_schedule_cache cache;
            for (const int k : r.sequence) {
                const std::string& key = keys[static_cast<std::size_t>(k)];
                ASSERT_EQ(sample_through(cache, key, how), sample_of(key)) << key;
            }
            for (int k = 0; k < static_cast<int>(keys.size()); ++k) {
                const std::string& key = keys[static_cast<std::size_t>(k)];
                const bool expected =
                    std::find(r.held_after.begin(), r.held_after.end(), k) != r.held_after.end();
                EXPECT_EQ(cache.holds(data(key), length(key)), expected) << key;
            }
        }
    }
}

TEST(key_schedule_cache, holds_exactly_the_keys_it_was_given)
{
    const bytes key = from_hex("0123456789ABCDEF00FF80");
    const auto as_text = [](const bytes& b) { return std::string(b.begin(), b.end()); };
    const auto changed_at = [&](std::size_t i) {
        bytes other = key;
        other[i] ^= 0x01;
        return as_text(other);
    };
    struct row {
        const char* name;
        std::string candidate;
        bool held;
    };
    const row rows[] = {
        {"the key itself", as_text(key), true},
        {"first byte changed", changed_at(0), false},
        {"a middle byte changed", changed_at(5), false},
        {"last byte changed", changed_at(key.size() - 1), false},
        {"a prefix of the key", as_text(bytes(key.begin(), key.end() - 1)), false},
        {"the key and one byte more", as_text(key) + "B", false},
    };
    key_schedule_cache cache;
    EXPECT_FALSE(cache.holds(key.data(), static_cast<std::int32_t>(key.size())))
        << "before any key came";
    sample_through(cache, as_text(key), reach::lease);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(cache.holds(data(r.candidate), length(r.candidate)), r.held);
    }
    EXPECT_FALSE(cache.holds(key.data(), 0));
}

TEST(key_schedule_cache, holds_a_key_longer_than_the_expansion_uses_by_its_first_72_bytes)
{
    const bytes long_bytes = random_bytes(key_schedule_cache::max_held_key + 18, 9);
    const std::string long_key(long_bytes.begin(), long_bytes.end());
    const std::string used = long_key.substr(0, key_schedule_cache::max_held_key);
    key_schedule_cache cache;
    EXPECT_EQ(sample_through(cache, long_key, reach::lease), sample_of(long_key));
    EXPECT_TRUE(cache.holds(data(used), length(used)));
    EXPECT_EQ(sample_through(cache, used, reach::briefly), sample_of(long_key));
    EXPECT_FALSE(cache.holds(data(used), length(used) - 1));
}

TEST_F(recorded_storage, leaves_nothing_of_an_evicted_or_wiped_key)
{
    const std::vector<std::string> secrets = {"first secret", "second secret", "third secret",
                                              "fourth secret", "fifth secret"};
    {
        key_schedule_cache cache(storage);
        for (const std::string& key : secrets) {
            sample_through(cache, key, reach::lease);
        }
        EXPECT_FALSE(held_anywhere(secrets[0])) << "the evicted key";
        EXPECT_FALSE(cache.holds(data(secrets[0]), length(secrets[0])));
        for (std::size_t i = 1; i < secrets.size(); ++i) {
            ASSERT_TRUE(held_anywhere(secrets[i])) << secrets[i];
        }
        EXPECT_EQ(record.given_back, 1u);
        cache.wipe();
        for (const std::string& key : secrets) {
            EXPECT_FALSE(held_anywhere(key)) << key;
            EXPECT_FALSE(cache.holds(data(key), length(key))) << key;
        }
        EXPECT_EQ(record.given_back, 5u);
        // And it still works after a wipe.
        EXPECT_EQ(sample_through(cache, secrets[2], reach::briefly), sample_of(secrets[2]));
    }
    EXPECT_EQ(record.given_back_holding_data, 0u) << "of " << record.given_back;
}

TEST_F(recorded_storage, a_schedule_evicted_while_leased_serves_its_lease_and_goes_after_it)
{
    key_schedule_cache cache(storage);
    const std::string leased = "Grinder-5 wheel";
    {
        const auto lease = cache.lease_for(data(leased), length(leased));
        for (int k = 0; k < capacity; ++k) {
            sample_through(cache, "evicting " + std::to_string(k), reach::briefly);
        }
        EXPECT_FALSE(cache.holds(data(leased), length(leased)));
        EXPECT_EQ(sample(lease.cipher()), sample_of(leased)) << "re-keyed under its lease";
        EXPECT_TRUE(held_anywhere(leased)) << "wiped under its lease";
    }
    EXPECT_FALSE(held_anywhere(leased));
    EXPECT_EQ(record.given_back, 1u);
    EXPECT_EQ(record.given_back_holding_data, 0u);
}

TEST_F(recorded_storage, with_no_memory_left_each_call_is_served_and_nothing_is_kept)
{
    record.allocations_left = 1; // the spare, at construction
    key_schedule_cache cache(storage);
    for (const reach how : {reach::lease, reach::briefly}) {
        for (const std::string& key : keys) {
            SCOPED_TRACE(key);
            EXPECT_EQ(sample_through(cache, key, how), sample_of(key));
            EXPECT_FALSE(cache.holds(data(key), length(key)));
            EXPECT_FALSE(held_anywhere(key));
        }
    }
    ASSERT_EQ(record.live.size(), 1u);
    const auto& [spare, size] = *record.live.begin();
    const auto* b = static_cast<const unsigned char*>(spare);
    EXPECT_TRUE(std::all_of(b, b + size, [](unsigned char c) { return c == 0; }))
        << "the spare keeps tables after its call";
}

// Threads reaching for more keys than the cache holds, briefly and by lease, while others
// evict them: every result right, every schedule given back wiped.
TEST_F(recorded_storage, threads_share_and_evict_schedules_without_a_wrong_result)
{
    const std::vector<std::string> thread_keys = {"T-1", "T-2", "T-3", "T-4", "T-5", "T-6"};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (const std::string& key : thread_keys) {
        expected.push_back(sample_of(key));
    }
    constexpr int thread_count = 8;
    constexpr int calls = 300;
    std::atomic<int> wrong{0};
    {
        key_schedule_cache cache(storage);
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < calls; ++i) {
                    // Mostly two keys of the thread's own, now and then any of the six.
                    const std::size_t k =
                        static_cast<std::size_t>(i % 5 == 4 ? i * 7 + t : t % 3 * 2 + i % 2) %
                        thread_keys.size();
                    const reach how = i % 3 == 0 ? reach::lease : reach::briefly;
                    if (sample_through(cache, thread_keys[k], how) != expected[k]) {
                        ++wrong;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(record.given_back, static_cast<std::size_t>(capacity)) << "nothing was evicted";
    EXPECT_EQ(record.given_back_holding_data, 0u) << "of " << record.given_back;
}

} // namespace
