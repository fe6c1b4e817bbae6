#pragma once

#include <string>

#include "VarnelEncrypt.h"

namespace varnelcrypt {

// The five exports, bound at run time as any host binds them. An export the library file
// lacks stays null, so that the commands which do not need it still work.
struct library {
    std::string path; // the file loaded
    decltype(&::encode_cnc_file) encode_cnc_file = nullptr;
    decltype(&::decode_cnc_file) decode_cnc_file = nullptr;
    decltype(&::writefile) writefile = nullptr;
    decltype(&::get_version) get_version = nullptr;
    decltype(&::decode_line) decode_line = nullptr;
};

// Loads the library file where safe_place::load_library finds it. On failure returns false
// with the reason in error.
bool load_library(library& exports, std::string& error);

// "the library '<path>' does not export <name>"
std::string missing_export(const library& exports, const char* name);

} // namespace varnelcrypt
