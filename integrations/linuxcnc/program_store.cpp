// SPDX-License-Identifier: GPL-2.0-or-later
#include "program_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <inifile.hh>

#include "platform.h"
#include "sealed_program.h"

namespace varnel_linuxcnc {

using varnelcrypt::platform::secure_wipe;
using varnelcrypt::sealed::create_memfd;
using varnelcrypt::sealed::descriptor_name;
using varnelcrypt::sealed::seal;
using varnelcrypt::sealed::write_all;

struct program_store::held {
    int fd = -1;
    identity id;
    std::string path;
    ~held()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

namespace {

bool ends_with_enc(const std::string& name)
{
    if (name.size() < 4) {
        return false;
    }
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".enc";
}

long long nanoseconds(const struct timespec& time)
{
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

program_store::identity identity_of(const struct stat& info)
{
    program_store::identity id;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.size = info.st_size;
    id.modified = nanoseconds(info.st_mtim);
    id.changed = nanoseconds(info.st_ctim);
    return id;
}

// A folder as the interpreter resolves an INI entry: "~" expanded, then made absolute.
std::string resolved_folder(IniFile& ini, const std::string& entry)
{
    char expanded[PATH_MAX] = {};
    if (ini.TildeExpansion(entry.c_str(), expanded, sizeof expanded) != IniFile::ERR_NONE) {
        return std::string();
    }
    char real[PATH_MAX] = {};
    return realpath(expanded, real) != nullptr ? std::string(real) : std::string();
}

std::string read_whole(const char* path)
{
    std::string text;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return text;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

} // namespace

std::string with_subroutine_folder(const std::string& text, const std::string& original_path,
                                   const std::string& folder)
{
    const std::string line =
        "SUBROUTINE_PATH = " + folder + (original_path.empty() ? "" : ":" + original_path) + "\n";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::size_t first = text.find_first_not_of(" \t", at);
        if (first < end && text.compare(first, 10, "[RS274NGC]") == 0) {
            const std::string head = text.substr(0, end);
            return head + (head.back() == '\n' ? "" : "\n") + line + text.substr(end);
        }
        at = end;
    }
    return text + (text.empty() || text.back() == '\n' ? "" : "\n") + "[RS274NGC]\n" + line;
}

namespace {

// Where the link folder goes: the user's runtime folder (memory, the user's alone) where the
// interpreter can take its name as it is (it passes folder names through wordexp).
std::string link_folder_base()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        const std::string base(runtime);
        const bool plain = std::all_of(base.begin(), base.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
        });
        struct stat info;
        if (plain && stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
            info.st_uid == geteuid() && (info.st_mode & 077) == 0) {
            return base;
        }
    }
    return "/tmp";
}

// What runs in place of a program that did not decrypt: it stops at its first line with the
// reason. A subroutine (sub_name not empty) does so when it is called.
std::string failure_program(const std::string& sub_name, const std::string& why)
{
    std::string reason;
    for (const char c : why) {
        // A comment ends at ')' and at the line's end.
        reason += (c >= 0x20 && c < 0x7F && c != '(' && c != ')') ? c : '?';
    }
    // The interpreter refuses a line of 254 characters or more ("Command too long") and the
    // task's messages hold 255: a longer reason keeps its start, which names the file, and its
    // end, which names the causes. The log has it whole.
    constexpr std::size_t room = 240, end_kept = 120;
    if (reason.size() > room) {
        reason =
            reason.substr(0, room - end_kept - 3) + "..." + reason.substr(reason.size() - end_kept);
    }
    const std::string stop = "(abort, " + reason + ")\n";
    if (sub_name.empty()) {
        return stop + "m2\n";
    }
    return "o<" + sub_name + "> sub\n" + stop + "o<" + sub_name + "> endsub\nm2\n";
}

} // namespace

bool is_encrypted_name(const std::string& path)
{
    return ends_with_enc(path);
}

bool program_store::identity::operator==(const identity& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified == other.modified && changed == other.changed;
}

program_store& program_store::instance()
{
    static program_store store;
    return store;
}

program_store::~program_store()
{
    for (const auto& entry : links_) {
        unlinkat(link_folder_fd_, entry.first.c_str(), 0);
    }
    if (link_folder_fd_ >= 0) {
        ::close(link_folder_fd_);
        rmdir(link_folder_.c_str());
    }
    if (ini_fd_ >= 0) {
        ::close(ini_fd_);
    }
}

