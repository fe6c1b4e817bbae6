#include "arguments.h"

#include <cctype>
#include <cstdint>

#include "text.h"

namespace varnelcrypt {

bool arguments::has(const std::string& name) const
{
    return value(name).has_value();
}

std::optional<std::string> arguments::value(const std::string& name) const
{
    std::optional<std::string> found;
    for (const auto& [option, given] : options) {
        if (option == name) {
            found = given;
        }
    }
    return found;
}

namespace {

const option_spec* find_spec(const std::vector<option_spec>& specs, const std::string& name)
{
    for (const auto& entry : specs) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

const option_spec* find_short(const std::vector<option_spec>& specs, char name)
{
    for (const auto& entry : specs) {
        if (entry.short_name != '\0' && name == entry.short_name) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

bool parse_arguments(const std::vector<std::string>& words, const std::vector<option_spec>& specs,
                     const std::function<bool(const std::string&)>& names_file, arguments& parsed,
                     std::string& error)
{
    bool options_end = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (options_end || word == "-" || word.empty() || word[0] != '-') {
            parsed.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        if (names_file(word)) {
            error = text::quoted(word) +
                    " is the name of a file, which is never taken as an option; put '--' "
                    "before the file names (varnelcrypt decode -o DIR -- *.enc)";
            return false;
        }
        if (word.compare(0, 2, "--") != 0) {
            // Short options, bundled as in -fq; one that takes a value takes the rest or the
            // next word.
            for (std::size_t at = 1; at < word.size(); ++at) {
                const option_spec* entry = find_short(specs, word[at]);
                if (entry == nullptr) {
                    error = "invalid option -- '" + word.substr(at, 1) + "'";
                    return false;
                }
                if (!entry->takes_value) {
                    parsed.options.emplace_back(entry->name, "");
                    continue;
                }
                if (at + 1 < word.size()) {
                    parsed.options.emplace_back(entry->name, word.substr(at + 1));
                } else if (i + 1 < words.size()) {
                    parsed.options.emplace_back(entry->name, words[++i]);
                } else {
                    error = "option requires an argument -- '" + word.substr(at, 1) + "'";
                    return false;
                }
                break;
            }
            continue;
        }
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
        const option_spec* entry = find_spec(specs, name);
        if (entry == nullptr) {
            error = "unrecognized option '--" + name + "'";
            return false;
        }
        if (!entry->takes_value) {
            if (equals != std::string::npos) {
                error = "option '--" + name + "' doesn't allow an argument";
                return false;
            }
            parsed.options.emplace_back(name, "");
        } else if (equals != std::string::npos) {
            parsed.options.emplace_back(name, word.substr(equals + 1));
        } else if (i + 1 < words.size()) {
            parsed.options.emplace_back(name, words[++i]);
        } else {
            error = "option '--" + name + "' requires an argument";
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> parse_count(const std::string& text)
{
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::vector<unsigned char>> parse_hex(const std::string& text)
{
    std::vector<unsigned char> bytes;
    int high = -1;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            if (high >= 0) {
                return std::nullopt; // a byte's two digits belong together
            }
            continue;
        }
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<unsigned char>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace varnelcrypt
