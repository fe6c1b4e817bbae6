#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "key_source.h"
#include "library.h"
#include "progress.h"
#include "report.h"
#include "safe_place.h"

namespace varnelcrypt {

struct work_options {
    bool force = false;                 // an existing OUT may be replaced
    bool allow_empty = false;           // encode: an empty program may replace a non-empty OUT
    bool binary = false;                // decode: no check that the plaintext is a program
    bool keep_padding = false;          // decode: the zeros that fill the last block stay
    std::optional<std::int64_t> offset; // decode: a window of the plaintext
    std::optional<std::int64_t> length;
    progress_wishes progress;
    std::optional<safe_place::file_id> key_file; // the key's file: never written over
    std::vector<safe_place::file_id> inputs;     // every input of the run: none written over
    // Many files: OUT's folder, held for the run; OUT is then looked up in it by its last name.
    std::shared_ptr<const safe_place::held_place> output_folder;
};

// Each encrypts or decrypts one file and reports its own failure on standard error. IN "-" is
// standard input, OUT "-" standard output.
bool encode_file(const library& exports, const secret& key, const work_options& options,
                 const std::string& input, const std::string& output);
bool decode_file(const library& exports, const secret& key, const work_options& options,
                 const std::string& input, const std::string& output);

// The naming rule for many files: encode appends ".enc"; decode removes it (in any case), and
// refuses a name without it.
std::string encoded_name(const std::string& input);
std::optional<std::string> decoded_name(const std::string& input);

// cipher_bytes: whole blocks, at most 256 bytes.
int decrypt_line(const library& exports, const secret& key,
                 const std::vector<unsigned char>& cipher_bytes);

// The library's version alone.
int show_version(const library& exports);
// The tool's version, the library's and the file it came from.
int show_versions(const library& exports);

// Writes text to standard output; false (reported) when it cannot, e.g. on a full disk.
bool print(const std::string& text);

} // namespace varnelcrypt
