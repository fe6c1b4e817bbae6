// Every bulk path this CPU runs, forced in turn, against the published vectors and the oracle,
// which goes block by block through the block functions.
#include "cipher/bulk_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cipher/blowfish_cipher.h"
#include "cipher/blowfish_tables.h"
#include "cipher/bulk_kernels.h"
#include "testkit/bytes.h"
#include "testkit/oracle.h"

using varnel::blowfish_cipher;
using varnel::bulk_path;
using namespace varnel_testkit;

namespace {

struct named_path {
    bulk_path path;
    const char* name;
};
constexpr named_path all_paths[] = {{bulk_path::six_block, "six_block"},
                                    {bulk_path::bmi2, "bmi2"},
                                    {bulk_path::avx512_vbmi, "avx512_vbmi"}};

std::vector<named_path> available_paths()
{
    std::vector<named_path> out;
    for (const named_path& p : all_paths) {
        if (varnel::bulk_path_available(p.path)) {
            out.push_back(p);
        }
    }
    return out;
}

// Each test forces paths; the next finds the one the process chose.
class bulk_paths : public ::testing::Test {
protected:
    void SetUp() override { chosen_ = varnel::active_bulk_path(); }
    void TearDown() override { varnel::force_bulk_path(chosen_); }
    bulk_path chosen_ = bulk_path::six_block;
};

const std::string key = "Mill-7 spindle A";

void key_with(blowfish_cipher& cipher, const std::string& k)
{
    cipher.set_key(reinterpret_cast<const unsigned char*>(k.data()),
                   static_cast<std::int32_t>(k.size()));
}

TEST_F(bulk_paths, the_six_block_path_runs_on_every_cpu)
{
    // What the tests below cover on this machine, for the log.
    std::string names;
    for (const named_path& p : available_paths()) {
        names += std::string(" ") + p.name;
    }
    std::printf("bulk_paths: this CPU runs%s\n", names.c_str());
    EXPECT_TRUE(varnel::bulk_path_available(bulk_path::six_block));
    EXPECT_TRUE(varnel::force_bulk_path(bulk_path::six_block));
    EXPECT_EQ(varnel::active_bulk_path(), bulk_path::six_block);
}

TEST_F(bulk_paths, every_path_meets_every_published_vector)
{
    const auto answers = load_known_answers("blowfish_vectors.txt");
    ASSERT_GE(answers.size(), 50u);
    // Three full batches of the vector path and a masked one; groups of eight and six and a
    // single block on the others.
    constexpr std::size_t blocks = 3 * 64 + 39;
    for (const named_path& p : available_paths()) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(varnel::force_bulk_path(p.path));
        blowfish_cipher cipher;
        for (const auto& answer : answers) {
            SCOPED_TRACE(::testing::PrintToString(answer.key));
            cipher.set_key(answer.key.data(), static_cast<std::int32_t>(answer.key.size()));
            const bytes plain = swap_halves(answer.plaintext);
            const bytes encrypted = swap_halves(answer.ciphertext);
            bytes data;
            for (std::size_t i = 0; i < blocks; ++i) {
                data.insert(data.end(), plain.begin(), plain.end());
            }
            cipher.encrypt_buffer(data.data(), data.data(),
                                  static_cast<std::uint32_t>(data.size()));
            for (std::size_t i = 0; i < blocks; ++i) {
                ASSERT_TRUE(std::equal(encrypted.begin(), encrypted.end(), &data[8 * i])) << i;
            }
            cipher.decrypt_buffer(data.data(), data.data(),
                                  static_cast<std::uint32_t>(data.size()));
            for (std::size_t i = 0; i < blocks; ++i) {
                ASSERT_TRUE(std::equal(plain.begin(), plain.end(), &data[8 * i])) << i;
            }
        }
    }
}

// Source and destination at odd offsets from each other and from the allocation, copying and
// in place, every block count to 200 with a partial last block now and then; guard bytes
// behind the destination show a store past the blocks (the vector path's last batch is masked).
TEST_F(bulk_paths, every_path_equals_the_oracle_at_every_count_and_alignment)
{
    constexpr unsigned char guard = 0xEE;
    struct alignment {
        std::size_t source, destination;
    };
    const alignment alignments[] = {{0, 0}, {1, 3}, {7, 0}, {0, 5}, {63, 33}};
    blowfish_cipher cipher;
    key_with(cipher, key);
    for (const named_path& p : available_paths()) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(varnel::force_bulk_path(p.path));
        for (std::uint32_t blocks = 0; blocks <= 200; ++blocks) {
            SCOPED_TRACE(blocks);
            const std::uint32_t tail = blocks % 8 == 7 ? blocks % 5 : 0;
            const std::uint32_t count = blocks * 8 + tail;
            const std::uint32_t total = varnel::round_up_to_block(count);
            const bytes plain = random_bytes(count, blocks);
            const bytes encrypted = engine_encrypt(key, plain);
            bytes padded = plain;
            padded.resize(total, 0);
            for (const alignment& a : alignments) {
                SCOPED_TRACE(::testing::Message()
                             << "offsets " << a.source << ", " << a.destination);
                bytes source(a.source + count, 0);
                std::copy(plain.begin(), plain.end(), source.begin() + a.source);
                bytes destination(a.destination + total + 16, guard);
                unsigned char* out = destination.data() + a.destination;
                ASSERT_EQ(cipher.encrypt_buffer(source.data() + a.source, out, count), total);
                ASSERT_TRUE(std::equal(encrypted.begin(), encrypted.end(), out));
                ASSERT_TRUE(std::all_of(out + total, out + total + 16,
                                        [](unsigned char b) { return b == guard; }));

                bytes decrypted(a.source + total + 16, guard);
                unsigned char* back = decrypted.data() + a.source;
                cipher.decrypt_buffer(out, back, total);
                ASSERT_TRUE(std::equal(padded.begin(), padded.end(), back));
                ASSERT_TRUE(std::all_of(back + total, back + total + 16,
                                        [](unsigned char b) { return b == guard; }));

                // In place, on the destination's odd offset.
                cipher.decrypt_buffer(out, out, total);
                ASSERT_TRUE(std::equal(padded.begin(), padded.end(), out));
                cipher.encrypt_buffer(out, out, total);
                ASSERT_TRUE(std::equal(encrypted.begin(), encrypted.end(), out));
            }
        }
    }
}

