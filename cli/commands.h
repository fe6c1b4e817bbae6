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
    bool force = false;        // an existing OUT may be replaced
    bool update = false;       // an OUT not older than IN is skipped, an older one replaced
    bool allow_empty = false;  // encode: an empty program may replace a non-empty OUT
    bool binary = false;       // decode: no check that the plaintext is a program
    bool keep_padding = false; // decode: the zeros that fill the last block stay
    bool verbose = false;      // check: the files that pass are named too
    std::optional<std::int64_t> offset; // decode: a window of the plaintext
    std::optional<std::int64_t> length;
    progress_wishes progress;
    batch* many = nullptr; // the run's files, where there are many: their one progress line
    std::optional<safe_place::file_id> key_file; // the key's file: never written over
    std::optional<safe_place::file_id> new_key_file;
    std::vector<safe_place::file_id> inputs; // every input of the run: none written over
    // Many files: OUT's folder, held for the run; OUT is then looked up in it by its last name.
    std::shared_ptr<const safe_place::held_place> output_folder;
};

// Each encrypts, decrypts, re-keys or checks one file and reports its own failure on standard
// error. IN "-" is standard input, OUT "-" standard output. skipped: OUT is not older than IN
// (options.update).
outcome encode_file(const library& exports, const secret& key, const work_options& options,
                    const std::string& input, const std::string& output);
outcome decode_file(const library& exports, const secret& key, const work_options& options,
                    const std::string& input, const std::string& output);
// Decrypts IN under old_key and encrypts it under new_key, into OUT, or in place of IN when OUT
// is empty. An IN that does not decrypt to a program under old_key is left as it was.
outcome rekey_file(const library& exports, const secret& old_key, const secret& new_key,
                   const work_options& options, const std::string& input,
                   const std::string& output);
// Whether IN decrypts to a program under key; writes nothing but, when options.verbose, a line
// on standard output for a file that does.
outcome check_file(const library& exports, const secret& key, const work_options& options,
                   const std::string& input);

// The naming rule for many files: encode appends ".enc"; decode removes it (in any case), and
// refuses a name without it.
std::string encoded_name(const std::string& input);
std::optional<std::string> decoded_name(const std::string& input);
// Whether name ends in ".enc", in any case.
bool encrypted_name(const std::string& name);

// cipher_bytes: whole blocks, at most 256 bytes. Unless binary, a text that is no line of a
// program is refused as the decryption of a wrong key.
int decrypt_line(const library& exports, const secret& key,
                 const std::vector<unsigned char>& cipher_bytes, bool binary);

// The library's version alone.
int show_version(const library& exports);
// The tool's version, the library's and the file it came from.
int show_versions(const library& exports);

// Writes text to standard output; false (reported) when it cannot, e.g. on a full disk.
bool print(const std::string& text);

} // namespace varnelcrypt
