#include "key_encoding.h"

#include <cctype>
#include <cstdio>

#include "text.h"

namespace varnelcrypt {

const code_page* find_code_page(const std::string& name)
{
    std::string lower;
    for (const char c : name) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (std::size_t i = 0; i < code_page_count; ++i) {
        if (lower == code_pages[i].name) {
            return &code_pages[i];
        }
    }
    return nullptr;
}

std::string code_page_names()
{
    std::string names = "utf-8";
    for (std::size_t i = 0; i < code_page_count; ++i) {
        names += ", ";
        names += code_pages[i].name;
    }
    return names;
}

bool encode_key(const code_page& page, char* key, std::size_t& size, std::string& error)
{
    if (!text::valid_utf8(reinterpret_cast<const unsigned char*>(key), size)) {
        error = "the key is not UTF-8 text, which --key-encoding needs";
        return false;
    }
    std::size_t out = 0;
    for (std::size_t at = 0; at < size;) {
        const auto lead = static_cast<unsigned char>(key[at]);
        std::uint32_t point;
        std::size_t length;
        if (lead < 0x80) {
            point = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            point = lead & 0x1Fu;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            point = lead & 0x0Fu;
            length = 3;
        } else {
            point = lead & 0x07u;
            length = 4;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(key[at + i]);
            point = (point << 6) | (next & 0x3Fu);
        }
        unsigned char byte = 0;
        bool found = point < 0x80;
        if (found) {
            byte = static_cast<unsigned char>(point);
        }
        for (unsigned i = 0; !found && i < 128; ++i) {
            if (page.upper[i] != 0 && page.upper[i] == point) {
                byte = static_cast<unsigned char>(0x80 + i);
                found = true;
            }
        }
        if (!found) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(point));
            error = std::string("the key holds the character ") + code + ", which " + page.name +
                    " cannot encode";
            return false;
        }
        key[out++] = static_cast<char>(byte);
        at += length;
    }
    // The bytes past the new end held parts of the UTF-8 form; the caller wipes them.
    size = out;
    return true;
}

} // namespace varnelcrypt
