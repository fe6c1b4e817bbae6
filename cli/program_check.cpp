#include "program_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace varnelcrypt {

namespace {

constexpr unsigned block_bytes = 8;
// A file with fewer distinct bytes than decision_bytes in its first mebibyte (a sparse file, a
// leader without end) is judged on those: no program is made of them.
constexpr std::size_t longest_wait = 1 << 20;

// Control bytes that no program, tape or DOS file holds: 20 of the 256. Allowed: NUL (tape
// leader and trailer), BS, TAB, LF, VT, FF, CR, DC1 to DC4 (tape reader and punch on and off),
// SUB (a DOS end of file) and DEL (a rubbed-out tape position).
constexpr bool forbidden(unsigned byte)
{
    return (byte >= 0x01 && byte <= 0x07) || (byte >= 0x0E && byte <= 0x10) ||
           (byte >= 0x15 && byte <= 0x19) || (byte >= 0x1B && byte <= 0x1F);
}

// Bit b set for each forbidden byte b.
constexpr std::uint32_t forbidden_bytes = [] {
    std::uint32_t bits = 0;
    for (unsigned byte = 0; byte < 32; ++byte) {
        bits |= forbidden(byte) ? 1u << byte : 0u;
    }
    return bits;
}();

// The top bit of each byte, and the rest.
constexpr std::uint64_t top_bits = 0x8080808080808080u;
constexpr std::uint64_t low_bits = 0x7F7F7F7F7F7F7F7Fu;

// The bytes of block marked in mask (a byte's top bit) whose low seven bits are forbidden.
unsigned count_forbidden(std::uint64_t block, std::uint64_t mask)
{
    unsigned count = 0;
    for (; mask != 0; mask &= mask - 1) {
        const auto shift = static_cast<unsigned>(__builtin_ctzll(mask)) & ~7u;
        count += forbidden_bytes >> ((block >> shift) & 0x1Fu) & 1u;
    }
    return count;
}

// The bounds. Each distinct block of a wrong key's plaintext is a uniformly random number, so its
// bytes are independent and uniform: forbidden with probability 20/256, above 0x7F with 128/256,
// one of the other 108 values with 108/256. Each way of reading accepts such bytes with a
// chance of at most 2^-32 once there are 32 of them:
// - As bytes: n random bytes hold no forbidden byte and at most h above 0x7F with the chance
//   P(n, h) = sum over k <= h of C(n, k) (128/256)^k (108/256)^(n-k). h is allowed where
//   P(n, h) <= 2^-32: 1 at 32 bytes, 13 at 64, 44 at 128, any number from 273 on, where even
//   P(n, n) = (236/256)^n is below it. Shorter samples reach no such bound and keep a byte above
//   0x7F in 16, which a text that short rarely needs.
// - As UTF-8 without a forbidden byte: a valid string starts with a character of 1 to 4 bytes,
//   108, 30 * 64, 61440 and 2^20 of the 256^1 to 256^4 values, which puts the chance at
//   1.7e-10 for 32 bytes, halving with each further byte; no count is needed.
// - As tape: a random byte has even parity and allowed low bits with 108/256: 1e-12 at 32.
// - As UTF-16: a random unit is an allowed ASCII character with 108/65536, so m units hold a or
//   more with the binomial tail P(Bin(m, 108/65536) >= a), required to be <= 2^-32: 5 of 16
//   units, 10 of 256. A text in any script has its G-code in ASCII.
const double log_bound = -32 * std::log(2.0);
const double log_high = std::log(128.0 / 256);
const double log_plain = std::log(108.0 / 256);
const double log_not_forbidden = std::log(236.0 / 256);
const double log_ascii_unit = std::log(108.0 / 65536);
const double log_other_unit = std::log(1 - 108.0 / 65536);

double log_add(double a, double b)
{
    if (a < b) {
        std::swap(a, b);
    }
    return b == -std::numeric_limits<double>::infinity() ? a : a + std::log1p(std::exp(b - a));
}

// The logarithm of the sum over k from first to last of C(n, k) p^k q^(n - k).
double log_binomial_sum(std::size_t n, std::size_t first, std::size_t last, double log_p,
                        double log_q)
{
    double log_term = 0;
    for (std::size_t i = 0; i < first; ++i) {
        log_term += std::log(static_cast<double>(n - i) / static_cast<double>(i + 1));
    }
    log_term += static_cast<double>(first) * log_p + static_cast<double>(n - first) * log_q;
    double sum = -std::numeric_limits<double>::infinity();
    for (std::size_t k = first; k <= last; ++k) {
        sum = log_add(sum, log_term);
        if (k < n) {
            log_term +=
                std::log(static_cast<double>(n - k) / static_cast<double>(k + 1)) + log_p - log_q;
        }
    }
    return sum;
}

bool bytes_pass(std::size_t n, std::size_t high)
{
    if (n < 32) {
        return high * 16 <= n;
    }
    return static_cast<double>(n) * log_not_forbidden <= log_bound ||
           log_binomial_sum(n, 0, high, log_high, log_plain) <= log_bound;
}

bool utf16_pass(std::size_t units, std::size_t ascii_units)
{
    return ascii_units > 0 &&
           log_binomial_sum(units, ascii_units, units, log_ascii_unit, log_other_unit) <= log_bound;
}

// "9 % of the first 1024 bytes are", "1 of its 20 bytes is".
std::string share(std::size_t part, std::size_t whole, const std::string& scope)
{
    const std::size_t percent = whole == 0 ? 0 : (100 * part + whole / 2) / whole;
    if (part > 1 && whole >= 100 && percent >= 1) {
        return std::to_string(percent) + " % of " + scope + " are";
    }
    return std::to_string(part) + " of " + scope + (part == 1 ? " is" : " are");
}

} // namespace

