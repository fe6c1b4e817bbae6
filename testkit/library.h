#pragma once

// The library under test, loaded from its file at run time and its exports bound by name, as a
// host does it: once for the whole program (library()), or loaded and unloaded at will
// (loaded_library). The tool and the example host keep loaders of their own: each shows a host's.

#include <string>
#include <vector>

#include "VarnelEncrypt.h"

namespace varnel_testkit {

// The five exports as a host binds them.
struct library_exports {
    decltype(&::encode_cnc_file) encode_cnc_file;
    decltype(&::decode_cnc_file) decode_cnc_file;
    decltype(&::writefile) writefile;
    decltype(&::get_version) get_version;
    decltype(&::decode_line) decode_line;
};

// The file name of the library under test, e.g. "VarnelEncrypt.dll"; it lies beside the program.
const char* library_file_name();

// The library beside the program, loaded on first use and kept loaded until the program ends,
// as most hosts keep it. A library that does not load or lacks an export ends the program.
const library_exports& library();

// A library file loaded while this lives, and unloaded at its end.
class loaded_library {
public:
    explicit loaded_library(const std::string& path);
    ~loaded_library();
    loaded_library(const loaded_library&) = delete;
    loaded_library& operator=(const loaded_library&) = delete;

    bool loaded() const { return module_ != nullptr; }
    // The system's handle of the loaded file (an HMODULE on Windows); null when it did not load.
    void* module() const { return module_; }
    // The exports the file has; those it lacks are null, and named in missing().
    const library_exports& exports() const { return exports_; }
    const std::vector<std::string>& missing() const { return missing_; }

private:
    void* module_;
    library_exports exports_{};
    std::vector<std::string> missing_;
};

// Whether the library file at path is loaded in this process (on Windows: a module of its file
// name).
bool library_is_loaded(const std::string& path);

} // namespace varnel_testkit
