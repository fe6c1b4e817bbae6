#include "program_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace varnelcrypt {

namespace {

constexpr unsigned block_bytes = 8;
// Enough for the bounds below to hold for any share of bytes above 0x7F.
constexpr std::size_t decision_bytes = 1024;
// A refusal waits for this many bytes, so that its finding speaks of a kilobyte.
constexpr std::size_t finding_bytes = 1024;

// Control bytes that no program, tape or DOS file holds: 20 of the 256. Allowed: NUL (tape
// leader and trailer), BS, TAB, LF, VT, FF, CR, DC1 to DC4 (tape reader and punch on and off),
// SUB (a DOS end of file) and DEL (a rubbed-out tape position).
constexpr bool forbidden(unsigned byte)
{
    return (byte >= 0x01 && byte <= 0x07) || (byte >= 0x0E && byte <= 0x10) ||
           (byte >= 0x15 && byte <= 0x19) || (byte >= 0x1B && byte <= 0x1F);
}

constexpr bool even_parity(unsigned byte)
{
    unsigned ones = 0;
    for (; byte != 0; byte >>= 1) {
        ones += byte & 1u;
    }
    return ones % 2 == 0;
}

// 1 for a forbidden byte, 16 for one that is no character of an even-parity tape: the classes
// of a block's eight bytes add up without carrying into each other.
constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        const bool tape = even_parity(byte) && !forbidden(byte & 0x7Fu);
        classes[byte] = static_cast<unsigned char>((forbidden(byte) ? 1 : 0) | (tape ? 0 : 16));
    }
    return classes;
}();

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
//   units, 12 of 512. A text in any script has its G-code in ASCII.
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
        if (block_size_ == 0 && block_wanted_ == block_bytes && size >= block_bytes) {
            take_block(bytes, block_bytes);
            bytes += block_bytes;
            size -= block_bytes;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(block_wanted_ - block_size_, size);
        std::memcpy(block_.data() + block_size_, bytes, n);
        block_size_ += static_cast<unsigned>(n);
        bytes += n;
        size -= n;
        if (block_size_ == block_wanted_) {
            take_block(block_.data(), block_size_);
            block_size_ = 0;
            block_wanted_ = block_bytes;
        }
    }
}

bool program_check::remember(std::uint64_t block)
{
    if (block == 0) {
        const bool fresh = !zero_seen_;
        zero_seen_ = true;
        return fresh;
    }
    // Never full: the verdict is final at decision_bytes / 8 distinct blocks.
    std::size_t slot = static_cast<std::size_t>((block * 0x9E3779B97F4A7C15u) >> 56);
    while (seen_[slot] != 0) {
        if (seen_[slot] == block) {
            return false;
        }
        slot = (slot + 1) % seen_.size();
    }
    seen_[slot] = block;
    return true;
}

void program_check::take_block(const unsigned char* bytes, unsigned size)
{
    bool fresh = true;
    if (size == block_bytes) {
        std::uint64_t block;
        std::memcpy(&block, bytes, block_bytes);
        fresh = remember(block);
    }
    unsigned classes = 0;
    unsigned high = 0;
    for (unsigned i = 0; i < size; ++i) {
        classes += byte_classes[bytes[i]];
        high += bytes[i] >> 7;
    }
    const unsigned forbidden_count = classes & 15u;
    fed_ += size;
    raw_forbidden_ += forbidden_count;
    raw_high_ += high;
    if (fresh) {
        distinct_ += size;
        distinct_high_ += high;
    }
    if (!bom_checked_) {
        check_bom(bytes, size);
    }

    if (forbidden_count != 0) {
        bytes_view_ = false;
        utf8_view_ = false;
    }
    if (classes >> 4 != 0) {
        parity_view_ = false;
    }
    if (utf8_view_) {
        if (high != 0 || utf8_state_ != 0) {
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

    if (distinct_ >= decision_bytes || (fed_ >= finding_bytes && !any_view_alive())) {
        final_ = true;
    }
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
        const unsigned unit = view.big_endian
                                  ? (view.first_byte << 8u) | bytes[i]
                                  : (static_cast<unsigned>(bytes[i]) << 8u) | view.first_byte;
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
    const bool at_end = to_end && distinct_ < decision_bytes;
    if (bytes_view_ && bytes_pass(distinct_, distinct_high_)) {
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
    whole.take_block(block_.data(), block_size_);
    return whole.accepts(to_end);
}

std::string program_check::finding(bool to_end) const
{
    program_check whole = *this;
    if (block_size_ > 0 && !final_) {
        whole.take_block(block_.data(), block_size_);
    }
    if (whole.accepts(to_end)) {
        return "";
    }
    const std::size_t n = whole.fed_;
    const std::string bytes = std::to_string(n) + (n == 1 ? " byte" : " bytes");
    const std::string scope = to_end && !whole.final_ ? "its " + bytes
                              : from_start_           ? "the first " + bytes
                                                      : "the " + bytes + " read";
    if (whole.raw_forbidden_ > 0) {
        return share(whole.raw_forbidden_, n, scope) +
               (whole.raw_forbidden_ == 1 ? " a control byte" : " control bytes") +
               " that no program holds";
    }
    return share(whole.raw_high_, n, scope) +
           " above 0x7F without forming UTF-8, more than a text of that length holds";
}

} // namespace varnelcrypt
