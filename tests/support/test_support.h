#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VarnelEncrypt.h"

namespace varnel_test {

using bytes = std::vector<unsigned char>;

// The five exports, resolved from the library file beside the test program, loaded at run
// time as a host loads it.
struct library_exports {
    decltype(&::encode_cnc_file) encode_cnc_file;
    decltype(&::decode_cnc_file) decode_cnc_file;
    decltype(&::writefile) writefile;
    decltype(&::get_version) get_version;
    decltype(&::decode_line) decode_line;
};

// Loads the library once per process; a missing library or export fails the program.
const library_exports& library();

// The file name of the library under test, e.g. "VarnelEncrypt.dll".
const char* library_file_name();

// A path beside the running test program: test data and the library live there.
std::string beside_executable(const std::string& name);

bytes from_hex(const std::string& hex);

// Reverses the byte order of each 4-byte half: between the published vectors' order and the
// library's.
bytes swap_halves(bytes block);

bytes random_bytes(std::size_t count, std::uint32_t seed);

} // namespace varnel_test

namespace varnel_test {

struct known_answer {
    bytes key;
    bytes plaintext;  // as published: halves most significant byte first
    bytes ciphertext; // likewise
};

// Reads "key plaintext ciphertext" lines in hexadecimal; '#' starts a comment line.
std::vector<known_answer> load_known_answers(const std::string& file_name);

} // namespace varnel_test

#include <filesystem>

namespace varnel_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class scratch_folder {
public:
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    std::string file(const std::string& name) const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);

// Open file descriptors (Linux) or handles (Windows) of this process.
long open_handle_count();

} // namespace varnel_test
