#include "platform.h"

#include "text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

namespace varnelcrypt::platform {

namespace {

mode_t process_umask = 022;

// What the signal handlers need, in plain storage written before they may run: the temporary
// files of the moment (a folder descriptor and a name each) and the terminal's settings.
struct interrupt_slot {
    volatile std::sig_atomic_t used = 0;
    int folder = -1;
    char name[256] = {};
};
interrupt_slot interrupt_slots[4];
struct termios saved_terminal;
volatile std::sig_atomic_t terminal_saved = 0;

void on_interrupt(int signal_number)
{
    for (auto& slot : interrupt_slots) {
        if (slot.used) {
            unlinkat(slot.folder, slot.name, 0);
        }
    }
    if (terminal_saved) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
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

std::int64_t nanoseconds(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void fill(const struct stat& info, file_state& state)
{
    state.regular = S_ISREG(info.st_mode);
    state.directory = S_ISDIR(info.st_mode);
    state.volume = static_cast<std::uint64_t>(info.st_dev);
    state.index = static_cast<std::uint64_t>(info.st_ino);
    state.size = static_cast<std::int64_t>(info.st_size);
    state.modified = nanoseconds(info.st_mtim);
    state.changed = nanoseconds(info.st_ctim);
    state.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
    state.owner = static_cast<std::uint32_t>(info.st_uid);
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool ours(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

// Whether no one but root and the running user could have put entry in folder, or could put
// another thing under its name: a link or stream there is then what they meant it to be.
bool placed_by_us(const struct stat& folder, const struct stat& entry)
{
    if (!ours(folder.st_uid)) {
        return false;
    }
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    // In a sticky folder no one else may rename or remove an entry that is not theirs.
    return (folder.st_mode & S_ISVTX) != 0 && ours(entry.st_uid);
}

bool in_proc(int folder)
{
    struct statfs info;
    return fstatfs(folder, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

} // namespace

// A name in a folder held open: what a path led to, walked one name at a time.
struct held_place {
    file folder;
    std::string name; // "." when the path names a folder as a whole
    bool found = false;
    struct stat entry = {}; // the entry itself; a link is not followed
    bool trusted = false;   // placed_by_us
    // A link of /proc's such as /proc/self/fd/1: the system follows it to an open file itself,
    // which no text names (a pipe's is "pipe:[N]").
    bool magic = false;
};

namespace {

constexpr int max_links = 40; // as the system's own limit

std::string link_refused(const std::string& name)
{
    return "the symbolic link " + text::quoted(name) +
           " is in a folder that others may write in, so someone else could have made it; "
           "it is not followed";
}

// Walks path from the folder start (the path's own start when start is empty), one name at a
// time, each opened without following it: a link is followed only where placed_by_us says its
// owner meant it, else the walk fails. The last name's link is followed when follow_last.
// Nothing found at the last name is no failure (at.found tells).
bool walk(file start, const std::string& path, bool follow_last, held_place& at,
          int& links, std::string& error)
{
    if (path.empty()) {
        error = std::strerror(ENOENT);
        return false;
    }
    file folder = std::move(start);
    if (!folder.is_open() || path[0] == '/') {
        folder = file(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC), true);
        if (!folder.is_open()) {
            error = last_error_text();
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
                error = last_error_text();
                return false;
            }
            continue;
        }
        const bool last = pending.empty();
        file entry(openat(folder.native(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), true);
        struct stat info;
        if (!entry.is_open()) {
            if (errno == ENOENT && last && !folder_wanted) {
                at.folder = std::move(folder);
                at.name = name;
                at.found = false;
                return true;
            }
            if (errno == ENOENT) {
                at.found = false; // and no folder to hold: one on the way is missing
                return true;
            }
            error = last_error_text();
            return false;
        }
        struct stat here;
        if (fstat(entry.native(), &info) != 0 || fstat(folder.native(), &here) != 0) {
            error = last_error_text();
            return false;
        }
        const bool trusted = placed_by_us(here, info);
        if (S_ISLNK(info.st_mode) && (!last || follow_last || folder_wanted)) {
            if (!trusted) {
                error = link_refused(name);
                return false;
            }
            if (last && in_proc(folder.native())) {
                at.found = fstatat(folder.native(), name.c_str(), &at.entry, 0) == 0;
                if (!at.found && errno != ENOENT) {
                    error = last_error_text();
                    return false;
                }
                at.folder = std::move(folder);
                at.name = name;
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
                error = size < 0 ? last_error_text() : std::strerror(ENAMETOOLONG);
                return false;
            }
            const std::string text(target, static_cast<std::size_t>(size));
            if (text[0] == '/') {
                folder = file(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), true);
                if (!folder.is_open()) {
                    error = last_error_text();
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
            continue;
        }
        if (folder_wanted && !S_ISDIR(info.st_mode)) {
            error = std::strerror(ENOTDIR);
            return false;
        }
        at.folder = std::move(folder);
        at.name = name;
        at.found = true;
        at.entry = info;
        at.trusted = trusted;
        return true;
    }
    // The path names a folder as a whole ("/", ".", "a/.."): the place is that folder.
    at.found = fstat(folder.native(), &at.entry) == 0;
    if (!at.found) {
        error = last_error_text();
        return false;
    }
    at.folder = std::move(folder);
    at.name = ".";
    at.trusted = true;
    return true;
}

bool walk(const std::string& path, bool follow_last, held_place& at, std::string& error)
{
    int links = 0;
    return walk(file(), path, follow_last, at, links, error);
}

// Where a link that walk stopped at leads, walked on the same terms from the link's own folder.
bool follow(const held_place& link, held_place& at, std::string& error)
{
    file folder(fcntl(link.folder.native(), F_DUPFD_CLOEXEC, 0), true);
    if (!folder.is_open()) {
        error = last_error_text();
        return false;
    }
    int links = 0;
    return walk(std::move(folder), link.name, true, at, links, error);
}

// Opens what walk found, by its name in the folder held, and checks that it is the same thing.
int open_found(const held_place& at, int flags, std::string& error)
{
    const int fd = openat(at.folder.native(), at.name.c_str(),
                          flags | O_NOCTTY | O_CLOEXEC | (at.magic ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        error = last_error_text();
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

} // namespace

void start()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open takes the lowest free descriptor: this one. Open for the other direction,
            // so that reading a closed standard input or writing a closed output fails.
            if (open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd) {
                std::_Exit(1);
            }
        }
    }
    process_umask = umask(0);
    umask(process_umask);
}

std::vector<std::string> arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string executable_folder()
{
    char self[4096];
    const ssize_t size = readlink("/proc/self/exe", self, sizeof self);
    std::string path(self, size > 0 ? static_cast<std::size_t>(size) : 0);
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string last_error_text()
{
    return std::strerror(errno);
}

file::file(file&& other) noexcept : handle_(other.handle_), owned_(other.owned_)
{
    other.handle_ = -1;
    other.owned_ = false;
}

file& file::operator=(file&& other) noexcept
{
    if (this != &other) {
        close();
        handle_ = other.handle_;
        owned_ = other.owned_;
        other.handle_ = -1;
        other.owned_ = false;
    }
    return *this;
}

bool file::is_open() const
{
    return handle_ >= 0;
}

bool file::close()
{
    bool closed = true;
    if (handle_ >= 0 && owned_) {
        closed = ::close(handle_) == 0;
    }
    handle_ = -1;
    owned_ = false;
    return closed;
}

std::int64_t file::read(void* bytes, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(handle_, bytes, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool file::write_all(const void* bytes, std::size_t size)
{
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t put = ::write(handle_, at, size);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool file::rewind()
{
    return lseek(handle_, 0, SEEK_SET) == 0;
}

bool file::flush_to_disk()
{
    return fsync(handle_) == 0;
}

bool state_of(const file& opened, file_state& state)
{
    struct stat info;
    if (fstat(opened.native(), &info) != 0) {
        return false;
    }
    fill(info, state);
    return true;
}

bool state_of(const std::string& path, file_state& state)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    fill(info, state);
    return true;
}

file standard(stream which)
{
    return file(which == stream::input ? 0 : which == stream::output ? 1 : 2, false);
}

bool is_terminal(stream which)
{
    return isatty(which == stream::input ? 0 : which == stream::output ? 1 : 2) != 0;
}

void write_error_text(const std::string& text)
{
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

bool open_input(const std::string& path, file& opened, std::string& error)
{
    held_place at;
    if (!walk(path, true, at, error)) {
        return false;
    }
    if (!at.found) {
        error = std::strerror(ENOENT);
        return false;
    }
    const int fd = open_found(at, O_RDONLY, error);
    if (fd < 0) {
        return false;
    }
    opened = file(fd, true);
    struct stat info;
    if (fstat(fd, &info) != 0) {
        error = last_error_text();
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = "it is a directory";
        opened.close();
        return false;
    }
    return true;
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
    info.place = at;
    if (!at->found) {
        return true;
    }
    const auto is_standard_output = [](const struct stat& target) {
        struct stat output;
        return fstat(1, &output) == 0 && output.st_dev == target.st_dev &&
               output.st_ino == target.st_ino;
    };
    const auto stream_at = [&](const std::shared_ptr<held_place>& stream) {
        info.kind =
            is_standard_output(stream->entry) ? target_kind::standard_output : target_kind::stream;
        fill(stream->entry, info.state);
        info.stream = stream;
    };
    const struct stat& entry = at->entry;
    if (S_ISLNK(entry.st_mode)) {
        // A link is replaced, not its target: its target's bits are not OUT's. It is written
        // through only to a stream, and only where its owner meant it.
        info.kind = target_kind::regular;
        auto to = std::make_shared<held_place>();
        std::string ignored;
        if (!at->trusted || !follow(*at, *to, ignored) || !to->found) {
            return true;
        }
        if (S_ISDIR(to->entry.st_mode)) {
            info.kind = target_kind::directory;
        } else if (!S_ISREG(to->entry.st_mode) || is_standard_output(to->entry)) {
            stream_at(to);
        }
        return true;
    }
    if (S_ISDIR(entry.st_mode)) {
        info.kind = target_kind::directory;
    } else if (S_ISREG(entry.st_mode)) {
        info.kind = is_standard_output(entry) ? target_kind::standard_output : target_kind::regular;
        fill(entry, info.state);
        info.has_state = true;
    } else if (at->trusted) {
        stream_at(at);
    } else {
        // Someone else's FIFO, say, in a shared folder: it would take the plaintext to them.
        info.kind = target_kind::regular;
    }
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
    file_state now;
    if (!state_of(opened, now) || !now.same_file(target.state)) {
        error = "it was replaced while the tool opened it";
        opened.close();
        return false;
    }
    return true;
}

void register_for_interrupt(temporary_file& file)
{
    for (int i = 0; i < 4; ++i) {
        auto& slot = interrupt_slots[i];
        if (!slot.used && file.name_.size() < sizeof slot.name) {
            slot.folder = file.folder_;
            std::memcpy(slot.name, file.name_.c_str(), file.name_.size() + 1);
            slot.used = 1;
            file.interrupt_slot_ = i;
            return;
        }
    }
}

void unregister_for_interrupt(temporary_file& file)
{
    if (file.interrupt_slot_ >= 0) {
        interrupt_slots[file.interrupt_slot_].used = 0;
        file.interrupt_slot_ = -1;
    }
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
    // changes nothing), the file is made with O_EXCL (which never follows a link) and mode
    // 0600, and it stays open. The library gets "/proc/self/fd/N", which reaches this open file
    // itself, never whatever carries the name by then; the tool writes through the descriptor.
    // Only the final rename goes by name, and a rename moves an entry, it writes through none.
    const std::string folder = folder_of(target.path);
    if (!target.place || !target.place->folder.is_open() || target.place->name == ".") {
        error = "cannot create a file in the folder " + folder + ": " +
                std::strerror(target.place && target.place->name == "." ? EISDIR : ENOENT);
        return false;
    }
    target_ = target.place->name;
    folder_ = fcntl(target.place->folder.native(), F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0) {
        error = "cannot create a file in the folder " + folder + ": " + last_error_text();
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        name_ = random_name();
        const int fd =
            openat(folder_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            file_ = file(fd, true);
            path_ = folder == "." ? name_ : folder + (folder == "/" ? "" : "/") + name_;
            register_for_interrupt(*this);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    error = "cannot create a file in the folder " + folder + ": " + last_error_text();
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
        error = std::string("cannot create a private file in ") + folder + ": " + last_error_text();
        return false;
    }
    file_ = file(fd, true);
    return true;
}

std::int64_t temporary_file::size()
{
    file_state state;
    return state_of(file_, state) ? state.size : -1;
}

bool temporary_file::commit(std::uint32_t permissions, std::string& error)
{
    if (!file_.flush_to_disk()) {
        error = "cannot write " + path_ + ": " + last_error_text();
        return false;
    }
    const std::string& name = target_;
    if (renameat(folder_, name_.c_str(), folder_, name.c_str()) != 0) {
        error = last_error_text();
        return false;
    }
    // Whoever may write in the folder could have put something else under the temporary's
    // name just before the rename; then that is at OUT now, and goes again.
    struct stat held, placed;
    if (fstat(file_.native(), &held) != 0 ||
        fstatat(folder_, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != placed.st_dev || held.st_ino != placed.st_ino) {
        unlinkat(folder_, name.c_str(), 0);
        unregister_for_interrupt(*this);
        name_.clear();
        error = "the temporary file was replaced by someone else before it was renamed; "
                "nothing was written";
        return false;
    }
    // The final bits only now that it is at OUT: until here the owner alone could open it,
    // wherever someone who may write in the folder had moved it.
    if (fchmod(file_.native(), static_cast<mode_t>(permissions)) != 0) {
        error = "cannot give " + path_ + " its permission bits: " + last_error_text();
        return false;
    }
    committed_ = true;
    unregister_for_interrupt(*this);
    file_.close();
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
        unregister_for_interrupt(*this);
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
    return 0666u & ~static_cast<std::uint32_t>(process_umask);
}

input_feed::~input_feed() = default;

bool input_feed::start(std::string& name, std::string& error)
{
    // A closed standard input stands as /dev/null opened for writing (see start), which the
    // library's open by name would open anew for reading, as empty.
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_WRONLY) {
        error = "cannot read the input: standard input is closed";
        return false;
    }
    // The library opens standard input anew through its descriptor: a pipe, a terminal or a
    // redirected file alike, with nothing stored on the way.
    name = "/proc/self/fd/0";
    return true;
}

bool input_feed::finish(std::string&)
{
    return true;
}

void guard_interrupts()
{
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Every signal that ends a process unless handled, but SIGPIPE: a reader that went away
    // ends the tool silently, as other tools; its output goes straight there, never beside OUT.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ}) {
        struct sigaction inherited;
        if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
    }
}

bool interrupted()
{
    return false;
}

void end_interrupted()
{
    raise(SIGINT);
    std::_Exit(130);
}

bool read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t* length,
                      bool* overflow)
{
    struct termios hidden;
    const bool terminal = tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
    if (terminal) {
        hidden = saved_terminal;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        terminal_saved = 1;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    *length = 0;
    *overflow = false;
    bool any = false;
    char c = 0;
    // Byte by byte from the descriptor: no stdio buffer is left holding the key.
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (*length + 1 < capacity) {
            line[(*length)++] = c;
        } else {
            *overflow = true;
        }
    }
    c = 0; // the last byte typed stays on no stack
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
        terminal_saved = 0;
    }
    std::fputs("\n", stderr);
    return any;
}

std::vector<std::string> expand_wildcards(const std::vector<std::string>& operands)
{
    return operands;
}

bool unmatched_wildcard(const std::string&)
{
    return false;
}

std::string base_name(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

} // namespace varnelcrypt::platform