void program_store::configure(const char* ini_path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (configured_) {
        return;
    }
    configured_ = true;
    key_error_ = "the INI file names no [VARNEL]KEY_FILE or KEY_SOCKET";
    if (ini_path == nullptr || ini_path[0] == '\0') {
        return;
    }
    IniFile ini;
    if (!ini.Open(ini_path)) {
        key_error_ = std::string("cannot read the INI file ") + ini_path;
        return;
    }
    // Each Find reuses the reader's one buffer for what it returns.
    const auto found = [&ini](const char* tag, const char* section) {
        const char* value = ini.Find(tag, section);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto key_file = found("KEY_FILE", "VARNEL");
    const auto key_socket = found("KEY_SOCKET", "VARNEL");
    char expanded[PATH_MAX] = {};
    if (key_file && key_socket) {
        key_error_ = "the INI file names both [VARNEL]KEY_FILE and KEY_SOCKET; give one";
    } else if (key_file || key_socket) {
        const std::string entry = key_file ? "KEY_FILE" : "KEY_SOCKET";
        const std::string value = key_file ? *key_file : *key_socket;
        std::string error;
        if (ini.TildeExpansion(value.c_str(), expanded, sizeof expanded) != IniFile::ERR_NONE) {
            key_error_ = "cannot expand [VARNEL]" + entry + " " + value;
        } else if (key_socket) {
            source_ = key_service_source(expanded);
            key_error_.clear();
        } else if (!(source_ = key_file_source(expanded, error))) {
            key_error_ = "[VARNEL]KEY_FILE: " + error;
        } else {
            key_error_.clear();
        }
    }
    if (const char* prefix = ini.Find("PROGRAM_PREFIX", "DISPLAY")) {
        program_prefix_ = resolved_folder(ini, prefix);
    }
    std::string subroutine_path;
    if (const char* path = ini.Find("SUBROUTINE_PATH", "RS274NGC")) {
        subroutine_path = path;
        std::size_t at = 0;
        while (at <= subroutine_path.size()) {
            std::size_t colon = subroutine_path.find(':', at);
            colon = colon == std::string::npos ? subroutine_path.size() : colon;
            const std::string folder = resolved_folder(ini, subroutine_path.substr(at, colon - at));
            if (!folder.empty()) {
                subroutine_folders_.push_back(folder);
            }
            at = colon + 1;
        }
    }
    ini.Close();

    std::string folder = link_folder_base() + "/varnel-subroutines-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        std::fprintf(stderr, "varnel_interp: cannot make a folder for subroutine links: %s\n",
                     std::strerror(errno));
        return;
    }
    link_folder_ = folder;
    link_folder_fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    std::string error;
    ini_fd_ = create_memfd("varnel-ini", error);
    const std::string text =
        with_subroutine_folder(read_whole(ini_path), subroutine_path, link_folder_);
    if (ini_fd_ < 0 || !write_all(ini_fd_, text.data(), text.size()) || !seal(ini_fd_, error)) {
        std::fprintf(stderr, "varnel_interp: %s\n", error.c_str());
        if (ini_fd_ >= 0) {
            ::close(ini_fd_);
            ini_fd_ = -1;
        }
    }
}

std::string program_store::interpreter_ini() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ini_fd_ >= 0 ? descriptor_name(ini_fd_) : std::string();
}

std::shared_ptr<program_store::held> program_store::find_held(const identity& id) const
{
    if (program_ && program_->id == id) {
        return program_;
    }
    for (const auto& entry : links_) {
        if (entry.second->id == id) {
            return entry.second;
        }
    }
    return nullptr;
}

std::shared_ptr<program_store::held> program_store::decrypt_file(const std::string& path,
                                                                 std::string& error)
{
    // Not blocking: a FIFO put in a program folder is refused, not waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    const identity id = identity_of(info);
    if (auto known = find_held(id)) {
        ::close(fd);
        return known;
    }
    if (!source_) {
        error = "cannot decrypt '" + path + "': " + key_error_;
        ::close(fd);
        return nullptr;
    }
    auto program = std::make_shared<held>();
    program->fd = source_->decrypt(fd, path, error);
    ::close(fd);
    if (program->fd < 0) {
        return nullptr;
    }
    program->id = id;
    program->path = path;
    return program;
}

std::shared_ptr<program_store::held>
program_store::failure(const std::string& path, const std::string& sub_name, const std::string& why)
{
    const std::string text = failure_program(sub_name, why);
    std::string ignored;
    auto program = std::make_shared<held>();
    program->fd = create_memfd("varnel-not-decrypted", ignored);
    if (program->fd < 0 || !write_all(program->fd, text.data(), text.size()) ||
        !seal(program->fd, ignored)) {
        return nullptr;
    }
    program->path = path;
    return program;
}

