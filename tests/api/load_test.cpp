// Many threads calling the three cipher exports at once, with keys that alternate, repeat,
// differ in one byte and fail in between: a key schedule reused for the wrong key, or a call
// re-keying the shared context under another, shows as a wrong result. Bounded by a count of
// calls; every result is checked against the engine working alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/files.h"
#include "testkit/library.h"
#include "testkit/oracle.h"

using namespace varnel_testkit;

namespace {

constexpr int thread_count = 12;
constexpr int rounds_per_thread = 40;

// Shared by every thread: equal keys from different threads, and neighbours that differ only
// in their last byte or only in their bytes.
const std::vector<std::string> key_ring = {
    "Mill-7 spindle", "Mill-7 spindlf", "Lathe-3 / 2026", "k", std::string(56, 'z'),
};

// What one thread works on, all worked out by the engine before any thread starts.
struct thread_plan {
    std::string line;
    std::vector<bytes> line_under;    // the line encrypted under each ring key
    bytes program;                    // the thread's own plaintext file
    std::vector<bytes> program_under; // its encryption under each ring key
    std::string input, output;
};

class tally {
public:
    void check(bool ok, int thread, int round, const char* what)
    {
        ++calls_;
        if (ok) {
            return;
        }
        ++wrong_;
        const std::lock_guard<std::mutex> guard(mutex_);
        if (first_.empty()) {
            first_ = "thread " + std::to_string(thread) + ", round " + std::to_string(round) +
                     ": " + what;
        }
    }
    int calls() const { return calls_; }
    int wrong() const { return wrong_; }
    std::string first() const
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        return first_;
    }

private:
    std::atomic<int> calls_{0};
    std::atomic<int> wrong_{0};
    mutable std::mutex mutex_;
    std::string first_;
};

// One round of one thread: eleven calls, each checked.
void run_round(const thread_plan& plan, int t, int round, char* key_buffer, tally& results)
{
    const auto& lib = library();
    const std::size_t a = static_cast<std::size_t>(t + round) % key_ring.size();
    const std::size_t b = (a + 1) % key_ring.size();
    // One address, changing contents: a key cache must compare bytes, not pointers.
    const auto place = [key_buffer](const std::string& key) {
        std::memcpy(key_buffer, key.c_str(), key.size() + 1);
        return key_buffer;
    };
    const auto line_ok = [&](std::size_t k, const char* key) {
        char text[256];
        const bytes& encrypted = plan.line_under[k];
        return lib.decode_line(static_cast<std::int32_t>(encrypted.size()),
                               reinterpret_cast<const char*>(encrypted.data()), text, key) == 1 &&
               plan.line == text;
    };
    results.check(line_ok(a, place(key_ring[a])), t, round, "decode_line, key a");
    results.check(line_ok(b, place(key_ring[b])), t, round, "decode_line, key b");
    results.check(line_ok(b, key_ring[b].c_str()), t, round, "decode_line, key b again");
    {
        char text[256] = "kept";
        results.check(lib.decode_line(8, "12345678", text, place("")) == -1 &&
                          std::strcmp(text, "kept") == 0,
                      t, round, "decode_line, empty key");
    }

    char message[64] = "";
    const bytes& encrypted = plan.program_under[a];
    const std::int32_t written =
        lib.encode_cnc_file(plan.input.c_str(), plan.output.c_str(), place(key_ring[a]), message);
    results.check(written == static_cast<std::int32_t>(encrypted.size()) && message[0] == '\0' &&
                      read_file(plan.output) == encrypted,
                  t, round, "encode_cnc_file");

    // A window that straddles blocks and differs from round to round.
    const auto offset = static_cast<std::int32_t>((round * 131 + t * 7) % 1500);
    const std::int32_t length = 1 + (round * 17 + t) % 900;
    const auto window_ok = [&](const std::string& key, const bytes& whole) {
        bytes buffer(static_cast<std::size_t>(length), 0xCD);
        char said[64] = "";
        const std::int32_t got =
            lib.decode_cnc_file(reinterpret_cast<char*>(buffer.data()), plan.output.c_str(), offset,
                                length, key.c_str(), said);
        const auto from = whole.begin() + offset;
        return got == length && said[0] == '\0' && std::equal(from, from + length, buffer.begin());
    };
    bytes padded = plan.program;
    padded.resize(encrypted.size(), 0);
    results.check(window_ok(key_ring[a], padded), t, round, "decode_cnc_file, key a");
    results.check(window_ok(key_ring[b], engine_decrypt(key_ring[b], encrypted)), t, round,
                  "decode_cnc_file, wrong key b");
    {
        char buffer[16];
        char said[64] = "";
        results.check(lib.decode_cnc_file(buffer, plan.output.c_str(), 0, 16,
                                          std::string(57, 'z').c_str(), said) == 0 &&
                          std::strcmp(said, "Key is longer than 56 characters") == 0,
                      t, round, "decode_cnc_file, 57-byte key");
        results.check(lib.decode_cnc_file(buffer, plan.output.c_str(), -1, 16, key_ring[a].c_str(),
                                          said) == -3 &&
                          std::strcmp(said, "File offset was negative") == 0,
                      t, round, "decode_cnc_file, negative offset");
        // Opened outside the lock: its 0 must not be another thread's count.
        results.check(lib.decode_cnc_file(buffer, (plan.output + ".absent").c_str(), 0, 16,
                                          key_ring[a].c_str(), said) == 0 &&
                          std::strcmp(said, "Could not open input file") == 0,
                      t, round, "decode_cnc_file, missing file");
    }
    results.check(window_ok(key_ring[a], padded), t, round, "decode_cnc_file, key a again");
}

constexpr int calls_per_round = 11;

TEST(load, threads_calling_all_three_cipher_exports_at_once_get_every_result_right)
{
    scratch_folder folder;
    std::vector<thread_plan> plans(thread_count);
    for (int t = 0; t < thread_count; ++t) {
        thread_plan& plan = plans[static_cast<std::size_t>(t)];
        plan.line = "N" + std::to_string(t) + " G01 X" + std::to_string(t * 3) + " F200";
        plan.program = random_bytes(1500 + 900 + static_cast<std::size_t>(t) * 37,
                                    static_cast<std::uint32_t>(t));
        for (const std::string& key : key_ring) {
            plan.line_under.push_back(
                engine_encrypt(key, bytes(plan.line.begin(), plan.line.end())));
            plan.program_under.push_back(engine_encrypt(key, plan.program));
        }
        plan.input = folder.file("in-" + std::to_string(t) + ".nc");
        plan.output = folder.file("out-" + std::to_string(t) + ".enc");
        write_file(plan.input, plan.program);
    }

    tally results;
    std::atomic<int> waiting{thread_count};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            char key_buffer[64];
            // All start together, so that the calls overlap from the first one.
            --waiting;
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            for (int round = 0; round < rounds_per_thread; ++round) {
                run_round(plans[static_cast<std::size_t>(t)], t, round, key_buffer, results);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::printf("load: %d threads, %d calls checked, %d wrong\n", thread_count, results.calls(),
                results.wrong());
    EXPECT_EQ(results.calls(), thread_count * rounds_per_thread * calls_per_round);
    EXPECT_EQ(results.wrong(), 0) << "first: " << results.first();
}

} // namespace
