#include "cipher/key_schedule_cache.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "cipher/secure_wipe.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

namespace varnel {

namespace {

// A lease's count and this mark share one word, so that the last of the lease's end and the
// schedule's eviction, whichever it is, knows that it is the last.
constexpr std::uint32_t retired = 0x80000000u;

const unsigned char no_key[key_schedule_cache::max_held_key] = {};

// The plain allocation where it aligns enough: the aligned one costs more at every miss.
void* heap_allocate(std::size_t size, std::size_t alignment)
{
    return alignment <= alignof(std::max_align_t)
               ? ::operator new(size, std::nothrow)
               : ::operator new (size, std::align_val_t{alignment}, std::nothrow);
}

void heap_release(void* block, std::size_t, std::size_t alignment)
{
    if (alignment <= alignof(std::max_align_t)) {
        ::operator delete(block);
    } else {
        ::operator delete (block, std::align_val_t{alignment});
    }
}

} // namespace

const key_schedule_cache::storage key_schedule_cache::heap = {heap_allocate, heap_release};

key_schedule_cache::key_schedule_cache(storage from) : storage_(from), spare_(make_schedule())
{
    if (spare_ == nullptr) {
        throw std::bad_alloc();
    }
}

key_schedule_cache::~key_schedule_cache()
{
    wipe();
    destroy(spare_);
}

key_schedule_cache::lease::lease(key_schedule_cache& cache, schedule* held,
                                 std::unique_lock<std::mutex> spare)
    : cache_(&cache), schedule_(held), spare_(std::move(spare))
{
}

key_schedule_cache::lease::lease(lease&& other) noexcept
    : cache_(other.cache_), schedule_(std::exchange(other.schedule_, nullptr)),
      spare_(std::move(other.spare_))
{
}

key_schedule_cache::lease::~lease()
{
    if (spare_.owns_lock()) {
        schedule_->cipher.wipe();
    } else if (schedule_ != nullptr) {
        cache_->release(schedule_);
    }
}

const blowfish_cipher& key_schedule_cache::lease::cipher() const
{
    return schedule_->cipher;
}

namespace {

std::uint64_t thread_identity()
{
#ifdef _WIN32
    return GetCurrentThreadId();
#else
    return static_cast<std::uint64_t>(pthread_self());
#endif
}

// Fibonacci hashing: identities come a fixed step apart (thread records a stack apart, thread
// ids a few apart), the groups they land in do not.
unsigned group_of(std::uint64_t identity, int bits)
{
    return static_cast<unsigned>((identity * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

} // namespace

key_schedule_cache::presence& key_schedule_cache::this_processors_presence() const
{
#ifdef _WIN32
    // By the thread: GetCurrentProcessorNumber is a system call under Wine, where it took
    // longer (400 ns) than the whole of a decode_line.
    return present_[group_of(thread_identity(), processor_group_bits)];
#else
    return present_[static_cast<unsigned>(std::max(sched_getcpu(), 0)) % processor_groups];
#endif
}

unsigned key_schedule_cache::this_threads_recency() const
{
    return group_of(thread_identity(), thread_group_bits);
}

int key_schedule_cache::find(schedule* const (&held)[capacity], const unsigned char* key,
                             std::int32_t length)
{
    if (length < 1) {
        return -1;
    }
    length = std::min(length, max_held_key);
    const unsigned char* held_key[capacity];
    // Every byte of the caller's key against every slot, with no early exit: the time then
    // tells nothing about the held keys, nor which slot matched. Equal lengths and equal bytes
    // up to the length are the same key; an empty slot has length 0.
    std::uint64_t difference[capacity];
    for (int i = 0; i < capacity; ++i) {
        held_key[i] = held[i] != nullptr ? held[i]->key : no_key;
        const std::int32_t held_length = held[i] != nullptr ? held[i]->length : 0;
        difference[i] = static_cast<std::uint32_t>(length ^ held_length);
    }
    const auto n = static_cast<std::size_t>(length);
    std::size_t b = 0;
    for (; b + 8 <= n; b += 8) {
        std::uint64_t word;
        std::memcpy(&word, key + b, 8);
        for (int i = 0; i < capacity; ++i) {
            std::uint64_t other;
            std::memcpy(&other, held_key[i] + b, 8);
            difference[i] |= word ^ other;
        }
    }
    for (; b < n; ++b) {
        for (int i = 0; i < capacity; ++i) {
            difference[i] |= static_cast<std::uint64_t>(key[b] ^ held_key[i][b]);
        }
    }
    int found = -1;
    for (int i = 0; i < capacity; ++i) {
        const int match = static_cast<int>(difference[i] == 0);
        found ^= (found ^ i) & -match;
    }
    return found;
}

key_schedule_cache::schedule*
key_schedule_cache::enter_and_find(presence& here, const unsigned char* key, std::int32_t length)
{
    // Counted before any slot is read: a thread that unpublishes a schedule and then finds
    // this count at 0 knows that this call will see the slot's new schedule.
    here.count.fetch_add(1, std::memory_order_seq_cst);
    schedule* held[capacity];
    for (int i = 0; i < capacity; ++i) {
        held[i] = slots_[i].load(std::memory_order_seq_cst);
    }
    const int slot = find(held, key, length);
    if (slot < 0) {
        return nullptr;
    }
    mark_used(slot);
    return held[slot];
}

void key_schedule_cache::mark_used(int slot)
{
    const unsigned group = this_threads_recency();
    recency& mine = recency_[group];
    // Relaxed, and no atomic increment where two threads share a group: only the order of
    // one thread's own uses must be exact, and it is; across threads an order near enough
    // does.
    const std::uint64_t floor = floor_.load(std::memory_order_relaxed);
    if (mine.last_slot.load(std::memory_order_relaxed) == slot &&
        mine.used[slot].load(std::memory_order_relaxed) > floor) {
        return; // the group's latest use already, and marked since the last eviction
    }
    const std::uint64_t now = std::max(mine.clock.load(std::memory_order_relaxed), floor) + 1;
    mine.clock.store(now, std::memory_order_relaxed);
    mine.used[slot].store(now, std::memory_order_relaxed);
    mine.last_slot.store(slot, std::memory_order_relaxed);
    std::atomic<std::uint64_t>& word = groups_used_[group / 64];
    const std::uint64_t bit = std::uint64_t{1} << (group % 64);
    if ((word.load(std::memory_order_relaxed) & bit) == 0) {
        word.fetch_or(bit, std::memory_order_relaxed);
    }
}

int key_schedule_cache::least_recently_used(schedule* const (&held)[capacity],
                                            std::uint64_t& latest) const
{
    // Only the groups that threads have used, in one pass: each is a cache line of its own.
    std::uint64_t last_use[capacity] = {};
    latest = floor_.load(std::memory_order_relaxed);
    for (int w = 0; w < thread_groups / 64; ++w) {
        for (std::uint64_t bits = groups_used_[w].load(std::memory_order_relaxed); bits != 0;
             bits &= bits - 1) {
            int b = 0;
            while ((bits >> b & 1) == 0) {
                ++b;
            }
            const recency& r = recency_[w * 64 + b];
            for (int i = 0; i < capacity; ++i) {
                last_use[i] = std::max(last_use[i], r.used[i].load(std::memory_order_relaxed));
            }
            latest = std::max(latest, r.clock.load(std::memory_order_relaxed));
        }
    }
    int oldest = 0;
    for (int i = 0; i < capacity; ++i) {
        if (held[i] == nullptr) {
            return i;
        }
        if (last_use[i] < last_use[oldest]) {
            oldest = i;
        }
    }
    return oldest;
}

key_schedule_cache::lease key_schedule_cache::lease_for(const unsigned char* key,
                                                        std::int32_t length)
{
    presence& here = this_processors_presence();
    if (schedule* held = enter_and_find(here, key, length)) {
        // Counted while present, so before any eviction of it can look at the count.
        held->users.fetch_add(1, std::memory_order_relaxed);
        leave(here);
        return lease(*this, held, {});
    }
    leave(here);
    return lease_for_missing(key, length);
}

key_schedule_cache::lease key_schedule_cache::lease_for_missing(const unsigned char* key,
                                                                std::int32_t length)
{
    schedule* fresh = make_schedule();
    if (fresh == nullptr) {
        std::unique_lock<std::mutex> spare(spare_in_use_);
        spare_->cipher.set_key(key, length);
        return lease(*this, spare_, std::move(spare));
    }
    // Expanded before the lock: other threads' misses need not wait 20 us for it.
    fresh->cipher.set_key(key, length);
    fresh->length = std::min(length, max_held_key);
    std::memcpy(fresh->key, key, static_cast<std::size_t>(fresh->length));
    fresh->users.store(1, std::memory_order_relaxed);

    schedule* evicted = nullptr;
    schedule* unneeded = nullptr;
    {
        const std::lock_guard<std::mutex> replacing(replacing_);
        schedule* held[capacity];
        for (int i = 0; i < capacity; ++i) {
            held[i] = slots_[i].load(std::memory_order_relaxed);
        }
        const int same = find(held, key, length);
        if (same >= 0) {
            // Another thread brought the key in meanwhile; one schedule a key is enough.
            held[same]->users.fetch_add(1, std::memory_order_relaxed);
            mark_used(same);
            unneeded = fresh;
            fresh = held[same];
        } else {
            std::uint64_t latest;
            const int slot = least_recently_used(held, latest);
            evicted = held[slot];
            slots_[slot].store(fresh, std::memory_order_seq_cst);
            if (evicted != nullptr) {
                wait_for_readers();
            }
            // Above every use so far: the new key's first use counts as later than all of
            // them, the evicted key's uses in the slot included.
            floor_.store(latest + 1, std::memory_order_relaxed);
            mark_used(slot);
        }
    }
    if (unneeded != nullptr) {
        destroy(unneeded);
    }
    if (evicted != nullptr) {
        retire(evicted);
    }
    return lease(*this, fresh, {});
}

void key_schedule_cache::wait_for_readers() const
{
    for (const presence& p : present_) {
        while (p.count.load(std::memory_order_seq_cst) != 0) {
            std::this_thread::yield();
        }
    }
}

bool key_schedule_cache::holds(const unsigned char* key, std::int32_t length) const
{
    presence& here = this_processors_presence();
    here.count.fetch_add(1, std::memory_order_seq_cst);
    schedule* held[capacity];
    for (int i = 0; i < capacity; ++i) {
        held[i] = slots_[i].load(std::memory_order_seq_cst);
    }
    const bool found = find(held, key, length) >= 0;
    leave(here);
    return found;
}

void key_schedule_cache::wipe()
{
    schedule* evicted[capacity];
    {
        const std::lock_guard<std::mutex> replacing(replacing_);
        for (int i = 0; i < capacity; ++i) {
            evicted[i] = slots_[i].exchange(nullptr, std::memory_order_seq_cst);
        }
        wait_for_readers();
        for (recency& r : recency_) {
            for (auto& use : r.used) {
                use.store(0, std::memory_order_relaxed);
            }
        }
    }
    for (schedule* s : evicted) {
        if (s != nullptr) {
            retire(s);
        }
    }
}

key_schedule_cache::schedule* key_schedule_cache::make_schedule()
{
    void* block = storage_.allocate(sizeof(schedule), alignof(schedule));
    if (block == nullptr) {
        return nullptr;
    }
    // Zeroed, padding too: a block holds nothing but what the schedule puts there.
    std::memset(block, 0, sizeof(schedule));
    return new (block) schedule;
}

void key_schedule_cache::retire(schedule* evicted)
{
    if ((evicted->users.fetch_or(retired, std::memory_order_acq_rel) & ~retired) == 0) {
        destroy(evicted);
    }
}

void key_schedule_cache::release(schedule* leased)
{
    if (leased->users.fetch_sub(1, std::memory_order_acq_rel) == (retired | 1)) {
        destroy(leased);
    }
}

void key_schedule_cache::destroy(schedule* unused)
{
    unused->~schedule();
    // The tables are wiped with the cipher; the key and the rest go with this.
    secure_wipe(unused, sizeof(schedule));
    storage_.release(unused, sizeof(schedule), alignof(schedule));
}

} // namespace varnel
