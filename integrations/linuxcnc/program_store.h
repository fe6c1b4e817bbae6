// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plaintext_source.h"

namespace varnel_linuxcnc {

// Whether a program's name ends in ".enc", in any case.
bool is_encrypted_name(const std::string& path);

// An INI file's text with folder first on [RS274NGC]SUBROUTINE_PATH, before original_path (that
// entry's value in text, empty when it has none). LinuxCNC's INI reader takes the first match
// in the first section of that name, so a line right after its heading wins.
std::string with_subroutine_folder(const std::string& text, const std::string& original_path,
                                   const std::string& folder);

// The encrypted programs of one process, decrypted into sealed memfds and kept while the
// interpreter may open them again by name (it reopens a program when a subroutine returns).
// One per process: AXIS's preview makes a new interpreter for every file it draws.
class program_store {
public:
    // The process's own. Others are made by tests only.
    static program_store& instance();
    program_store() = default;

    // Reads the machine's INI file once: the key, and the folders in which the interpreter
    // looks for subroutines. Later calls do nothing.
    void configure(const char* ini_path);

    // The INI file the interpreter should read instead of ini_path: the same text, with the
    // folder of links to decrypted subroutines first on [RS274NGC]SUBROUTINE_PATH. Empty when
    // there is none.
    std::string interpreter_ini() const;

    // Decrypts a main program; name is then what the interpreter opens. A program that cannot
    // be decrypted gives false, with error saying why, and name is a program that stops at its
    // first line with that reason: the task, refused a program, would run the one it had open
    // before (empty when even that cannot be made).
    bool open_program(const std::string& path, std::string& name, std::string& error);

    // Makes the link folder match the subroutine folders: a link name.ngc to the decrypted
    // memfd for each name.ngc.enc that the interpreter's search would find before any
    // name.ngc.
    void refresh_subroutines();

    // The program's line count, as the interpreter numbers its lines, or -1 with error.
    long line_count(const std::string& path, std::string& error);

    // The encrypted file behind a name the interpreter uses, or name itself.
    std::string original_name(const std::string& name) const;

    ~program_store();
    program_store(const program_store&) = delete;
    program_store& operator=(const program_store&) = delete;

    struct identity {
        unsigned long long device = 0, inode = 0;
        long long size = 0, modified = 0, changed = 0;
        bool operator==(const identity& other) const;
    };
    struct held;

private:
    std::shared_ptr<held> decrypt_file(const std::string& path, std::string& error);
    std::shared_ptr<held> find_held(const identity& id) const;
    bool open_program_locked(const std::string& path, std::string& name, std::string& error);
    void hold_program(const std::string& path, const std::shared_ptr<held>& program,
                      std::string& name);
    std::shared_ptr<held> failure(const std::string& path, const std::string& sub_name,
                                  const std::string& why);
    void link(const std::string& link_name, const std::shared_ptr<held>& program);

    mutable std::mutex mutex_;
    bool configured_ = false;
    std::unique_ptr<plaintext_source> source_;
    std::string key_error_;
    std::string program_prefix_;
    std::vector<std::string> subroutine_folders_;
    std::string link_folder_;
    int link_folder_fd_ = -1;
    int ini_fd_ = -1;
    std::shared_ptr<held> program_;
    std::map<std::string, std::shared_ptr<held>> links_; // by link name
    std::map<std::string, std::string> originals_;       // interpreter's name -> encrypted file
};

} // namespace varnel_linuxcnc
