#include "program_check.h"

namespace varnelcrypt {

namespace {

// Control characters that no program, tape or DOS file holds. Allowed: NUL (tape leader and
// trailer), BS, TAB, LF, VT, FF, CR, DC1 to DC4 (tape reader and punch on and off), SUB (a DOS
// end of file) and DEL (a rubbed-out tape position).
bool forbidden(unsigned char byte)
{
    return (byte >= 0x01 && byte <= 0x07) || (byte >= 0x0E && byte <= 0x10) ||
           (byte >= 0x15 && byte <= 0x19) || (byte >= 0x1B && byte <= 0x1F);
}

} // namespace

program_check::program_check(bool from_start)
    : utf8_leading_(!from_start), first_line_unknown_(!from_start)
{
}

void program_check::feed(const unsigned char* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char byte = bytes[i];
        if (forbidden(byte)) {
            forbidden_ = true;
            return;
        }

        if (utf8_) {
            const bool continuation = (byte & 0xC0u) == 0x80u;
            if (utf8_pending_ > 0) {
                if (byte < utf8_low_ || byte > utf8_high_) {
                    utf8_ = false;
                }
                utf8_low_ = 0x80;
                utf8_high_ = 0xBF;
                --utf8_pending_;
            } else if (continuation) {
                utf8_ = utf8_leading_;
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                utf8_pending_ = 1;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                utf8_pending_ = 2;
                utf8_low_ = byte == 0xE0 ? 0xA0 : 0x80;
                utf8_high_ = byte == 0xED ? 0x9F : 0xBF;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                utf8_pending_ = 3;
                utf8_low_ = byte == 0xF0 ? 0x90 : 0x80;
                utf8_high_ = byte == 0xF4 ? 0x8F : 0xBF;
            } else if (byte >= 0x80) {
                utf8_ = false;
            }
            if (!continuation) {
                utf8_leading_ = false;
            }
        }

        if (code_page_) {
            const bool in_comment = in_parentheses_ || after_semicolon_ || first_line_unknown_;
            if (in_comment) {
                ++comment_bytes_;
            }
            if (byte >= 0x80) {
                // An accented letter or a sign such as the diameter's, in a comment; never a
                // run of three.
                ++high_run_;
                ++comment_high_;
                if (high_run_ > 2 || !in_comment) {
                    code_page_ = false;
                }
            } else {
                high_run_ = 0;
            }
            if (byte == '\n' || byte == '\r') {
                // A parenthesis left open at the line's end is no comment.
                end_comment(!in_parentheses_);
                first_line_unknown_ = false;
                in_parentheses_ = false;
                after_semicolon_ = false;
            } else if (byte == '(' && !in_comment) {
                in_parentheses_ = true;
                comment_bytes_ = 1;
                comment_high_ = 0;
            } else if (byte == ')' && in_parentheses_) {
                in_parentheses_ = false;
                end_comment(true);
            } else if (byte == ';' && !in_comment) {
                after_semicolon_ = true;
                comment_bytes_ = 1;
                comment_high_ = 0;
            }
        }
    }
}

void program_check::end_comment(bool closed)
{
    if (comment_high_ > 0 && (!closed || comment_high_ * 3 > comment_bytes_)) {
        code_page_ = false;
    }
    comment_bytes_ = 0;
    comment_high_ = 0;
}

bool program_check::looks_like_program(bool to_end) const
{
    if (forbidden_) {
        return false;
    }
    const bool utf8 = utf8_ && (utf8_pending_ == 0 || !to_end);
    bool code_page = code_page_;
    if (code_page && comment_high_ > 0) {
        // The last comment, still open where the bytes end.
        code_page = (!to_end || !in_parentheses_) && comment_high_ * 3 <= comment_bytes_;
    }
    return utf8 || code_page;
}

} // namespace varnelcrypt