program_check::program_check(bool from_start, unsigned block_offset)
    : from_start_(from_start), bom_checked_(!from_start),
      block_wanted_(block_bytes - block_offset % block_bytes), utf8_leading_(from_start ? 0 : 3)
{
    for (int order = 0; order < 2; ++order) {
        utf16_view& view = utf16_[order];
        view.big_endian = order == 1;
        // From the start only a byte-order mark makes it UTF-16; units begin at even offsets.
        view.alive = !from_start;
        view.skip_byte = block_offset % 2 == 1;
    }
}

void program_check::feed(const unsigned char* bytes, std::size_t size)
{
    while (size > 0 && !final_) {
        if (block_size_ == 0 && block_wanted_ == block_bytes) {
            take_blocks(bytes, size);
            if (size == 0 || final_) {
                break;
            }
        }
        const std::size_t n = std::min<std::size_t>(block_wanted_ - block_size_, size);
        std::memcpy(block_.data() + block_size_, bytes, n);
        block_size_ += static_cast<unsigned>(n);
        bytes += n;
        size -= n;
        if (block_size_ == block_wanted_) {
            const unsigned gathered = block_size_;
            block_size_ = 0;
            block_wanted_ = block_bytes;
            if (gathered == block_bytes) {
                const unsigned char* whole = block_.data();
                std::size_t eight = block_bytes;
                take_blocks(whole, eight);
            } else {
                take_part(block_.data(), gathered);
            }
        }
    }
}

inline void program_check::follow_characters(const unsigned char* bytes, unsigned size, bool high,
                                             bool fresh)
{
    if (utf8_view_) {
        if (high || utf8_state_ != 0) {
            step_utf8(bytes, size);
        } else {
            utf8_leading_ = 0;
        }
    }
    for (utf16_view& view : utf16_) {
        if (view.alive) {
            step_utf16(view, bytes, size, fresh);
        }
    }
}

// The views' judgement of bytes they have not seen; its forbidden bytes and those above 0x7F,
// packed as the table of blocks keeps them. Inlined: a call per block took a sixth of the time.
[[gnu::always_inline]] inline unsigned program_check::judge(const unsigned char* bytes,
                                                            unsigned size, std::uint64_t block)
{
    const auto high =
        static_cast<unsigned>((((block & top_bits) >> 7) * 0x0101010101010101u) >> 56);
    // The top bit of each byte whose low seven bits are under 0x20: adding 0x60 carries into
    // it from no other.
    const std::uint64_t low_controls = ~((block & low_bits) + 0x6060606060606060u) & top_bits;
    const unsigned forbidden_count = count_forbidden(block, low_controls & ~block);
    if (!bom_checked_) {
        check_bom(bytes, size);
    }
    if (forbidden_count != 0) {
        bytes_view_ = false;
        utf8_view_ = false;
    }
    if (parity_view_) {
        // Bit 0 of each byte becomes the parity of its eight.
        std::uint64_t parity = block ^ (block >> 4);
        parity ^= parity >> 2;
        parity ^= parity >> 1;
        parity_view_ =
            (parity & 0x0101010101010101u) == 0 && count_forbidden(block, low_controls) == 0;
    }
    follow_characters(bytes, size, high != 0, true);
    return forbidden_count | high << 4u;
}

bool program_check::final_at(const tally& counted) const
{
    if (!any_view_alive()) {
        return counted.fed >= finding_bytes;
    }
    return counted.distinct >= decision_bytes || counted.fed >= longest_wait;
}

