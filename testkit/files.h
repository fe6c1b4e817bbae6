#pragma once

// Files: the folder of the running program (where test data and the library lie), scratch
// folders that remove themselves, and whole-file reads and writes.

#include <filesystem>
#include <string>

#include "testkit/bytes.h"

namespace varnel_testkit {

// A path beside the running program; beside_executable("") is its folder, with the separator.
std::string beside_executable(const std::string& name);

// A fresh folder under parent (the system's temporary folder unless given), removed with
// everything in it.
class scratch_folder {
public:
    explicit scratch_folder(
        const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    std::string file(const std::string& name) const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Both throw std::runtime_error when the file cannot be written or read.
void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);

} // namespace varnel_testkit
