#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnelcrypt {

// A single-byte code page: the character of each byte from 0x80 up (0: none); below 0x80 it
// is ASCII.
struct code_page {
    const char* name;
    std::uint16_t upper[128];
};

extern const code_page code_pages[];
extern const std::size_t code_page_count;

// The code page of that name (as --key-encoding spells it, any case), or null. "utf-8" is none
// of them: UTF-8 keys go to the library as they are.
const code_page* find_code_page(const std::string& name);

// The names --key-encoding takes, for its help: "utf-8, windows-1250, ...".
std::string code_page_names();

// Turns a key held as UTF-8 into page's bytes, in place. False, with the reason in error,
// when key is not UTF-8 or holds a character the page lacks (named by its code point).
bool encode_key(const code_page& page, char* key, std::size_t& size, std::string& error);

} // namespace varnelcrypt
