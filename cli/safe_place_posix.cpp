#include "safe_place.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <algorithm>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "text.h"

#ifndef VARNEL_LIBRARY_FILE_NAME
#define VARNEL_LIBRARY_FILE_NAME "libVarnelEncrypt.so"
#endif

namespace varnelcrypt::safe_place {

namespace {

using platform::file;
using text::quoted;

bool ours(std::uint32_t owner, std::uint32_t runner)
{
    return owner == 0 || owner == runner;
}

// An ACL that lets another user write shows here too: the group bits are its mask.
bool others_may_write(std::uint32_t mode)
{
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Where a refused entry is, for its message.
std::string where(const folder_facts& folder, std::uint32_t runner)
{
    if (!folder.reached_safely) {
        return "is in a folder reached through one that others may write in";
    }
    if (!ours(folder.owner, runner)) {
        return "is in a folder of another user's";
    }
    return "is in a folder that others may write in";
}

std::string mode_text(std::uint32_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

bool placed_by_us(const folder_facts& folder, const entry_facts& entry, std::uint32_t runner)
{
    if (!folder.reached_safely || !ours(folder.owner, runner)) {
        return false;
    }
    if (!others_may_write(folder.mode)) {
        return true;
    }
    // In a sticky folder no one else may rename or remove an entry that is not theirs; but a
    // file of ours with other names may be a hard link that someone else made there.
    return (folder.mode & S_ISVTX) != 0 && ours(entry.owner, runner) &&
           (S_ISDIR(entry.mode) || entry.links == 1);
}

std::string refusal(purpose use, const folder_facts& folder, const entry_facts& entry,
                    std::uint32_t runner)
{
    if (S_ISDIR(entry.mode)) {
        return "it is a directory";
    }
    const bool placed = placed_by_us(folder, entry, runner);
    if (!S_ISREG(entry.mode)) {
        if (use == purpose::library) {
            return "it is not a regular file";
        }
        if (placed) {
            return std::string();
        }
        // Reading someone else's FIFO waits for them, or takes what they send.
        const char* kind = S_ISFIFO(entry.mode)                         ? "a FIFO"
                           : S_ISCHR(entry.mode) || S_ISBLK(entry.mode) ? "a device"
                                                                        : "not a regular file";
        return std::string("it is ") + kind + " and " + where(folder, runner) +
               ", so someone else could have made it; it is not read";
    }
    if (use == purpose::input) {
        if (!placed && ours(entry.owner, runner) && entry.links > 1) {
            return "it has other names (hard links) and " + where(folder, runner) +
                   ", so someone else could have linked it there; it is not read";
        }
        return std::string();
    }
    if (!placed) {
        return "it " + where(folder, runner) + ", so someone else could have put it there";
    }
    if (!ours(entry.owner, runner)) {
        return "it belongs to another user (" + std::to_string(entry.owner) + ")";
    }
    if (others_may_write(entry.mode)) {
        return "others may write in it (mode " + mode_text(entry.mode) +
               "), so someone else could have changed it";
    }
    if (use == purpose::library && others_may_write(folder.mode)) {
        return "it is in a folder that others may write in";
    }
    if (use == purpose::private_key && (entry.mode & (S_IRGRP | S_IROTH)) != 0) {
        return "others may read it (mode " + mode_text(entry.mode) +
               "); a service's key is for its own user alone (chmod 600)";
    }
    return std::string();
}

std::string socket_refusal(const folder_facts& folder, const entry_facts* entry,
                           std::uint32_t runner)
{
    if (!folder.reached_safely || !ours(folder.owner, runner) || others_may_write(folder.mode)) {
        return "it " + where(folder, runner) + ", where someone else could put a socket of theirs";
    }
    if (entry == nullptr) {
        return std::string();
    }
    if (!S_ISSOCK(entry->mode)) {
        return "something other than a socket is there";
    }
    if (entry->owner != runner) {
        return "the socket there belongs to another user (" + std::to_string(entry->owner) + ")";
    }
    return std::string();
}

walk_step step_of(const entry_facts& entry, std::string& why)
{
    if (S_ISDIR(entry.mode)) {
        return walk_step::enter;
    }
    if (S_ISREG(entry.mode)) {
        return walk_step::take;
    }
    why = S_ISLNK(entry.mode)    ? "it is a symbolic link, which a recursive walk never follows"
          : S_ISFIFO(entry.mode) ? "it is a FIFO, which a recursive walk never reads"
          : S_ISCHR(entry.mode) || S_ISBLK(entry.mode)
              ? "it is a device, which a recursive walk never reads"
              : "it is not a regular file, which a recursive walk never reads";
    return walk_step::leave_out;
}

// A name in a folder held open: what a path led to, walked one name at a time.
struct held_place {
    file folder;
    std::string name; // "." when the path names a folder as a whole
    bool found = false;
    struct stat entry = {};       // the entry itself; a link is not followed
    struct stat folder_info = {}; // its folder's
    bool folder_safe = true;      // the folder was reached by steps the rule passed
    bool trusted = false;         // placed_by_us
    // A link of /proc's such as /proc/self/fd/1: the system follows it to an open file itself,
    // which no text names (a pipe's is "pipe:[N]").
    bool magic = false;
};

namespace {

constexpr int max_links = 40; // as the system's own limit

std::uint32_t runner()
{
    return static_cast<std::uint32_t>(geteuid());
}

folder_facts facts_of_folder(const struct stat& info, bool safe)
{
    return {static_cast<std::uint32_t>(info.st_uid),
            static_cast<std::uint32_t>(info.st_mode & 07777), safe};
}

entry_facts facts_of_entry(const struct stat& info)
{
    return {static_cast<std::uint32_t>(info.st_uid), static_cast<std::uint32_t>(info.st_mode),
            static_cast<std::uint64_t>(info.st_nlink)};
}

bool in_proc(int folder)
{
    struct statfs info;
    return fstatfs(folder, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

std::string random_name()
{
    static std::mt19937_64 generator(std::random_device{}());
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".varnelcrypt-";
    for (int i = 0; i < 10; ++i) {
        name += letters[generator() % (sizeof letters - 1)];
    }
    return name + ".tmp";
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

file open_root()
{
    return file(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), true);
}

// Where a walk ends: name in folder, which is as safe as the steps into it.
void settle(held_place& at, file folder, const struct stat& here, bool safe,
            const std::string& name)
{
    at.folder = std::move(folder);
    at.folder_info = here;
    at.folder_safe = safe;
    at.name = name;
}

// Walks path from the folder start (the path's own start when start is not open), one name at
// a time, each opened without following it. A link is followed only where the rule trusts it,
// else the walk fails; a folder on the way is as safe as the step into it. The last name's link
// is followed when follow_last. Nothing found at the last name is no failure (at.found tells).
bool walk(file start, bool start_safe, const std::string& path, bool follow_last, held_place& at,
          int& links, std::string& error)
{
    if (path.empty()) {
        error = std::strerror(ENOENT);
        return false;
    }
    file folder = std::move(start);
    bool safe = start_safe;
    if (!folder.is_open() || path[0] == '/') {
        folder =
            path[0] == '/' ? open_root() : file(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC), true);
        safe = true; // where the path starts is the operator's choice
        if (!folder.is_open()) {
            error = platform::last_error_text();
            return false;
        }
    }
    // The names still to walk, the next one last.
    std::vector<std::string> pending;
    bool folder_wanted = path.back() == '/';
    const auto push = [&](const std::string& text) {
        std::size_t end = text.size();
        while (end > 0) {
            const std::size_t slash = text.find_last_of('/', end - 1);
            const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
            const std::string name = text.substr(begin, end - begin);
            if (!name.empty() && name != ".") {
                pending.push_back(name);
            }
            if (slash == std::string::npos) {
                break;
            }
            end = slash;
        }
    };
    push(path);
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == "..") {
            folder = file(openat(folder.native(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC), true);
            if (!folder.is_open()) {
                error = platform::last_error_text();
                return false;
            }
            continue;
        }
        const bool last = pending.empty();
        struct stat info, here;
        if (fstat(folder.native(), &here) != 0) {
            error = platform::last_error_text();
            return false;
        }
        file entry(openat(folder.native(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), true);
        if (!entry.is_open()) {
            if (errno == ENOENT && last && !folder_wanted) {
                settle(at, std::move(folder), here, safe, name);
                at.found = false;
                return true;
            }
            if (errno == ENOENT) {
                at.found = false; // and no folder to hold: one on the way is missing
                return true;
            }
            error = platform::last_error_text();
            return false;
        }
        if (fstat(entry.native(), &info) != 0) {
            error = platform::last_error_text();
            return false;
        }
        const bool trusted =
            placed_by_us(facts_of_folder(here, safe), facts_of_entry(info), runner());
        if (S_ISLNK(info.st_mode) && (!last || follow_last || folder_wanted)) {
            if (!trusted) {
                error = "the symbolic link " + quoted(name) + " " +
                        where(facts_of_folder(here, safe), runner()) +
                        ", so someone else could have made it; it is not followed";
                return false;
            }
            if (last && in_proc(folder.native())) {
                at.found = fstatat(folder.native(), name.c_str(), &at.entry, 0) == 0;
                if (!at.found && errno != ENOENT) {
                    error = platform::last_error_text();
                    return false;
                }
                settle(at, std::move(folder), here, safe, name);
                at.trusted = true;
                at.magic = true;
                return true;
            }
            if (++links > max_links) {
                error = std::strerror(ELOOP);
                return false;
            }
            char target[4096];
            const ssize_t size = readlinkat(entry.native(), "", target, sizeof target);
            if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) {
                error = size < 0 ? platform::last_error_text() : std::strerror(ENAMETOOLONG);
                return false;
            }
            const std::string text(target, static_cast<std::size_t>(size));
            if (text[0] == '/') {
                folder = open_root();
                safe = true;
                if (!folder.is_open()) {
                    error = platform::last_error_text();
                    return false;
                }
            }
            if (text.back() == '/') {
                folder_wanted = folder_wanted || last;
            }
            push(text);
            if (pending.empty()) {
                // The link leads to its own folder ("." or "/"): that folder is the place.
                break;
            }
            continue;
        }
        if (!last) {
            if (!S_ISDIR(info.st_mode)) {
                error = std::strerror(ENOTDIR);
                return false;
            }
            folder = std::move(entry);
            safe = trusted;
            continue;
        }
        if (folder_wanted && !S_ISDIR(info.st_mode)) {
            error = std::strerror(ENOTDIR);
            return false;
        }
        settle(at, std::move(folder), here, safe, name);
        at.found = true;
        at.entry = info;
        at.trusted = trusted;
        return true;
    }
    // The path names a folder as a whole ("/", ".", "a/.."): the place is that folder.
    at.found = fstat(folder.native(), &at.entry) == 0;
    if (!at.found) {
        error = platform::last_error_text();
        return false;
    }
    at.folder_info = at.entry;
    at.folder = std::move(folder);
    at.folder_safe = safe;
    at.name = ".";
    at.trusted = safe;
    return true;
}

bool walk(const std::string& path, bool follow_last, held_place& at, std::string& error)
{
    int links = 0;
    return walk(file(), true, path, follow_last, at, links, error);
}

file duplicate(const file& folder)
{
    return file(fcntl(folder.native(), F_DUPFD_CLOEXEC, 0), true);
}

// Where a link that walk stopped at leads, walked on the same terms from the link's own folder.
bool follow(const held_place& link, held_place& at, std::string& error)
{
    file folder = duplicate(link.folder);
    if (!folder.is_open()) {
        error = platform::last_error_text();
        return false;
    }
    int links = 0;
    return walk(std::move(folder), link.folder_safe, link.name, true, at, links, error);
}

// Opens what walk found, by its name in the folder held, and checks that it is the same thing.
int open_found(const held_place& at, int flags, std::string& error)
{
    const int fd = openat(at.folder.native(), at.name.c_str(),
                          flags | O_NOCTTY | O_CLOEXEC | (at.magic ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        error = platform::last_error_text();
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 ||
        (!at.magic && (info.st_dev != at.entry.st_dev || info.st_ino != at.entry.st_ino))) {
        ::close(fd);
        error = "it was replaced while the tool opened it";
        return -1;
    }
    return fd;
}

// Opens the end of path for reading under the rule for use.
bool open_for(purpose use, const std::string& path, file& opened, held_place& at,
              std::string& error)
{
    if (!walk(path, true, at, error)) {
        return false;
    }
    if (!at.found) {
        error = std::strerror(ENOENT);
        return false;
    }
    error = refusal(use, facts_of_folder(at.folder_info, at.folder_safe), facts_of_entry(at.entry),
                    runner());
    if (!error.empty()) {
        return false;
    }
    // A FIFO that someone else swapped in after the look opens without waiting for them, and
    // is then told apart by the check of what was opened.
    const int fd = open_found(at, O_RDONLY | (at.trusted ? 0 : O_NONBLOCK), error);
    if (fd < 0) {
        return false;
    }
    opened = file(fd, true);
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        error = platform::last_error_text();
        opened.close();
        return false;
    }
    return true;
}

bool is_standard_output(const struct stat& target)
{
    struct stat output;
    return fstat(1, &output) == 0 && output.st_dev == target.st_dev &&
           output.st_ino == target.st_ino;
}

file_id id_from(const struct stat& info)
{
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

void fill(const struct stat& info, platform::file_state& state)
{
    // The same as state_of an open file would give.
    state.regular = S_ISREG(info.st_mode);
    state.directory = S_ISDIR(info.st_mode);
    state.volume = static_cast<std::uint64_t>(info.st_dev);
    state.index = static_cast<std::uint64_t>(info.st_ino);
    state.size = static_cast<std::int64_t>(info.st_size);
    state.modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    state.changed =
        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    state.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
    state.owner = static_cast<std::uint32_t>(info.st_uid);
    state.group = static_cast<std::uint32_t>(info.st_gid);
}

// What the walk found at OUT, as inspect_target tells it.
void describe_target(const std::shared_ptr<held_place>& at, target_info& info)
{
    info.place = at;
    if (!at->found) {
        return;
    }
    const auto stream_at = [&](const std::shared_ptr<held_place>& stream) {
        info.kind =
            is_standard_output(stream->entry) ? target_kind::standard_output : target_kind::stream;
        fill(stream->entry, info.state);
        info.stream = stream;
    };
    const struct stat& entry = at->entry;
    info.names.push_back(id_from(entry));
    if (S_ISLNK(entry.st_mode)) {
        // A link is replaced, not its target: its target's bits are not OUT's. It is written
        // through only to a stream, and only where its owner meant it.
        info.kind = target_kind::regular;
        auto to = std::make_shared<held_place>();
        std::string ignored;
        if (!at->trusted || !follow(*at, *to, ignored) || !to->found) {
            return;
        }
        info.names.push_back(id_from(to->entry));
        if (S_ISDIR(to->entry.st_mode)) {
            info.kind = target_kind::directory;
        } else if (!S_ISREG(to->entry.st_mode) || is_standard_output(to->entry)) {
            stream_at(to);
        } else {
            info.holds_data = to->entry.st_size > 0;
        }
        return;
    }
    if (S_ISDIR(entry.st_mode)) {
        info.kind = target_kind::directory;
    } else if (S_ISREG(entry.st_mode)) {
        info.kind = is_standard_output(entry) ? target_kind::standard_output : target_kind::regular;
        fill(entry, info.state);
        info.has_state = true;
        info.holds_data = entry.st_size > 0;
        info.placed_by_us = at->trusted;
    } else if (at->trusted) {
        stream_at(at);
    } else {
        // Someone else's FIFO, say, in a shared folder: it would take the plaintext to them.
        info.kind = target_kind::regular;
    }
}

} // namespace

bool id_of(const file& opened, file_id& id)
{
    struct stat info;
    if (fstat(opened.native(), &info) != 0) {
        return false;
    }
    id = id_from(info);
    return true;
}

bool identify(const std::string& path, file_id& id, std::int64_t* size)
{
    held_place at;
    std::string ignored;
    if (!walk(path, true, at, ignored) || !at.found) {
        return false;
    }
    id = id_from(at.entry);
    if (size != nullptr) {
        *size = static_cast<std::int64_t>(at.entry.st_size);
    }
    return true;
}

namespace {

// The files below folder, which is path, in name order: each taken, entered or left out as
// step_of says.
void walk_below(const file& folder, const std::string& path,
                const std::vector<std::string>& folders, bool (*take)(const std::string&),
                std::vector<walked_file>& files, std::vector<walk_note>& left,
                std::vector<walk_note>& unread)
{
    const int listed = fcntl(folder.native(), F_DUPFD_CLOEXEC, 0);
    DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        unread.push_back({path, platform::last_error_text()});
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const struct dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    const bool complete = errno == 0;
    closedir(entries);
    if (!complete) {
        unread.push_back({path, platform::last_error_text()});
        return;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string below = path == "." ? name : platform::join(path, name);
        struct stat info;
        if (fstatat(folder.native(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) { // gone since it was listed: nothing to do
                unread.push_back({below, platform::last_error_text()});
            }
            continue;
        }
        std::string why;
        switch (step_of(facts_of_entry(info), why)) {
        case walk_step::take:
            if (take(name)) {
                files.push_back({below, folders, static_cast<std::int64_t>(info.st_size)});
            }
            break;
        case walk_step::enter: {
            const file sub(openat(folder.native(), name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                           true);
            if (!sub.is_open()) {
                unread.push_back({below, platform::last_error_text()});
                break;
            }
            std::vector<std::string> deeper = folders;
            deeper.push_back(name);
            walk_below(sub, below, deeper, take, files, left, unread);
            break;
        }
        case walk_step::leave_out:
            left.push_back({below, why});
            break;
        }
    }
}

} // namespace

bool walk_folder(const std::string& path, bool (*take)(const std::string& name),
                 std::vector<walked_file>& files, std::vector<walk_note>& left,
                 std::vector<walk_note>& unread, std::string& error)
{
    held_place at;
    if (!walk(path, true, at, error)) {
        return false;
    }
    if (!at.found || !S_ISDIR(at.entry.st_mode)) {
        error = std::strerror(at.found ? ENOTDIR : ENOENT);
        return false;
    }
    const file folder(at.name == "."
                          ? openat(at.folder.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : open_found(at, O_RDONLY | O_DIRECTORY, error),
                      true);
    if (!folder.is_open()) {
        if (error.empty()) {
            error = platform::last_error_text();
        }
        return false;
    }
    walk_below(folder, path, {}, take, files, left, unread);
    return true;
}

bool open_input(const std::string& path, file& opened, std::shared_ptr<const held_place>& place,
                std::string& error)
{
    auto at = std::make_shared<held_place>();
    if (!open_for(purpose::input, path, opened, *at, error)) {
        return false;
    }
    place = at;
    return true;
}

bool still_named(const held_place& place, const file& opened)
{
    if (place.magic) {
        return true;
    }
    struct stat named, held;
    return fstatat(place.folder.native(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(opened.native(), &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

bool open_key_file(const std::string& path, file& opened, std::string& warning, std::string& error,
                   bool private_key)
{
    held_place at;
    if (!open_for(private_key ? purpose::private_key : purpose::key, path, opened, at, error)) {
        return false;
    }
    if (S_ISREG(at.entry.st_mode) && (at.entry.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        warning = "the key file " + quoted(path) + " may be read by others (mode " +
                  mode_text(static_cast<std::uint32_t>(at.entry.st_mode)) +
                  "); only its owner should (chmod 600)";
    }
    return true;
}

bool check_socket_place(const std::string& path, bool& present, std::string& error)
{
    held_place at;
    if (!walk(path, false, at, error)) {
        return false;
    }
    if (!at.folder.is_open() || at.name == ".") {
        error = at.name == "." ? "it names a folder" : "its folder does not exist";
        return false;
    }
    const entry_facts entry = facts_of_entry(at.entry);
    error = socket_refusal(facts_of_folder(at.folder_info, at.folder_safe),
                           at.found ? &entry : nullptr, runner());
    present = at.found;
    return error.empty();
}

bool load_library(std::string& path, void*& module, std::string& error)
{
    const std::string folder = platform::executable_folder();
    if (folder.empty()) {
        error = "the tool cannot tell its own folder, where the library is (is /proc mounted?)";
        return false;
    }
    std::vector<std::string> places = {folder + VARNEL_LIBRARY_FILE_NAME};
#ifdef VARNEL_INSTALLED_LIBRARY_FOLDER
    places.push_back(folder + VARNEL_INSTALLED_LIBRARY_FOLDER + VARNEL_LIBRARY_FILE_NAME);
#endif
    std::string why;
    for (const auto& place : places) {
        held_place at;
        file opened;
        if (!open_for(purpose::library, place, opened, at, why)) {
            if (at.found || why != std::strerror(ENOENT)) {
                // One that is there but refused is not passed over for the next place.
                error = quoted(place) + ": " + why;
                return false;
            }
            continue;
        }
        // Loaded from the open file itself: what was checked is what runs.
        const std::string self = "/proc/self/fd/" + std::to_string(opened.native());
        module = dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* reason = dlerror();
            error = quoted(place) + ": " + (reason != nullptr ? reason : "unknown reason");
            return false;
        }
        path = place;
        return true;
    }
    error = quoted(places.front()) + ": " + why;
    return false;
}

bool library_name(const file& opened, const std::string&, std::string& name, std::string& error)
{
    name = "/proc/self/fd/" + std::to_string(opened.native());
    struct stat through_name, held;
    if (stat(name.c_str(), &through_name) != 0 || fstat(opened.native(), &held) != 0 ||
        through_name.st_dev != held.st_dev || through_name.st_ino != held.st_ino) {
        error = "the library reaches the tool's files through /proc/self/fd, which this system "
                "does not offer (is /proc mounted?)";
        return false;
    }
    return true;
}

bool inspect_target(const std::string& path, target_info& info, std::string& error)
{
    info = target_info();
    info.path = path;
    auto at = std::make_shared<held_place>();
    if (!walk(path, false, *at, error)) {
        return false;
    }
    describe_target(at, info);
    return true;
}

namespace {

// The folder that walk found at at, held open as a place of its own.
bool hold_found(held_place& at, std::shared_ptr<const held_place>& folder, std::string& error)
{
    auto held = std::make_shared<held_place>();
    if (at.name == ".") {
        *held = std::move(at);
    } else {
        const int fd = open_found(at, O_PATH | O_DIRECTORY, error);
        if (fd < 0) {
            return false;
        }
        held->folder = file(fd, true);
        held->entry = at.entry;
        held->folder_info = at.entry;
        held->folder_safe = at.folder_safe && at.trusted;
        held->trusted = held->folder_safe;
        held->found = true;
        held->name = ".";
    }
    folder = held;
    return true;
}

} // namespace

bool hold_folder(const std::string& path, std::shared_ptr<const held_place>& folder,
                 std::string& error)
{
    held_place at;
    if (!walk(path, true, at, error)) {
        return false;
    }
    if (!at.found || !S_ISDIR(at.entry.st_mode)) {
        error = at.found ? std::strerror(ENOTDIR) : std::strerror(ENOENT);
        return false;
    }
    return hold_found(at, folder, error);
}

bool hold_subfolder(const std::shared_ptr<const held_place>& folder, const std::string& name,
                    const std::string& path, std::shared_ptr<const held_place>& subfolder,
                    std::string& error)
{
    // One name, which never leads out of the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = "cannot make the folder " + quoted(path) + ": " + std::strerror(EINVAL);
        return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        file start = duplicate(folder->folder);
        if (!start.is_open()) {
            error = platform::last_error_text();
            return false;
        }
        held_place at;
        int links = 0;
        if (!walk(std::move(start), folder->folder_safe, name, true, at, links, error)) {
            error = "cannot open the folder " + quoted(path) + ": " + error;
            return false;
        }
        if (at.found) {
            if (!S_ISDIR(at.entry.st_mode)) {
                error = "cannot make the folder " + quoted(path) + ": " + std::strerror(EEXIST);
                return false;
            }
            return hold_found(at, subfolder, error);
        }
        // Made where the walk ended: in the folder held, or where a trusted link there led.
        if (!at.folder.is_open() ||
            (mkdirat(at.folder.native(), at.name.c_str(), 0777) != 0 && errno != EEXIST)) {
            error = "cannot make the folder " + quoted(path) + ": " + platform::last_error_text();
            return false;
        }
    }
    error = "cannot make the folder " + quoted(path) + ": " + std::strerror(ENOENT);
    return false;
}

bool inspect_target_in(const std::shared_ptr<const held_place>& folder, const std::string& name,
                       const std::string& path, target_info& info, std::string& error)
{
    info = target_info();
    info.path = path;
    file start = duplicate(folder->folder);
    if (!start.is_open()) {
        error = platform::last_error_text();
        return false;
    }
    auto at = std::make_shared<held_place>();
    int links = 0;
    if (!walk(std::move(start), folder->folder_safe, name, false, *at, links, error)) {
        return false;
    }
    describe_target(at, info);
    return true;
}

bool open_stream(const target_info& target, file& opened, std::string& error)
{
    // No O_CREAT and no O_TRUNC, by its name in the folder held since the first look, and
    // checked to be what that look found: nothing put in its place meanwhile is written.
    if (!target.stream) {
        error = std::strerror(ENOENT);
        return false;
    }
    const int fd = open_found(*target.stream, O_WRONLY, error);
    if (fd < 0) {
        return false;
    }
    opened = file(fd, true);
    platform::file_state now;
    if (!platform::state_of(opened, now) || !now.same_file(target.state)) {
        error = "it was replaced while the tool opened it";
        opened.close();
        return false;
    }
    return true;
}

temporary_file::~temporary_file()
{
    discard();
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

bool temporary_file::create_beside(const target_info& target, bool, std::string& error)
{
    // Why this cannot be redirected by whoever may write in target's folder: the folder is held
    // by a descriptor since inspect_target first looked (so a folder swapped on the way since
    // changes nothing), and the file is made there with no name, 0600, and stays open. The
    // library gets "/proc/self/fd/N", which reaches this open file itself; the tool writes
    // through the descriptor. Only commit gives it a name, through the descriptor too, and the
    // rename moves an entry: it writes through none.
    shown_ = quoted(folder_of(target.path));
    if (!target.place || !target.place->folder.is_open() || target.place->name == ".") {
        error = "cannot create a file in the folder " + shown_ + ": " +
                std::strerror(target.place && target.place->name == "." ? EISDIR : ENOENT);
        return false;
    }
    target_ = target.place->name;
    folder_ = fcntl(target.place->folder.native(), F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0) {
        error = "cannot create a file in the folder " + shown_ + ": " + platform::last_error_text();
        return false;
    }
    int fd = openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        file_ = file(fd, true);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error = "cannot create a file in the folder " + shown_ + ": " + platform::last_error_text();
        return false;
    }
    // Where the file system has no unnamed files: a name made anew (O_EXCL never follows a
    // link), removed again on a failure or an interrupt.
    const platform::interrupts_deferred until_remembered;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name_ = random_name();
        fd = openat(folder_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            file_ = file(fd, true);
            interrupt_slot_ = platform::remember_temporary(folder_, name_);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    error = "cannot create a file in the folder " + shown_ + ": " + platform::last_error_text();
    name_.clear();
    return false;
}

bool temporary_file::create_private(std::string& error)
{
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] == '\0') {
        folder = "/tmp";
    }
    // No name in any folder: nothing to take over, nothing left behind.
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        // Where the file system has no unnamed files: a name for as long as it takes to
        // remove it again.
        const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int attempt = 0; dir >= 0 && fd < 0 && attempt < 100; ++attempt) {
            const std::string name = random_name();
            fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
            if (fd >= 0) {
                unlinkat(dir, name.c_str(), 0);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (dir >= 0) {
            const int saved = errno;
            ::close(dir);
            errno = saved;
        }
    }
    if (fd < 0) {
        error = "cannot create a private file in " + quoted(folder) + ": " +
                platform::last_error_text();
        return false;
    }
    file_ = file(fd, true);
    return true;
}

std::int64_t temporary_file::size()
{
    platform::file_state state;
    return platform::state_of(file_, state) ? state.size : -1;
}

bool temporary_file::give_name(std::string& error)
{
    // Through the descriptor, so that the name is this very file's; unprivileged, unlike
    // AT_EMPTY_PATH.
    const std::string self = "/proc/self/fd/" + std::to_string(file_.native());
    const platform::interrupts_deferred until_remembered;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = random_name();
        if (linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            name_ = name;
            interrupt_slot_ = platform::remember_temporary(folder_, name_);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    error = "cannot give the new file a name in " + shown_ + ": " + platform::last_error_text();
    return false;
}

bool temporary_file::commit(std::uint32_t permissions, std::string& error)
{
    return commit_as(permissions, nullptr, error);
}

bool temporary_file::commit_in_place(const platform::file_state& was, std::string& error)
{
    return commit_as(was.mode & 0777u, &was, error);
}

bool temporary_file::commit_as(std::uint32_t permissions, const platform::file_state* owner,
                               std::string& error)
{
    if (!file_.flush_to_disk()) {
        error = "cannot put the new file on the disk: " + platform::last_error_text();
        return false;
    }
    if (name_.empty() && !give_name(error)) {
        return false;
    }
    if (renameat(folder_, name_.c_str(), folder_, target_.c_str()) != 0) {
        error = platform::last_error_text();
        return false;
    }
    platform::forget_temporary(interrupt_slot_);
    interrupt_slot_ = -1;
    name_.clear();
    // Whoever may write in the folder could have put something else under the temporary's
    // name just before the rename; then that is at OUT now, and goes again.
    struct stat held, placed;
    if (fstat(file_.native(), &held) != 0 ||
        fstatat(folder_, target_.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != placed.st_dev || held.st_ino != placed.st_ino) {
        unlinkat(folder_, target_.c_str(), 0);
        error = "the temporary file was replaced by someone else before it was renamed; "
                "nothing was written";
        return false;
    }
    // A runner that is not root keeps a file it made as its own: only root gives one away.
    if (owner != nullptr && (owner->owner != geteuid() || owner->group != getegid()) &&
        fchown(file_.native(), owner->owner, owner->group) != 0 && errno != EPERM) {
        error = "cannot give the new file its owner: " + platform::last_error_text();
        return false;
    }
    // The final bits only now that it is at OUT: until here the owner alone could open it,
    // wherever someone who may write in the folder had moved it.
    if (fchmod(file_.native(), static_cast<mode_t>(permissions)) != 0) {
        error = "cannot give the new file its permission bits: " + platform::last_error_text();
        return false;
    }
    committed_ = true;
    file_.close();
    // The rename is on the disk only once the folder is.
    const int folder = openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = folder >= 0 && fsync(folder) == 0;
    const int saved = errno;
    if (folder >= 0) {
        ::close(folder);
    }
    if (!flushed) {
        errno = saved;
        error = "the new file is in place, but its folder " + shown_ +
                " could not be put on the disk: " + platform::last_error_text();
        return false;
    }
    return true;
}

void temporary_file::discard()
{
    // Emptied through the descriptor first: had someone moved it away under another name,
    // no plaintext stays there.
    if (!committed_ && file_.is_open()) {
        if (ftruncate(file_.native(), 0) != 0) {
            // Nothing more to do: it is removed below where its name still is.
        }
    }
    if (!name_.empty() && !committed_) {
        unlinkat(folder_, name_.c_str(), 0);
        platform::forget_temporary(interrupt_slot_);
        interrupt_slot_ = -1;
        name_.clear();
    }
    file_.close();
}

std::uint32_t permissions_for(const target_info& target)
{
    if (target.kind == target_kind::regular && target.has_state &&
        target.state.owner == static_cast<std::uint32_t>(geteuid())) {
        return target.state.mode & 0777u;
    }
    return 0666u & ~platform::creation_mask();
}

} // namespace varnelcrypt::safe_place
