#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cipher/blowfish_cipher.h"

namespace varnel {

// The expanded schedules of the last few keys, shared by every thread that brings one of
// those keys, so that a host alternating between a few keys pays the 20 us expansion only
// when a key comes back after more than capacity others. Safe from any thread: a call that
// finds its key takes no lock and writes only counters of its processor's and its thread's
// (shared only by threads that land in one group), so calls on many threads run side by side.
class key_schedule_cache {
    struct schedule;

public:
    // Four machines' keys at about 4.2 KiB each; looking through them costs a few ns a key.
    static constexpr int capacity = 4;
    // The expansion uses no key byte past these, so longer keys are held by their first 72.
    static constexpr std::int32_t max_held_key = 72;

    // Where schedules live. allocate returns nullptr when there is no memory; the cache then
    // works through a spare schedule of its own, one call at a time.
    struct storage {
        void* (*allocate)(std::size_t size, std::size_t alignment);
        void (*release)(void* block, std::size_t size, std::size_t alignment);
    };
    static const storage heap;

    explicit key_schedule_cache(storage from = heap);
    ~key_schedule_cache();
    key_schedule_cache(const key_schedule_cache&) = delete;
    key_schedule_cache& operator=(const key_schedule_cache&) = delete;

    // A context keyed with a key, and kept so for as long as the lease lives whatever other
    // threads do meanwhile: for work that may wait, such as reading or writing a file. A
    // schedule evicted while leased is wiped when its last lease ends.
    class lease {
    public:
        lease(lease&& other) noexcept;
        lease& operator=(lease&&) = delete;
        ~lease();
        const blowfish_cipher& cipher() const;

    private:
        friend class key_schedule_cache;
        lease(key_schedule_cache& cache, schedule* held, std::unique_lock<std::mutex> spare);

        key_schedule_cache* cache_;
        schedule* schedule_;
        std::unique_lock<std::mutex> spare_; // owns a lock only while the spare is in use
    };

    // A held key is found by comparing the caller's key with every held key, whatever
    // matches, in time that depends on neither the held keys nor where they differ; otherwise
    // the key is expanded and replaces the least recently used one. length is at least 1.
    lease lease_for(const unsigned char* key, std::int32_t length);

    // Runs work(const blowfish_cipher&) with a context keyed with key, found as lease_for
    // finds it but without a lease's writes to memory that other threads write too. work must
    // be short and must not wait: a thread that evicts a schedule waits until no such work
    // reads it.
    template <typename Work>
    void use_briefly(const unsigned char* key, std::int32_t length, Work&& work)
    {
        presence& here = this_processors_presence();
        if (const schedule* held = enter_and_find(here, key, length)) {
            work(held->cipher);
            leave(here);
            return;
        }
        leave(here);
        const lease own = lease_for_missing(key, length);
        work(own.cipher());
    }

    // Whether a call with this key would skip the expansion.
    bool holds(const unsigned char* key, std::int32_t length) const;

    // Evicts every held key: each schedule is overwritten now, or when its last lease ends.
    void wipe();

private:
    // One key's schedule and the key it comes from, unchanged from its publication in a
    // slot until the last thread that can see it is done with it.
    struct schedule {
        // Leases and the retired mark. Only the calls that read or write files lease, once a
        // call: next to the key, their writes cost the threads that read it little.
        std::atomic<std::uint32_t> users{0};
        unsigned char key[max_held_key] = {}; // zero past its length
        std::int32_t length = 0;
        // Tables derived from the key later, on first use, live in the cipher and go with it.
        blowfish_cipher cipher;
    };

    // How many calls on one processor look at the held schedules now. Counted where the
    // call runs, so that the count's cache line stays with that processor (on Windows, with
    // the thread, as recency is).
    struct alignas(128) presence {
        std::atomic<std::uint32_t> count{0};
    };
    static constexpr int processor_group_bits = 7;
    static constexpr int processor_groups = 1 << processor_group_bits;

    // When each slot's schedule was last used by the threads of one group. A thread always
    // comes to the same group, by its identity, which keeps its own uses in order; it writes
    // there only when its use changes the order, so a thread repeating one key writes nothing.
    struct alignas(64) recency {
        std::atomic<std::uint64_t> used[capacity] = {};
        std::atomic<std::uint64_t> clock{0};
        std::atomic<int> last_slot{-1};
    };
    static constexpr int thread_group_bits = 8;
    static constexpr int thread_groups = 1 << thread_group_bits;

    presence& this_processors_presence() const;
    unsigned this_threads_recency() const; // its group's index
    // Counts the call as present, so that no schedule it may see is wiped before leave, and
    // returns the schedule that holds key, marked as just used, or nullptr.
    schedule* enter_and_find(presence& here, const unsigned char* key, std::int32_t length);
    static void leave(presence& here) { here.count.fetch_sub(1, std::memory_order_release); }
    // The slot whose schedule holds key, or -1; looks at every slot alike.
    static int find(schedule* const (&held)[capacity], const unsigned char* key,
                    std::int32_t length);
    void mark_used(int slot);
    // The slot to evict, an empty one first; latest receives the latest use of any.
    int least_recently_used(schedule* const (&held)[capacity], std::uint64_t& latest) const;
    lease lease_for_missing(const unsigned char* key, std::int32_t length);
    // Until no thread that could have seen a schedule just unpublished still looks at it.
    void wait_for_readers() const;
    schedule* make_schedule();
    void retire(schedule* evicted);
    void release(schedule* leased);
    void destroy(schedule* unused);

    storage storage_;
    std::atomic<schedule*> slots_[capacity] = {};
    // Every use is marked above this; raised past every group's clock at each eviction, so
    // that uses since then count as later than any before it, on whatever thread.
    std::atomic<std::uint64_t> floor_{0};
    std::mutex replacing_; // only for changing slots_
    mutable presence present_[processor_groups];
    mutable recency recency_[thread_groups];
    // Which groups have ever been written: an eviction looks at these alone.
    mutable std::atomic<std::uint64_t> groups_used_[thread_groups / 64] = {};
    std::mutex spare_in_use_;
    schedule* spare_;
};

} // namespace varnel
