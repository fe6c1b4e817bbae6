// The library keeps the expanded keys of its last few cipher calls and skips the expansion when
// a call brings one of them. That must change nothing but the time a call takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/bytes.h"
#include "testkit/library.h"
#include "testkit/oracle.h"

using namespace varnel_testkit;

namespace {

bytes encrypt_with(const std::string& key, const std::string& text)
{
    return engine_encrypt(key, bytes(text.begin(), text.end()));
}

enum class fault { none, null_key, length_zero, length_too_long, no_end };

struct step {
    std::string key;
    fault kind;
    int expected;
};

step good(const std::string& key)
{
    return {key, fault::none, 1};
}

// Each good step decrypts a line of its own, encrypted under its own key: a schedule left
// from another key gives other bytes. A failing step must leave text untouched.
void run(const std::vector<step>& steps)
{
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ", key of " + std::to_string(s.key.size()) +
                     " bytes");
        const std::string line = "N" + std::to_string(10 * (i + 1)) + " G01 X" + std::to_string(i) +
                                 ".5 Y-" + std::to_string(7 * i) + " F300";
        // No cipher takes an empty key; such a call fails before it decrypts anything.
        const std::string& encryption_key = s.key.empty() ? line : s.key;
        bytes encrypted = encrypt_with(encryption_key, line);
        std::int32_t length = static_cast<std::int32_t>(line.size());
        const char* key = s.key.c_str();
        switch (s.kind) {
        case fault::none:
            break;
        case fault::null_key:
            key = nullptr;
            break;
        case fault::length_zero:
            length = 0;
            break;
        case fault::length_too_long:
            length = 257;
            break;
        case fault::no_end:
            encrypted = encrypt_with(encryption_key, std::string(256, 'G'));
            length = 256;
            break;
        }
        encrypted.resize(512, 0);
        char text[256];
        std::memset(text, '#', sizeof text);
        ASSERT_EQ(library().decode_line(length, reinterpret_cast<const char*>(encrypted.data()),
                                        text, key),
                  s.expected);
        if (s.expected == 1) {
            EXPECT_EQ(bytes(text, text + line.size() + 1),
                      bytes(line.c_str(), line.c_str() + line.size() + 1));
        } else {
            EXPECT_TRUE(std::all_of(text, text + sizeof text, [](char c) { return c == '#'; }));
        }
    }
}

TEST(key_reuse, is_invisible_in_every_result)
{
    const std::string a = "Mill-7 spindle";
    const std::string b = "Lathe-2 turret";
    std::string k56;
    for (int i = 0; i < 56; ++i) {
        k56 += static_cast<char>(0x21 + (i * 37) % 0xDE); // printable and high bytes, no zero
    }
    auto k56_changed_at = [&](std::size_t i) {
        std::string other = k56;
        other[i] = static_cast<char>(other[i] ^ 0x01);
        return other;
    };
    const std::string k57 = k56 + "x";

    struct row {
        const char* name;
        std::vector<step> steps;
    };
    const row rows[] = {
        {"alternating keys", {good(a), good(b), good(a), good(b), good(a)}},
        {"four keys in turn, all held",
         {good(a), good(b), good("c"), good("d"), good(a), good(b), good("c"), good("d")}},
        {"five keys in turn, each evicted before it comes back",
         {good(a), good(b), good("c"), good("d"), good("e"), good(a), good(b), good("c")}},
        {"one key several times, then another", {good(a), good(a), good(a), good(b), good(b)}},
        {"a key and a longer key it is a prefix of",
         {good("spindle"), good("spindle-7"), good("spindle"), good("spindle-7")}},
        {"the same bytes cut at different lengths",
         {good(k56), good(k56.substr(0, 55)), good(k56), good(k56.substr(0, 8)),
          good(k56.substr(0, 1)), good(k56.substr(0, 2)), good(k56)}},
        {"keys differing in their first, a middle or their last byte",
         {good(k56), good(k56_changed_at(0)), good(k56), good(k56_changed_at(27)), good(k56),
          good(k56_changed_at(55)), good(k56)}},
        {"a rejected key between two calls with one key",
         {good(k56), {k57, fault::none, -4}, good(k56)}},
        {"null and empty keys between calls",
         {good(a), {a, fault::null_key, -1}, good(a), {"", fault::none, -1}, good(b)}},
        {"a rejected length with the same key between two calls",
         {good(a), {a, fault::length_zero, -4}, good(a), {a, fault::length_too_long, -4}, good(a)}},
        {"a rejected length with another key, then that key",
         {good(a), {b, fault::length_zero, -4}, good(b), {a, fault::length_too_long, -4}, good(a)}},
        {"a line with no end, refused after keying, then its key and another",
         {good(a), {b, fault::no_end, -4}, good(b), good(a)}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        run(r.steps);
    }
}

} // namespace