std::size_t program_check::slot_of(std::uint64_t block)
{
    static_assert(sizeof seen_ / sizeof seen_[0] == 128, "a slot is the hash's top 7 bits");
    return static_cast<std::size_t>((block * 0x9E3779B97F4A7C15u) >> 57);
}

void program_check::take_blocks(const unsigned char*& first, std::size_t& left)
{
    // Local copies: a store to the table could otherwise change any of them, which would make
    // each a round trip through memory.
    tally counted = counted_;
    const unsigned char* bytes = first;
    std::size_t size = left;
    for (; size >= block_bytes && !final_; bytes += block_bytes, size -= block_bytes) {
        std::uint64_t block;
        std::memcpy(&block, bytes, block_bytes);
        std::size_t slot = seen_.size();
        bool seen = zero_seen_;
        if (block == 0) {
            zero_seen_ = true;
        } else {
            // At most half full: blocks are kept until the verdict's decision_bytes.
            slot = slot_of(block);
            while (seen_[slot] != 0 && seen_[slot] != block) {
                slot = (slot + 1) % seen_.size();
            }
            seen = seen_[slot] == block;
        }
        counted.fed += block_bytes;
        if (seen) {
            // Judged where it came first; only characters across its edges are new.
            const unsigned counts = seen_counts_[slot];
            counted.forbidden += counts & 15u;
            counted.high += counts >> 4;
            if (counts >> 4 != 0 || utf8_state_ != 0 || utf16_[0].alive || utf16_[1].alive) {
                follow_characters(bytes, block_bytes, counts >> 4 != 0, false);
            } else {
                // Likely more of them: a program that reaches no verdict before its end is
                // mostly such blocks, which add just their counts.
                for (; size >= 2 * block_bytes && counted.fed < longest_wait;
                     bytes += block_bytes, size -= block_bytes) {
                    std::memcpy(&block, bytes + block_bytes, block_bytes);
                    const std::size_t next = slot_of(block);
                    if (seen_[next] != block || block == 0 || seen_counts_[next] >> 4 != 0) {
                        break;
                    }
                    counted.fed += block_bytes;
                    counted.forbidden += seen_counts_[next];
                }
            }
            final_ = final_at(counted);
            continue;
        }
        // Past them every view is dead, and a block judged again counts the same.
        if (slot < seen_.size() && counted.distinct < decision_bytes) {
            seen_[slot] = block;
        }
        const unsigned counts = judge(bytes, block_bytes, block);
        seen_counts_[slot] = static_cast<std::uint16_t>(counts);
        counted.forbidden += counts & 15u;
        counted.high += counts >> 4;
        counted.distinct += block_bytes;
        counted.distinct_high += counts >> 4;
        if (counted.distinct >= decision_bytes || counted.fed >= finding_bytes) {
            final_ = final_at(counted);
        }
    }
    counted_ = counted;
    final_ = final_at(counted);
    first = bytes;
    left = size;
}

