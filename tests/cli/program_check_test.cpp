// The tool's wrong-key check on its own: programs of each kind a shop keeps pass under their
// key, fed whole, in pieces and as windows; the same programs under random keys never do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "program_check.h"
#include "testkit/bytes.h"
#include "testkit/files.h"
#include "testkit/oracle.h"

using varnel_testkit::bytes;
using varnelcrypt::program_check;

namespace {

const std::string right_key = "the shop's own key 2024";

bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

bytes joined(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// G-code lines of exactly size bytes, no two alike.
bytes gcode(std::size_t size, std::uint32_t seed)
{
    const bytes digits = varnel_testkit::random_bytes(size, seed);
    std::string out;
    for (std::size_t n = 1; out.size() < size; ++n) {
        out += "N" + std::to_string(n) + " G01 X" + std::to_string(digits[n % size]) + "." +
               std::to_string(n % 1000) + " Y" + std::to_string(digits[(3 * n) % size] / 3) + " F" +
               std::to_string(100 + digits[(7 * n) % size]) + "\n";
    }
    out.resize(size);
    return text(out);
}

bytes repeated(const bytes& piece, std::size_t times)
{
    bytes out;
    for (std::size_t i = 0; i < times; ++i) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

bytes fixture(const std::string& name)
{
    return varnel_testkit::read_file(varnel_testkit::beside_executable("programs/" + name));
}

struct program {
    std::string kind;
    bytes data;
};

// The kinds main's check refused under the right key lie in tests/data/programs.
std::vector<program> programs()
{
    std::vector<program> out = {
        {"plain-language dialect, code-page letter in a structure line",
         fixture("plain_language_structure.h")},
        {"plain-language dialect, code-page letter in a string",
         fixture("plain_language_string.h")},
        {"a comment over two lines with a code-page letter", fixture("comment_two_lines.nc")},
        {"code-page letters outside parentheses", fixture("code_page_outside_comment.nc")},
        {"Shift-JIS comments", fixture("shift_jis_comments.nc")},
        {"ISO tape with even parity", fixture("even_parity_tape.nc")},
        {"UTF-16 LE with its byte-order mark", fixture("utf16le_bom.nc")},
        {"UTF-16 BE with its byte-order mark", fixture("utf16be_bom.nc")},
        // Kinds main's check took, kept.
        {"the tests' sample program",
         varnel_testkit::read_file(varnel_testkit::beside_executable("sample_program.nc"))},
        {"UTF-8 comments",
         text("(Schruppen mit Fr\xC3\xA4ser \xC3\x98"
              "10)\n; \xC3\x89"
              "bauche\no<raster> sub\n  G91 G01 X#1 F300\no<raster> endsub\n"
              "(\xD0\xA7\xD0\xB5\xD1\x80\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x8F)\nM2\n")},
        {"UTF-8, more of it above 0x7F than ASCII",
         text("(\xD0\xA7\xD0\xB5\xD1\x80\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x8F "
              "\xD0\xBE\xD0\xB1\xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xBA\xD0\xB0)\nM2\n")},
        {"a DOS editor's end-of-file mark",
         text("%\r\nO2000\r\nG00 G90 X0 Y0 Z25.\r\nM98 P2001 L4\r\nM30\r\n%\r\n\x1A")},
        {"a tape with a 4 KiB leader",
         joined(bytes(4096, 0),
                text("\x12%\r\nO1000\r\nN10 G90 G00 X0 Y0\r\nN20 M30\r\n%\r\n\x14"))},
        {"one 12-byte line over and over", repeated(text("G91 X1. Y1.\n"), 200)},
        {"64 KiB of G-code", gcode(64 * 1024, 1)},
        {"a line of 24 bytes", text("G00 X10 Y10\nG01 Z-1 M3\n")},
    };
    return out;
}

struct verdict {
    bool accepted;
    std::size_t final_at; // bytes fed when the verdict became final, 0 if it never did
    std::string finding;
};

verdict check(const bytes& data, std::size_t piece, bool from_start = true,
              unsigned block_offset = 0, bool to_end = true)
{
    program_check check(from_start, block_offset);
    verdict out{false, 0, ""};
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        check.feed(data.data() + at, n);
        if (out.final_at == 0 && check.verdict_final()) {
            out.final_at = at + n;
        }
    }
    out.accepted = check.looks_like_program(to_end);
    out.finding = check.finding(to_end);
    return out;
}

bytes slice(const bytes& data, std::size_t from, std::size_t to)
{
    return bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(program_check, accepts_every_kind_of_program_whole_in_pieces_and_as_windows)
{
    for (const program& p : programs()) {
        SCOPED_TRACE(p.kind);
        for (std::size_t piece : {1u, 3u, 8u, 61u, 65536u}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            const verdict v = check(p.data, piece);
            EXPECT_TRUE(v.accepted);
            EXPECT_EQ(v.finding, "");
        }
        // A window's bytes start anywhere in a block, in a character or a UTF-16 unit.
        for (std::size_t offset : {1u, 2u, 7u, 10u, 531u}) {
            if (offset + 8 >= p.data.size()) {
                continue;
            }
            SCOPED_TRACE("from offset " + std::to_string(offset));
            const unsigned in_block = static_cast<unsigned>(offset % 8);
            EXPECT_TRUE(check(slice(p.data, offset, p.data.size()), 5, false, in_block).accepted);
            EXPECT_TRUE(check(slice(p.data, offset, p.data.size() - 3), 64, false, in_block, false)
                            .accepted);
        }
    }
}

TEST(program_check, refuses_every_program_under_random_keys)
{
    std::uint32_t seed = 1;
    for (const program& p : programs()) {
        SCOPED_TRACE(p.kind);
        const bytes encrypted = varnel_testkit::engine_encrypt(right_key, p.data);
        const bool has_repeats = p.kind.find("over and over") != std::string::npos ||
                                 p.kind.find("leader") != std::string::npos;
        // Where blocks repeat, a count that took each again would let a wrong key through
        // about one time in seven.
        const int keys = has_repeats ? 400 : 40;
        for (int k = 0; k < keys; ++k) {
            const bytes key_bytes = varnel_testkit::random_bytes(1 + seed % 56, seed);
            ++seed;
            const std::string key(key_bytes.begin(), key_bytes.end());
            if (key == right_key) {
                continue;
            }
            bytes wrong = varnel_testkit::engine_decrypt(key, encrypted);
            wrong.resize(p.data.size());
            SCOPED_TRACE("key number " + std::to_string(k));
            const verdict v = check(wrong, 64);
            ASSERT_FALSE(v.accepted);
            EXPECT_NE(v.finding, "");
            if (!has_repeats && wrong.size() > 2048) {
                // Random bytes are told within the first kilobyte.
                EXPECT_GT(v.final_at, 0u);
                EXPECT_LE(v.final_at, 1024u + 64);
            }
            if (wrong.size() > 40) {
                ASSERT_FALSE(check(slice(wrong, 9, wrong.size()), 64, false, 1).accepted);
            }
        }
    }
}

TEST(program_check, is_final_after_the_first_kilobyte_of_a_program_and_stays_so)
{
    program_check check(true);
    const bytes data = gcode(64 * 1024, 2);
    std::size_t fed = 0;
    while (fed < data.size() && !check.verdict_final()) {
        check.feed(data.data() + fed, 100);
        fed += 100;
    }
    EXPECT_LE(fed, 700u);
    const bytes garbage(4096, 0x01);
    check.feed(garbage.data(), garbage.size());
    EXPECT_TRUE(check.verdict_final());
    EXPECT_TRUE(check.looks_like_program(true));
}

TEST(program_check, is_final_after_a_mebibyte_of_one_block)
{
    // A sparse file decrypts to one block over and over, under any key.
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        const bytes block = varnel_testkit::random_bytes(8, seed);
        SCOPED_TRACE("block " + std::to_string(seed));
        const verdict v = check(repeated(block, (2 << 20) / 8), 1 << 16);
        EXPECT_GT(v.final_at, 0u);
        EXPECT_LE(v.final_at, (1u << 20) + (1u << 16));
    }
}

// The limits the binomial tails give: how many bytes above 0x7F (a code page's letters, not
// UTF-8) n bytes may hold, computed apart from the check.
TEST(program_check, allows_the_share_above_0x7f_the_bound_allows)
{
    struct row {
        std::size_t size;
        std::size_t high;
        bool accepted;
    } rows[] = {
        {8, 0, true},    {8, 1, false},    {24, 1, true},     {24, 2, false},
        {32, 1, true},   {32, 2, false},   {64, 13, true},    {64, 14, false},
        {128, 44, true}, {128, 45, false}, {272, 272, false}, {273, 273, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.high) + " of " + std::to_string(r.size));
        bytes data = gcode(r.size, static_cast<std::uint32_t>(r.size));
        if (r.high == r.size) {
            // All high, no two blocks alike; 0x80 first: neither UTF-8 nor tape.
            data = varnel_testkit::random_bytes(r.size, 5);
            for (unsigned char& byte : data) {
                byte |= 0x80;
            }
            data[0] = 0x80;
        } else {
            // An 'ä' of windows-1252 every so often, each followed by ASCII.
            for (std::size_t i = 0; i < r.high; ++i) {
                data[(2 * i + 1) * r.size / (2 * r.high)] = 0xE4;
            }
        }
        EXPECT_EQ(check(data, 8).accepted, r.accepted);
    }
}

// Units in the order of the byte-order mark, after it.
bytes utf16(const std::vector<unsigned> units, bool big_endian)
{
    bytes out;
    for (unsigned unit : units) {
        const auto low = static_cast<unsigned char>(unit & 0xFF);
        const auto high = static_cast<unsigned char>(unit >> 8);
        out.push_back(big_endian ? high : low);
        out.push_back(big_endian ? low : high);
    }
    return out;
}

TEST(program_check, needs_enough_ascii_in_utf16)
{
    // 16 units: the mark, five or four ASCII letters, the rest Cyrillic and CJK (U+0401's 01
    // rules out reading it as bytes).
    const std::vector<unsigned> five = {0xFEFF, 'G',    '0',    '1',    'X',    'Y',
                                        0x0401, 0x4E00, 0x4E01, 0x4E02, 0x4E03, 0x4E04,
                                        0x4E05, 0x4E06, 0x4E07, 0x4E08};
    std::vector<unsigned> four = five;
    four[5] = 0x4E09;
    for (bool big_endian : {false, true}) {
        EXPECT_TRUE(check(utf16(five, big_endian), 8).accepted);
        EXPECT_FALSE(check(utf16(four, big_endian), 8).accepted);
    }
    // A lone surrogate is no text.
    std::vector<unsigned> lone = five;
    lone[7] = 0xD800;
    EXPECT_FALSE(check(utf16(lone, false), 8).accepted);
    // Without its mark from the start, it is not read as UTF-16.
    std::vector<unsigned> unmarked = five;
    unmarked[0] = 0x4E0A;
    EXPECT_FALSE(check(utf16(unmarked, false), 8).accepted);
}

TEST(program_check, reads_tape_by_its_parity)
{
    // Too short, and too much of it above 0x7F, to pass as bytes.
    const bytes tape = slice(fixture("even_parity_tape.nc"), 60, 200);
    EXPECT_TRUE(check(tape, 8).accepted);
    bytes odd = tape;
    odd[50] ^= 0x80;
    EXPECT_FALSE(check(odd, 8).accepted);
    // Even parity, but SYN below it: no character of a program.
    bytes control = tape;
    control[50] = 0x96;
    EXPECT_FALSE(check(control, 8).accepted);
}

TEST(program_check, says_what_it_found)
{
    // Every kind of forbidden byte, the ends of each range among them.
    const unsigned char forbidden[] = {0x01, 0x07, 0x0E, 0x10, 0x15, 0x19, 0x1B, 0x1F};
    bytes ninety_two = gcode(1024, 3);
    for (std::size_t i = 0; i < 92; ++i) {
        ninety_two[i * 11] = forbidden[i % 8];
    }
    // And every control byte a program may hold.
    bytes allowed = gcode(300, 6);
    const unsigned char controls[] = {0x00, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                      0x11, 0x12, 0x13, 0x14, 0x1A, 0x7F};
    for (std::size_t i = 0; i < sizeof controls; ++i) {
        allowed[i * 20 + 3] = controls[i];
    }
    bytes two_high = gcode(24, 4);
    two_high[5] = 0xE4;
    two_high[17] = 0xF6;
    struct row {
        bytes data;
        bool from_start;
        bool to_end;
        std::string finding;
    } rows[] = {
        {ninety_two, true, false,
         "9 % of the first 1024 bytes are control bytes that no program holds"},
        {slice(ninety_two, 0, 200), true, true,
         "10 % of its 200 bytes are control bytes that no program holds"},
        {slice(ninety_two, 1, 200), false, false,
         "9 % of the 199 bytes read are control bytes that no program holds"},
        {text("\x01G0\n"), true, true, "1 of its 4 bytes is a control byte that no program holds"},
        {two_high, true, true,
         "2 of its 24 bytes are above 0x7F without forming UTF-8, more than a text of that "
         "length holds"},
        {gcode(24, 4), true, true, ""},
        {allowed, true, true, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.finding);
        EXPECT_EQ(check(r.data, 8, r.from_start, r.from_start ? 0 : 1, r.to_end).finding,
                  r.finding);
    }
}

} // namespace
