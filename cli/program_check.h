#pragma once

#include <cstddef>

namespace varnelcrypt {

// Tells a CNC program from the bytes a wrong key gives. The format cannot: it has no header and
// no check value, and any key decrypts any file. A wrong key gives bytes that look uniformly
// random, half of them above 0x7F and one in twelve a control character no program holds; a
// program is text: ASCII G-code, a punched tape's NUL leader and trailer, DC1 to DC4, DEL and
// '%' lines, CR LF or LF line ends, a DOS end-of-file mark (SUB), and outside ASCII either
// UTF-8 or single bytes of a code page inside comments, "(...)" closed on its line or after
// ';', at most a third of the comment and never three in a row.
//
// The bytes are fed in order, in pieces of any size. A wrong key passes by chance only with
// about 0.42 to the power of the byte count, a little more for the shortest programs: measured,
// about 1 in 250 for a program of 8 bytes, 1 in 8000 for 16, 1 in 30000 for 24, none in 100000
// for 32, none in 573000 over programs of 42 bytes and more (tests/tool/wrong_key_trial.py).
class program_check {
public:
    // from_start: the bytes start at the file's first byte; otherwise the first line may be the
    // end of a comment, or of a UTF-8 character, that began before them.
    explicit program_check(bool from_start);

    void feed(const unsigned char* bytes, std::size_t size);

    // Whether the bytes fed so far rule a program out, whatever follows: reading on is no use.
    bool ruled_out() const { return forbidden_ || (!utf8_ && !code_page_); }

    // to_end: the bytes fed end where the program ends; otherwise a UTF-8 character may go on
    // past them.
    bool looks_like_program(bool to_end) const;

private:
    bool forbidden_ = false;

    bool utf8_ = true;
    bool utf8_leading_; // continuation bytes of a character begun before the first byte
    int utf8_pending_ = 0;
    unsigned char utf8_low_ = 0x80;
    unsigned char utf8_high_ = 0xBF;

    bool code_page_ = true;
    bool first_line_unknown_;
    bool in_parentheses_ = false;
    bool after_semicolon_ = false;
    int high_run_ = 0;
    // The comment of the moment: its bytes (delimiters too) and those above 0x7F.
    std::size_t comment_bytes_ = 0;
    std::size_t comment_high_ = 0;

    void end_comment(bool closed);
};

} // namespace varnelcrypt
