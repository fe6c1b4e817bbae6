#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Text the tool shows: everything it writes to standard error is valid UTF-8 on one line, since
// the programs that read it (LinuxCNC's GUIs among them) decode it line by line and fail on
// anything else.
namespace varnelcrypt::text {

// 'name' in quotes; bytes that are not valid UTF-8, control characters (C1 too), the
// bidirectional controls and the line and paragraph separators written byte by byte as \xNN,
// so that any file name shows on one line and as it is. Every name in a message goes through
// this.
std::string quoted(const std::string& name);

// Whether bytes[0, size) is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(const unsigned char* bytes, std::size_t size);

// The text with every byte that breaks UTF-8 replaced by '?'.
std::string valid_utf8_or_marked(const std::string& text);

// The candidate nearest to word when it is close enough to be a slip of the fingers; empty
// otherwise.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates);

} // namespace varnelcrypt::text
