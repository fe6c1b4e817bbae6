#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testkit/bytes.h"
#include "testkit/library.h"
#include "testkit/oracle.h"

using namespace varnel_testkit;

namespace {

const char* const key = "Mill-7 spindle";

bytes encrypt_line(const bytes& plaintext, const std::string& with_key = key)
{
    return engine_encrypt(with_key, plaintext);
}

bytes encrypt_line(const std::string& text, const std::string& with_key = key)
{
    return encrypt_line(bytes(text.begin(), text.end()), with_key);
}

int decode(const bytes& encrypted, std::int32_t length, char* text, const char* with_key = key)
{
    return library().decode_line(length, reinterpret_cast<const char*>(encrypted.data()), text,
                                 with_key);
}

bytes text_bytes(std::size_t count, std::uint32_t seed)
{
    bytes text = random_bytes(count, seed);
    for (auto& b : text) {
        b = static_cast<unsigned char>(b % 255 + 1); // no zero byte, all of 1..255
    }
    return text;
}

TEST(decode_line, returns_each_text_whole_at_its_length_and_its_encrypted_size)
{
    for (std::size_t size = 1; size <= 255; ++size) {
        SCOPED_TRACE(size);
        const bytes plaintext = text_bytes(size, static_cast<std::uint32_t>(size));
        const bytes encrypted = encrypt_line(plaintext);
        for (const std::size_t length : {size, encrypted.size()}) {
            char text[256];
            std::memset(text, 'x', sizeof text);
            ASSERT_EQ(decode(encrypted, static_cast<std::int32_t>(length), text), 1);
            EXPECT_EQ(bytes(text, text + size + 1), [&] {
                bytes expected = plaintext;
                expected.push_back(0);
                return expected;
            }());
        }
    }
}

TEST(decode_line, decrypts_a_published_vector_in_the_library_byte_order)
{
    // Key FEDCBA9876543210, plaintext 0123456789ABCDEF, ciphertext 0ACEAB0FC6A0A28D.
    const bytes key_bytes = from_hex("FEDCBA9876543210");
    const std::string vector_key(key_bytes.begin(), key_bytes.end());
    const bytes encrypted = swap_halves(from_hex("0ACEAB0FC6A0A28D"));
    char text[256];
    ASSERT_EQ(decode(encrypted, 8, text, vector_key.c_str()), 1);
    EXPECT_EQ(bytes(text, text + 9), [] {
        bytes expected = swap_halves(from_hex("0123456789ABCDEF"));
        expected.push_back(0);
        return expected;
    }());
}

TEST(decode_line, text_ends_at_the_first_decrypted_zero_byte)
{
    struct row {
        const char* name;
        bytes plaintext;
        std::int32_t length;
        std::string expected;
    };
    const row rows[] = {
        {"a full block ends at the zeroed work buffer",
         bytes{'G', '0', '1', ' ', 'X', '1', '0', ';'}, 8, "G01 X10;"},
        {"bytes of the block past length belong to the text",
         bytes{'N', '1', '0', ' ', 'G', '0', '0', 'Z'}, 3, "N10 G00Z"},
        {"a zero in third place ends the text", bytes{'M', '3', 0, 'S', '1', '2', '0', '0'}, 8,
         "M3"},
        {"the padding ends a short text", bytes{'M', '3', '0'}, 8, "M30"},
        {"bytes above 127 pass unchanged", bytes{0xB0, 0xFF, 0x80, 'C'}, 4,
         "\xB0\xFF\x80"
         "C"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        char text[256];
        ASSERT_EQ(decode(encrypt_line(r.plaintext), r.length, text), 1);
        EXPECT_EQ(std::string(text), r.expected);
    }
}

TEST(decode_line, failures_return_their_code_and_leave_text_untouched)
{
    const bytes encrypted = encrypt_line(std::string("G01 X1 Y2"));
    const std::string long_key(57, 'k');
    struct row {
        const char* name;
        const char* with_key;
        std::int32_t length;
        int expected;
    };
    const row rows[] = {
        {"null key", nullptr, 9, -1},
        {"empty key", "", 9, -1},
        {"empty key is tested before the length", "", 0, -1},
        {"57-byte key", long_key.c_str(), 9, -4},
        {"length 0", key, 0, -4},
        {"negative length", key, -5, -4},
        {"length past the work buffer", key, 257, -4},
    };
    bytes padded = encrypted;
    padded.resize(512, 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        char text[256];
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(decode(padded, r.length, text, r.with_key), r.expected);
        EXPECT_TRUE(std::all_of(text, text + sizeof text, [](char c) { return c == '#'; }));
    }
}

TEST(decode_line, key_length_counts_bytes_not_characters)
{
    // "ä" is two bytes in UTF-8: 28 characters, 56 bytes pass; one more byte does not.
    std::string key56;
    for (int i = 0; i < 28; ++i) {
        key56 += "\xC3\xA4";
    }
    const std::string key57 = key56 + "a";
    const bytes encrypted = encrypt_line(std::string("T1 M6"), key56);
    char text[256];
    ASSERT_EQ(decode(encrypted, 8, text, key56.c_str()), 1);
    EXPECT_STREQ(text, "T1 M6");
    EXPECT_EQ(decode(encrypt_line(std::string("T1 M6"), key57), 8, text, key57.c_str()), -4);
}

TEST(decode_line, refuses_a_line_with_no_end_inside_the_work_buffer)
{
    const bytes encrypted = encrypt_line(text_bytes(256, 99));
    char text[256];
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(decode(encrypted, 256, text), -4);
    EXPECT_TRUE(std::all_of(text, text + sizeof text, [](char c) { return c == '#'; }));
}

TEST(decode_line, may_decrypt_over_its_own_input)
{
    bytes buffer = encrypt_line(std::string("G02 X5 Y5 I2.5 J0"));
    buffer.resize(256, 0);
    char* text = reinterpret_cast<char*>(buffer.data());
    ASSERT_EQ(library().decode_line(17, text, text, key), 1);
    EXPECT_STREQ(text, "G02 X5 Y5 I2.5 J0");
}

TEST(decode_line, overlapping_calls_with_their_own_keys_all_decrypt_correctly)
{
    constexpr int threads = 8;
    constexpr int lines_per_thread = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            const std::string own_key = "operator key " + std::to_string(t);
            for (int i = 0; i < lines_per_thread; ++i) {
                const std::string line = "N" + std::to_string(i) + " G01 X" + std::to_string(t);
                const bytes encrypted = encrypt_line(line, own_key);
                char text[256];
                if (decode(encrypted, static_cast<std::int32_t>(encrypted.size()), text,
                           own_key.c_str()) != 1 ||
                    line != text) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
