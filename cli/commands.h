#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "key_source.h"
#include "library.h"

namespace varnelcrypt {

enum exit_code : int { exit_success = 0, exit_failure = 1, exit_usage = 2 };

// "varnelcrypt: <text>" on standard error.
void report(const std::string& text);

int encode(const library& exports, const secret& key, const std::string& input,
           const std::string& output);

struct decode_request {
    std::string input;
    std::string output; // empty or "-": standard output
    std::int64_t offset = 0;
    std::optional<std::int64_t> length; // none: to the end of the file
    bool keep_padding = false;
};

int decode(const library& exports, const secret& key, const decode_request& request);

// cipher_bytes: whole blocks, at most 256 bytes.
int decrypt_line(const library& exports, const secret& key,
                 const std::vector<unsigned char>& cipher_bytes);

int show_version(const library& exports);

} // namespace varnelcrypt