bool program_store::open_program_locked(const std::string& path, std::string& name,
                                        std::string& error)
{
    auto program = decrypt_file(path, error);
    if (!program) {
        return false;
    }
    hold_program(path, program, name);
    return true;
}

void program_store::hold_program(const std::string& path, const std::shared_ptr<held>& program,
                                 std::string& name)
{
    if (program_ && program_ != program) {
        originals_.erase(descriptor_name(program_->fd));
    }
    program_ = program;
    name = descriptor_name(program->fd);
    originals_[name] = path;
}

bool program_store::open_program(const std::string& path, std::string& name, std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_program_locked(path, name, error)) {
        return true;
    }
    if (auto stop = failure(path, std::string(), error)) {
        hold_program(path, stop, name);
    }
    return false;
}

long program_store::line_count(const std::string& path, std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string name;
    if (!open_program_locked(path, name, error)) {
        return -1;
    }
    long lines = 0;
    char last = '\n';
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(program_->fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        lines += std::count(buffer, buffer + got, '\n');
        last = buffer[got - 1];
        at += got;
    }
    secure_wipe(buffer, sizeof buffer);
    return lines + (last != '\n' ? 1 : 0);
}

void program_store::link(const std::string& link_name, const std::shared_ptr<held>& program)
{
    const std::string temporary = "." + link_name + ".new";
    unlinkat(link_folder_fd_, temporary.c_str(), 0);
    if (symlinkat(descriptor_name(program->fd).c_str(), link_folder_fd_, temporary.c_str()) != 0 ||
        renameat(link_folder_fd_, temporary.c_str(), link_folder_fd_, link_name.c_str()) != 0) {
        std::fprintf(stderr, "varnel_interp: cannot link %s: %s\n", link_name.c_str(),
                     std::strerror(errno));
        unlinkat(link_folder_fd_, temporary.c_str(), 0);
        return;
    }
    links_[link_name] = program;
    originals_[link_folder_ + "/" + link_name] = program->path;
}

void program_store::refresh_subroutines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_folder_fd_ < 0) {
        return;
    }
    // The interpreter's order: the current folder, PROGRAM_PREFIX, then SUBROUTINE_PATH (after
    // the link folder, which comes first there). The first folder holding name.ngc or an
    // encrypted name.ngc.enc decides.
    std::vector<std::string> folders;
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) != nullptr) {
        folders.emplace_back(here);
    }
    if (!program_prefix_.empty()) {
        folders.push_back(program_prefix_);
    }
    folders.insert(folders.end(), subroutine_folders_.begin(), subroutine_folders_.end());

    std::set<std::string> decided;
    std::map<std::string, std::string> wanted; // link name -> encrypted file
    for (const std::string& folder : folders) {
        DIR* listing = opendir(folder.c_str());
        if (listing == nullptr) {
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = readdir(listing)) {
            names.emplace_back(entry->d_name);
        }
        closedir(listing);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ngc") == 0 &&
                !decided.count(name)) {
                decided.insert(name);
            }
        }
        for (const std::string& name : names) {
            if (!ends_with_enc(name)) {
                continue;
            }
            const std::string stem = name.substr(0, name.size() - 4);
            if (stem.size() <= 4 || stem.compare(stem.size() - 4, 4, ".ngc") != 0 ||
                decided.count(stem)) {
                continue;
            }
            decided.insert(stem);
            wanted[stem] = folder + "/" + name;
        }
    }

    for (auto it = links_.begin(); it != links_.end();) {
        if (!wanted.count(it->first)) {
            unlinkat(link_folder_fd_, it->first.c_str(), 0);
            originals_.erase(link_folder_ + "/" + it->first);
            it = links_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& entry : wanted) {
        std::string error;
        auto program = decrypt_file(entry.second, error);
        if (!program) {
            std::fprintf(stderr, "varnel_interp: subroutine %s\n", error.c_str());
            std::string sub_name = entry.first.substr(0, entry.first.size() - 4); // less .ngc
            std::transform(sub_name.begin(), sub_name.end(), sub_name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            program = failure(entry.second, sub_name, error);
            if (!program) {
                continue;
            }
        }
        const auto current = links_.find(entry.first);
        if (current == links_.end() || current->second != program) {
            link(entry.first, program);
        }
    }
}

std::string program_store::original_name(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = originals_.find(name);
    return found == originals_.end() ? name : found->second;
}

} // namespace varnel_linuxcnc
