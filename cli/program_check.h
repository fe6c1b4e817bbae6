#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnelcrypt {

// Tells a CNC program from the bytes a wrong key gives. The format cannot: it has no header and
// no check value, and any key decrypts any file. Under a wrong key each distinct 8-byte block of
// the plaintext is a uniformly random number, whatever the program held; blocks that repeat in
// the file (a tape's leader, a sparse file) repeat in it too, and count once. A program is text,
// read here in four ways, any of which may accept it:
// - as bytes: ASCII with NUL leader and trailer, DC1 to DC4, DEL, SUB, and any share of bytes
//   above 0x7F (a code page's letters, Shift-JIS) that random bytes do not reach as well;
// - as UTF-8;
// - as punched tape in ISO code with even parity;
// - as UTF-16 after its byte-order mark, or in either byte order for bytes not from the start.
// Random bytes hold one control byte in thirteen that no text holds (program_check.cpp names
// them).
//
// The verdict is taken on the first 512 distinct bytes, or all of a shorter program, or those
// of the first mebibyte where it holds fewer; a refusal waits for a kilobyte, so that its
// finding speaks of one. Random bytes of 32 or more pass any one way with a chance under 2^-32
// (the binomial tails in program_check.cpp); shorter ones can pass by chance, measured by
// tests/tool/wrong_key_trial.py (the README's table).
class program_check {
public:
    // from_start: the bytes start at the file's first byte; otherwise they may start inside a
    // character. block_offset: the first byte's offset in the file modulo 8.
    explicit program_check(bool from_start, unsigned block_offset = 0);

    // The bytes in order, in pieces of any size; ignored once the verdict is final.
    void feed(const unsigned char* bytes, std::size_t size);

    // True once no further byte can change the verdict: the first 512 distinct bytes are in, or
    // a mebibyte without them, or no way of reading fits and the finding covers a kilobyte. A
    // caller may stop feeding then.
    bool verdict_final() const;

    // to_end: the bytes fed end where the program ends; otherwise a character may go on past
    // them.
    bool looks_like_program(bool to_end) const;

    // What the bytes hold that no program does, for the message when looks_like_program is false
    // (empty otherwise):
    // "9 % of the first 1024 bytes are control bytes that no program holds".
    std::string finding(bool to_end) const;

private:
    // Past the 273 at which the bounds hold for any share of bytes above 0x7F.
    static constexpr std::size_t decision_bytes = 512;
    // A refusal waits for this many bytes, so that its finding speaks of a kilobyte.
    static constexpr std::size_t finding_bytes = 1024;

    // A view whose bytes broke its rules is dead: no later byte revives it.
    struct utf16_view {
        bool alive = false;
        bool big_endian = false;
        bool skip_byte = false; // the second half of a unit begun before the first byte
        bool have_byte = false;
        unsigned char first_byte = 0;
        bool expect_low_surrogate = false;
        bool first_unit = true;
        std::size_t units = 0; // of distinct blocks
        std::size_t ascii_units = 0;
    };

    bool from_start_;
    bool final_ = false;
    bool bom_checked_;

    // The block being gathered: it begins at the first byte's place in its block.
    std::array<unsigned char, 8> block_{};
    unsigned block_size_ = 0;
    unsigned block_wanted_;

    struct tally {
        // All bytes taken, as they came, for the finding.
        std::size_t fed = 0;
        std::size_t forbidden = 0;
        std::size_t high = 0;
        // Bytes of distinct blocks, the sample the verdict rests on.
        std::size_t distinct = 0;
        std::size_t distinct_high = 0;
    };
    tally counted_;

    bool bytes_view_ = true;
    bool utf8_view_ = true;
    unsigned utf8_state_ = 0;
    unsigned utf8_leading_; // continuation bytes allowed before the first lead byte
    bool parity_view_ = true;
    utf16_view utf16_[2];

    // Blocks seen, zero marking a free slot; and each one's forbidden bytes and bytes above
    // 0x7F (the last for the zero block).
    std::array<std::uint64_t, decision_bytes / 4> seen_{};
    std::array<std::uint16_t, decision_bytes / 4 + 1> seen_counts_{};
    bool zero_seen_ = false;

    void take_blocks(const unsigned char*& bytes, std::size_t& size);
    void take_part(const unsigned char* bytes, unsigned size);
    static std::size_t slot_of(std::uint64_t block);
    unsigned judge(const unsigned char* bytes, unsigned size, std::uint64_t block);
    void follow_characters(const unsigned char* bytes, unsigned size, bool high, bool fresh);
    bool final_at(const tally& counted) const;
    void check_bom(const unsigned char* bytes, unsigned size);
    void step_utf8(const unsigned char* bytes, unsigned size);
    void step_utf16(utf16_view& view, const unsigned char* bytes, unsigned size, bool fresh);
    bool any_view_alive() const;
    bool accepts(bool to_end) const;
};

// The message for a plaintext that check refused, with both causes that make one: "does not
// decrypt to a program: <finding>. Either <key> is not the one it was encrypted under, or it is
// not <what> this library wrote".
std::string not_a_program(const program_check& check, bool to_end, const std::string& key,
                          const char* what = "a file");

// How many of the zero bytes that end a file's last block are padding, not program: all of
// them, at most 7 (a program's own zero bytes at its end cannot be told from them); in whole
// two-byte units where the program starts with a UTF-16 byte-order mark, since its last
// character may end in a zero byte. first: the program's first two bytes, or fewer.
unsigned padding_zeros(const unsigned char (&last_block)[8], const unsigned char* first,
                       std::size_t first_size);

} // namespace varnelcrypt