// The vector path's tables are built on first use from the schedule then held: a new key, or
// a wipe, must not leave the old ones in use.
TEST_F(bulk_paths, every_path_follows_a_new_key_and_a_wipe)
{
    const std::string other = "Lathe-2 turret B";
    const bytes plain = random_bytes(256 * 8, 3);
    for (const named_path& p : available_paths()) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(varnel::force_bulk_path(p.path));
        blowfish_cipher cipher;
        key_with(cipher, key);
        bytes data = plain;
        cipher.encrypt_buffer(data.data(), data.data(), static_cast<std::uint32_t>(data.size()));
        ASSERT_EQ(data, engine_encrypt(key, plain));

        key_with(cipher, other);
        data = plain;
        cipher.encrypt_buffer(data.data(), data.data(), static_cast<std::uint32_t>(data.size()));
        EXPECT_EQ(data, engine_encrypt(other, plain));

        // Zero tables make every round a no-op: each block comes out with its halves exchanged.
        cipher.wipe();
        data = plain;
        cipher.encrypt_buffer(data.data(), data.data(), static_cast<std::uint32_t>(data.size()));
        bytes exchanged = plain;
        for (std::size_t o = 0; o < exchanged.size(); o += 8) {
            std::rotate(&exchanged[o], &exchanged[o + 4], &exchanged[o + 8]);
        }
        EXPECT_EQ(data, exchanged);
    }
}

// Threads that share one keyed context and reach it first together: one builds the vector
// path's tables, the others take another path meanwhile or wait for nothing; all must see
// right results (and, under ThreadSanitizer, no race).
TEST_F(bulk_paths, threads_sharing_a_schedule_agree_on_its_first_bulk_use)
{
    constexpr int threads = 4;
    const bytes plain = random_bytes(64 * 8 * 8, 5);
    const bytes expected = engine_encrypt(key, plain);
    for (const named_path& p : available_paths()) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(varnel::force_bulk_path(p.path));
        for (int trial = 0; trial < 20; ++trial) {
            blowfish_cipher cipher;
            key_with(cipher, key);
            std::atomic<int> waiting{threads};
            std::vector<bytes> results(threads, plain);
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    waiting.fetch_sub(1);
                    // Yielding, as a bare spin can starve the others under valgrind.
                    while (waiting.load() > 0) {
                        std::this_thread::yield();
                    }
                    bytes& r = results[static_cast<std::size_t>(t)];
                    cipher.encrypt_buffer(r.data(), r.data(), static_cast<std::uint32_t>(r.size()));
                });
            }
            for (std::thread& w : workers) {
                w.join();
            }
            for (const bytes& r : results) {
                ASSERT_EQ(r, expected) << "trial " << trial;
            }
        }
    }
}

#if defined(VARNEL_BULK_VBMI)
// What the vector path keeps of a schedule lies outside the context's own two tables; a wipe
// gives it back, so that the object holds no byte of it, not even its address.
TEST(bulk_tables, a_wipe_gives_them_back)
{
    alignas(varnel::bulk_tables) unsigned char storage[sizeof(varnel::bulk_tables)] = {};
    auto& tables = *new (storage) varnel::bulk_tables;
    struct destroy {
        varnel::bulk_tables& t;
        ~destroy() { t.~bulk_tables(); }
    } destroy_at_end{tables};
    const auto object_is_zero = [&] {
        return std::all_of(storage, storage + sizeof storage,
                           [](unsigned char b) { return b == 0; });
    };
    const unsigned char* built = tables.built(varnel::initial_p_array, varnel::initial_s_boxes);
    if (built == nullptr) {
        GTEST_SKIP() << "this CPU has no vector path";
    }
    const std::vector<unsigned char> first(built, built + varnel::vbmi_table_bytes);
    ASSERT_FALSE(std::all_of(first.begin(), first.end(), [](unsigned char b) { return b == 0; }));
    ASSERT_FALSE(object_is_zero());
    tables.wipe();
    EXPECT_TRUE(object_is_zero());
    // Built again from the schedule after a wipe, not taken as still there.
    built = tables.built(varnel::initial_p_array, varnel::initial_s_boxes);
    ASSERT_NE(built, nullptr);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), built));
}
#endif

} // namespace
