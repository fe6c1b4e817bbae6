#include "cipher/blowfish_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "testkit/bytes.h"
#include "testkit/oracle.h"

using varnel::blowfish_cipher;
using varnel::round_up_to_block;
using namespace varnel_testkit;

namespace {

std::uint32_t big_endian_word(const unsigned char* b)
{
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

void key_with(blowfish_cipher& cipher, const bytes& key)
{
    cipher.set_key(key.data(), static_cast<std::int32_t>(key.size()));
}

bytes encrypt(const blowfish_cipher& cipher, const bytes& plaintext)
{
    bytes out(round_up_to_block(static_cast<std::uint32_t>(plaintext.size())));
    cipher.encrypt_buffer(plaintext.data(), out.data(),
                          static_cast<std::uint32_t>(plaintext.size()));
    return out;
}

// One block at a time through encrypt_block: the reference for the buffer paths.
bytes encrypt_block_by_block(const blowfish_cipher& cipher, bytes plaintext)
{
    plaintext.resize(round_up_to_block(static_cast<std::uint32_t>(plaintext.size())), 0);
    for (std::size_t o = 0; o < plaintext.size(); o += 8) {
        std::uint32_t halves[2];
        std::memcpy(halves, &plaintext[o], 8); // tests run on little-endian hosts only
        cipher.encrypt_block(halves[0], halves[1]);
        std::memcpy(&plaintext[o], halves, 8);
    }
    return plaintext;
}

class known_answers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { answers_ = load_known_answers("blowfish_vectors.txt"); }
    static std::vector<known_answer> answers_;
};
std::vector<known_answer> known_answers::answers_;

TEST_F(known_answers, block_functions_meet_every_vector)
{
    ASSERT_GE(answers_.size(), 50u);
    blowfish_cipher cipher;
    for (const auto& answer : answers_) {
        SCOPED_TRACE(::testing::PrintToString(answer.key));
        key_with(cipher, answer.key);
        std::uint32_t left = big_endian_word(&answer.plaintext[0]);
        std::uint32_t right = big_endian_word(&answer.plaintext[4]);
        cipher.encrypt_block(left, right);
        EXPECT_EQ(left, big_endian_word(&answer.ciphertext[0]));
        EXPECT_EQ(right, big_endian_word(&answer.ciphertext[4]));
        cipher.decrypt_block(left, right);
        EXPECT_EQ(left, big_endian_word(&answer.plaintext[0]));
        EXPECT_EQ(right, big_endian_word(&answer.plaintext[4]));
    }
}

TEST_F(known_answers, codec_meets_vectors_with_halves_reversed_only)
{
    blowfish_cipher cipher;
    for (const auto& answer : answers_) {
        SCOPED_TRACE(::testing::PrintToString(answer.key));
        key_with(cipher, answer.key);
        EXPECT_EQ(encrypt(cipher, swap_halves(answer.plaintext)), swap_halves(answer.ciphertext));
        // Taken as published, the bytes are in the wrong order for this layout.
        EXPECT_NE(encrypt(cipher, answer.plaintext), answer.ciphertext);

        bytes decrypted(8);
        const bytes stored = swap_halves(answer.ciphertext);
        cipher.decrypt_buffer(stored.data(), decrypted.data(), 8);
        EXPECT_EQ(decrypted, swap_halves(answer.plaintext));
    }
}

TEST(key_schedule, depends_on_the_last_key_alone)
{
    const bytes first = from_hex("0123456789ABCDEF");
    const bytes second = from_hex("FEDCBA9876543210AA");
    const bytes sample = random_bytes(96, 7);
    blowfish_cipher once, twice, rekeyed;
    key_with(once, second);
    key_with(twice, second);
    key_with(twice, second);
    key_with(rekeyed, first);
    key_with(rekeyed, second);
    EXPECT_EQ(encrypt(twice, sample), encrypt(once, sample));
    EXPECT_EQ(encrypt(rekeyed, sample), encrypt(once, sample));
}

TEST(key_schedule, uses_only_the_first_72_key_bytes)
{
    const bytes long_key = random_bytes(90, 3);
    const bytes prefix(long_key.begin(), long_key.begin() + 72);
    bytes other_tail = long_key;
    other_tail[80] ^= 0xFF;
    const bytes sample = random_bytes(64, 4);
    blowfish_cipher a, b, c;
    key_with(a, long_key);
    key_with(b, prefix);
    key_with(c, other_tail);
    EXPECT_EQ(encrypt(a, sample), encrypt(b, sample));
    EXPECT_EQ(encrypt(a, sample), encrypt(c, sample));
}

TEST(key_schedule, wipe_erases_the_tables)
{
    const bytes key = random_bytes(40, 21);
    // Built in zeroed storage, so that the object's padding bytes have a value to compare.
    alignas(blowfish_cipher) unsigned char storage[sizeof(blowfish_cipher)] = {};
    blowfish_cipher& cipher = *new (storage) blowfish_cipher;
    struct destroy {
        blowfish_cipher& c;
        ~destroy() { c.~blowfish_cipher(); }
    } destroy_at_end{cipher};
    key_with(cipher, key);
    // The tables live inside the object: after the wipe no byte of it holds anything.
    const auto object_is_zero = [&] {
        return std::all_of(storage, storage + sizeof storage,
                           [](unsigned char b) { return b == 0; });
    };
    ASSERT_FALSE(object_is_zero());
    cipher.wipe();
    EXPECT_TRUE(object_is_zero());
    // Zero tables make every round a no-op: the halves come out exchanged and unchanged.
    std::uint32_t left = 0x01234567, right = 0x89ABCDEF;
    cipher.encrypt_block(left, right);
    EXPECT_EQ(left, 0x89ABCDEFu);
    EXPECT_EQ(right, 0x01234567u);
}

class codec : public ::testing::Test {
protected:
    void SetUp() override { key_with(cipher_, from_hex("5A3C0FF1E29B")); }
    blowfish_cipher cipher_;
};

TEST_F(codec, buffer_paths_equal_block_by_block_for_every_count)
{
    // Covers one group of blocks and several, every single-block tail after them, and the
    // padded last block.
    for (std::uint32_t count = 0; count <= 160; ++count) {
        SCOPED_TRACE(count);
        const bytes plaintext = random_bytes(count, count);
        const bytes expected = encrypt_block_by_block(cipher_, plaintext);
        const std::uint32_t total = round_up_to_block(count);
        const auto end = static_cast<std::ptrdiff_t>(total);

        // Copying: exactly total bytes written, the source untouched.
        bytes source = plaintext;
        bytes copied(total + 16, 0xEE);
        EXPECT_EQ(cipher_.encrypt_buffer(source.data(), copied.data(), count), total);
        EXPECT_EQ(source, plaintext);
        EXPECT_EQ(bytes(copied.begin(), copied.begin() + end), expected);
        EXPECT_TRUE(std::all_of(copied.begin() + end, copied.end(),
                                [](unsigned char b) { return b == 0xEE; }));

        // In place, with stale bytes behind the count that must not leak into the padding.
        bytes in_place = plaintext;
        in_place.resize(total + 16, 0xEE);
        EXPECT_EQ(cipher_.encrypt_buffer(in_place.data(), in_place.data(), count), total);
        EXPECT_EQ(bytes(in_place.begin(), in_place.begin() + end), expected);

        // Back again, in place and copying: the plaintext followed by its zero padding.
        bytes padded = plaintext;
        padded.resize(total, 0);
        bytes decrypted(total);
        cipher_.decrypt_buffer(expected.data(), decrypted.data(), total);
        EXPECT_EQ(decrypted, padded);
        cipher_.decrypt_buffer(in_place.data(), in_place.data(), total);
        EXPECT_EQ(bytes(in_place.begin(), in_place.begin() + end), padded);
    }
}

TEST_F(codec, decrypt_buffer_covers_whole_blocks_of_the_count)
{
    struct row {
        std::uint32_t count;
        std::uint32_t bytes_written;
    };
    const bytes source = random_bytes(48, 11);
    for (const row r : {row{0, 0}, row{1, 8}, row{8, 8}, row{9, 16}, row{33, 40}}) {
        SCOPED_TRACE(r.count);
        bytes expected(48, 0xEE);
        for (std::uint32_t o = 0; o < r.bytes_written; o += 8) {
            std::uint32_t halves[2];
            std::memcpy(halves, &source[o], 8);
            cipher_.decrypt_block(halves[0], halves[1]);
            std::memcpy(&expected[o], halves, 8);
        }
        bytes destination(48, 0xEE);
        cipher_.decrypt_buffer(source.data(), destination.data(), r.count);
        EXPECT_EQ(destination, expected);
    }
}

TEST_F(codec, halves_are_least_significant_byte_first)
{
    const bytes plaintext = from_hex("0102030405060708");
    std::uint32_t left = 0x04030201;
    std::uint32_t right = 0x08070605;
    cipher_.encrypt_block(left, right);
    const bytes expected = {
        static_cast<unsigned char>(left),        static_cast<unsigned char>(left >> 8),
        static_cast<unsigned char>(left >> 16),  static_cast<unsigned char>(left >> 24),
        static_cast<unsigned char>(right),       static_cast<unsigned char>(right >> 8),
        static_cast<unsigned char>(right >> 16), static_cast<unsigned char>(right >> 24)};
    EXPECT_EQ(encrypt(cipher_, plaintext), expected);
}

TEST_F(codec, equal_blocks_encrypt_equally_at_any_offset)
{
    bytes plaintext = random_bytes(40, 5);
    std::copy(plaintext.begin(), plaintext.begin() + 8, plaintext.begin() + 24);
    const bytes encrypted = encrypt(cipher_, plaintext);
    EXPECT_TRUE(std::equal(encrypted.begin(), encrypted.begin() + 8, encrypted.begin() + 24));
}

TEST(round_up_to_block, rounds_to_whole_blocks)
{
    struct row {
        std::uint32_t n, expected;
    };
    for (const row r :
         {row{0, 0}, row{1, 8}, row{7, 8}, row{8, 8}, row{9, 16}, row{256, 256}, row{257, 264},
          row{0x7FFFFFF8u, 0x7FFFFFF8u}, row{0x7FFFFFF9u, 0x80000000u}}) {
        EXPECT_EQ(round_up_to_block(r.n), r.expected) << r.n;
    }
}

} // namespace