void program_check::take_part(const unsigned char* bytes, unsigned size)
{
    // Zeros in place of the missing bytes count as nothing.
    std::uint64_t block = 0;
    for (unsigned i = 0; i < size; ++i) {
        block |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    const unsigned counts = judge(bytes, size, block);
    counted_.fed += size;
    counted_.forbidden += counts & 15u;
    counted_.high += counts >> 4;
    counted_.distinct += size;
    counted_.distinct_high += counts >> 4;
    final_ = final_at(counted_);
}

void program_check::check_bom(const unsigned char* bytes, unsigned size)
{
    bom_checked_ = true;
    if (size >= 2 &&
        ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        utf16_[bytes[0] == 0xFE ? 1 : 0].alive = true;
    }
}

void program_check::step_utf8(const unsigned char* bytes, unsigned size)
{
    for (unsigned i = 0; i < size && utf8_view_; ++i) {
        const unsigned byte = bytes[i];
        if (utf8_state_ == 0) {
            if (byte < 0x80) {
                utf8_leading_ = 0;
            } else if (byte < 0xC0) {
                // The end of a character begun before the first byte.
                if (utf8_leading_ == 0) {
                    utf8_view_ = false;
                } else {
                    --utf8_leading_;
                }
            } else {
                utf8_leading_ = 0;
                utf8_state_ = byte < 0xC2    ? 8
                              : byte < 0xE0  ? 1
                              : byte == 0xE0 ? 4
                              : byte == 0xED ? 5
                              : byte < 0xF0  ? 2
                              : byte == 0xF0 ? 6
                              : byte < 0xF4  ? 3
                              : byte == 0xF4 ? 7
                                             : 8;
                utf8_view_ = utf8_state_ != 8;
            }
            continue;
        }
        // 1 to 3: that many continuation bytes to come; 4 to 7: the second byte of E0, ED, F0
        // and F4, each with a narrower range (no overlong forms, surrogates or values past
        // U+10FFFF).
        static constexpr unsigned char low[] = {0, 0x80, 0x80, 0x80, 0xA0, 0x80, 0x90, 0x80};
        static constexpr unsigned char top[] = {0, 0xBF, 0xBF, 0xBF, 0xBF, 0x9F, 0xBF, 0x8F};
        static constexpr unsigned char next[] = {0, 0, 1, 2, 1, 1, 2, 2};
        utf8_view_ = byte >= low[utf8_state_] && byte <= top[utf8_state_];
        utf8_state_ = next[utf8_state_];
    }
}

void program_check::step_utf16(utf16_view& view, const unsigned char* bytes, unsigned size,
                               bool fresh)
{
    for (unsigned i = 0; i < size && view.alive; ++i) {
        if (view.skip_byte) {
            view.skip_byte = false;
            continue;
        }
        if (!view.have_byte) {
            view.first_byte = bytes[i];
            view.have_byte = true;
            continue;
        }
        view.have_byte = false;
        const unsigned first = view.first_byte;
        const unsigned second = bytes[i];
        const unsigned unit = view.big_endian ? first << 8u | second : second << 8u | first;
        const bool first_unit = view.first_unit;
        view.first_unit = false;
        if (view.expect_low_surrogate) {
            view.alive = unit >= 0xDC00 && unit <= 0xDFFF;
            view.expect_low_surrogate = false;
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            view.expect_low_surrogate = true;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // The second half of a character begun before the first byte.
            view.alive = first_unit && !from_start_;
        } else if (unit >= 0xFFFE) {
            view.alive = false;
        } else if (unit < 0x80) {
            view.alive = !forbidden(unit);
            view.ascii_units += fresh ? 1 : 0;
        }
        view.units += fresh ? 1 : 0;
    }
}

bool program_check::any_view_alive() const
{
    return bytes_view_ || utf8_view_ || parity_view_ || utf16_[0].alive || utf16_[1].alive;
}

bool program_check::verdict_final() const
{
    return final_;
}

bool program_check::accepts(bool to_end) const
{
    // Where the verdict was taken early, more bytes follow.
    const bool at_end = to_end && !final_;
    if (bytes_view_ && bytes_pass(counted_.distinct, counted_.distinct_high)) {
        return true;
    }
    if (utf8_view_ && (utf8_state_ == 0 || !at_end)) {
        return true;
    }
    if (parity_view_) {
        return true;
    }
    return std::any_of(std::begin(utf16_), std::end(utf16_), [](const utf16_view& view) {
        return view.alive && utf16_pass(view.units, view.ascii_units);
    });
}

bool program_check::looks_like_program(bool to_end) const
{
    if (block_size_ == 0 || final_) {
        return accepts(to_end);
    }
    program_check whole = *this;
    whole.take_part(block_.data(), block_size_);
    return whole.accepts(to_end);
}

std::string program_check::finding(bool to_end) const
{
    program_check whole = *this;
    if (block_size_ > 0 && !final_) {
        whole.take_part(block_.data(), block_size_);
    }
    if (whole.accepts(to_end)) {
        return "";
    }
    const std::size_t n = whole.counted_.fed;
    const std::string bytes = std::to_string(n) + (n == 1 ? " byte" : " bytes");
    const std::string scope = to_end && !whole.final_ ? "its " + bytes
                              : from_start_           ? "the first " + bytes
                                                      : "the " + bytes + " read";
    if (whole.counted_.forbidden > 0) {
        return share(whole.counted_.forbidden, n, scope) +
               (whole.counted_.forbidden == 1 ? " a control byte" : " control bytes") +
               " that no program holds";
    }
    return share(whole.counted_.high, n, scope) +
           " above 0x7F without forming UTF-8, more than a text of that length holds";
}

std::string not_a_program(const program_check& check, bool to_end, const std::string& key,
                          const char* what)
{
    return "does not decrypt to a program: " + check.finding(to_end) + ". Either " + key +
           " is not the one it was encrypted under, or it is not " + what + " this library wrote";
}

unsigned padding_zeros(const unsigned char (&last_block)[8], const unsigned char* first,
                       std::size_t first_size)
{
    unsigned zeros = 0;
    while (zeros < block_bytes - 1 && last_block[block_bytes - 1 - zeros] == 0) {
        ++zeros;
    }
    const bool utf16 = first_size >= 2 && ((first[0] == 0xFF && first[1] == 0xFE) ||
                                           (first[0] == 0xFE && first[1] == 0xFF));
    return utf16 ? zeros & ~1u : zeros;
}

} // namespace varnelcrypt
