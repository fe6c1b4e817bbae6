#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnelcrypt {

struct option_spec {
    const char* name; // without the leading "--"
    bool takes_value;
    char short_name = '\0'; // -f for --force; none when '\0'
};

// A command's arguments the way GNU tools take them: long options as --name=value or
// --name value, short ones alone or bundled (-fq), anywhere among the operands until "--".
struct arguments {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;

    bool has(const std::string& name) const;
    // The last value given, as GNU tools take it.
    std::optional<std::string> value(const std::string& name) const;
};

// False on an option not in specs or a value missing; error then names the option but never
// its value, which might be a key typed where it does not belong. False too on a word before
// "--" that looks like an option and names_file says is a file's name: a wildcard may have put
// it there (a file called "-oDIR" or "--key-file=k"), and a file is never an option.
bool parse_arguments(const std::vector<std::string>& words, const std::vector<option_spec>& specs,
                     const std::function<bool(const std::string&)>& names_file, arguments& parsed,
                     std::string& error);

// A count or offset: decimal digits, 0 to 2147483647.
std::optional<std::int64_t> parse_count(const std::string& text);

// Hexadecimal digits in pairs; white space between them is ignored.
std::optional<std::vector<unsigned char>> parse_hex(const std::string& text);

} // namespace varnelcrypt
