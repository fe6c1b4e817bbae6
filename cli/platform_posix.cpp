#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace varnelcrypt::platform {

namespace {

mode_t process_umask = 022;

// What the signal handlers need, in plain storage written before they may run: the named
// temporary files of the moment (a folder descriptor and a name each) and the terminal's
// settings.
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

// Every signal that ends a process unless handled, but SIGPIPE: a reader that went away ends
// the tool silently, as other tools; its output goes straight there, never beside OUT.
constexpr int guarded_signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

std::int64_t nanoseconds(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

} // namespace

void start()
{
    // Before anything holds a key: no core file, and no other process of the same user may
    // read this one's memory or environment through /proc.
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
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

std::uint32_t creation_mask()
{
    return static_cast<std::uint32_t>(process_umask);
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

bool take_environment_secret(const char* name, char* room, std::size_t capacity, std::size_t& size,
                             bool& overflow)
{
    char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return false;
    }
    const std::size_t length = std::strlen(value);
    overflow = length >= capacity;
    size = overflow ? capacity - 1 : length;
    std::memcpy(room, value, size);
    secure_wipe(value, length);
    return true;
}

void secure_wipe(void* bytes, std::size_t size)
{
    // An empty buffer may have no address at all.
    if (size > 0) {
        explicit_bzero(bytes, size);
    }
}

std::string executable_folder()
{
    char self[4096];
    const ssize_t size = readlink("/proc/self/exe", self, sizeof self);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof self) {
        return std::string();
    }
    const std::string path(self, static_cast<std::size_t>(size));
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
    state.regular = S_ISREG(info.st_mode);
    state.directory = S_ISDIR(info.st_mode);
    state.volume = static_cast<std::uint64_t>(info.st_dev);
    state.index = static_cast<std::uint64_t>(info.st_ino);
    state.size = static_cast<std::int64_t>(info.st_size);
    state.modified = nanoseconds(info.st_mtim);
    state.changed = nanoseconds(info.st_ctim);
    state.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
    state.owner = static_cast<std::uint32_t>(info.st_uid);
    state.group = static_cast<std::uint32_t>(info.st_gid);
    return true;
}

bool recently_changed(const file_state& state)
{
    // A write stamps the file with the clock of its moment, which only moves on: once its last
    // stamp lies further back than one step of the file system's clock, no later write can give
    // the same one.
    constexpr std::int64_t coarsest_step = 3'000'000'000;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return true;
    }
    return std::max(state.modified, state.changed) > nanoseconds(now) - coarsest_step;
}

bool names_existing_file(const std::string& word)
{
    struct stat info;
    return fstatat(AT_FDCWD, word.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

file standard(stream which)
{
    return file(which == stream::input ? 0 : which == stream::output ? 1 : 2, false);
}

bool is_terminal(stream which)
{
    return isatty(which == stream::input ? 0 : which == stream::output ? 1 : 2) != 0;
}

int terminal_columns(stream which)
{
    const int fd = which == stream::input ? 0 : which == stream::output ? 1 : 2;
    struct winsize size;
    return ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void write_error_text(const std::string& text)
{
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

struct input_feed::state {
    int read_end = -1;
    int write_end = -1;
    std::thread relay;
    std::string error;
    const unsigned char* bytes = nullptr; // fed instead of standard input
    std::size_t size = 0;
};

namespace {

// Copies standard input into the tool's pipe until either ends; the plaintext passes through
// memory only.
void relay_input(input_feed::state& feed)
{
    std::vector<unsigned char> chunk(64 * 1024);
    for (;;) {
        // The pipe's write end reports an error once its reader, the tool, has closed it.
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {feed.write_end, 0, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            feed.error = "cannot read standard input: " + last_error_text();
            break;
        }
        if ((watched[1].revents & (POLLERR | POLLHUP)) != 0) {
            break;
        }
        if (watched[0].revents == 0) {
            continue;
        }
        const ssize_t got = read(STDIN_FILENO, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            feed.error = "cannot read standard input: " + last_error_text();
            break;
        }
        if (got == 0) {
            break;
        }
        ssize_t put = 0;
        while (put < got) {
            const ssize_t n =
                write(feed.write_end, chunk.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                break; // the tool closed its end: the library's result says why
            }
            put += n;
        }
        if (put < got) {
            break;
        }
    }
    secure_wipe(chunk.data(), chunk.size());
    close(feed.write_end);
    feed.write_end = -1;
}

// Writes the bytes into the tool's pipe; its reader, the library, may stop before the end.
void feed_bytes(input_feed::state& feed)
{
    for (std::size_t put = 0; put < feed.size;) {
        const ssize_t n = write(feed.write_end, feed.bytes + put, feed.size - put);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break; // the tool closed its end: the library's result says why
        }
        put += static_cast<std::size_t>(n);
    }
    close(feed.write_end);
    feed.write_end = -1;
}

} // namespace

input_feed::~input_feed()
{
    std::string ignored;
    finish(ignored);
}

bool input_feed::start(std::string& name, std::string& error)
{
    if (bytes_ != nullptr) {
        return start_relay(name, error);
    }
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
    const int probe = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        return true;
    }
    if (errno != EACCES) {
        return true; // the library says what it meets
    }
    return start_relay(name, error);
}

bool input_feed::start_relay(std::string& name, std::string& error)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = "cannot make a pipe for standard input: " + last_error_text();
        return false;
    }
    state_ = new state;
    state_->read_end = ends[0];
    state_->write_end = ends[1];
    state_->bytes = bytes_;
    state_->size = size_;
    // Signals stay the main thread's, and a write after the tool closed its end fails with EPIPE
    // instead of ending the process.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        state_->relay = bytes_ != nullptr ? std::thread(feed_bytes, std::ref(*state_))
                                          : std::thread(relay_input, std::ref(*state_));
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        error = "cannot start the relay of standard input";
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    name = "/proc/self/fd/" + std::to_string(ends[0]);
    return true;
}

bool input_feed::finish(std::string& error)
{
    if (state_ == nullptr) {
        return true;
    }
    // The library has read what it wanted: closing the read end ends the relay.
    close(state_->read_end);
    if (state_->relay.joinable()) {
        state_->relay.join();
    } else if (state_->write_end >= 0) {
        close(state_->write_end);
    }
    const bool fed = state_->error.empty();
    if (!fed) {
        error = state_->error;
    }
    delete state_;
    state_ = nullptr;
    return fed;
}

void guard_interrupts()
{
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : guarded_signals) {
        struct sigaction inherited;
        if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
    }
}

int remember_temporary(int folder, const std::string& name)
{
    for (int i = 0; i < 4; ++i) {
        auto& slot = interrupt_slots[i];
        if (!slot.used && name.size() < sizeof slot.name) {
            slot.folder = folder;
            std::memcpy(slot.name, name.c_str(), name.size() + 1);
            slot.used = 1;
            return i;
        }
    }
    return -1;
}

void forget_temporary(int slot)
{
    if (slot >= 0) {
        interrupt_slots[slot].used = 0;
    }
}

interrupts_deferred::interrupts_deferred()
{
    sigset_t deferred;
    sigemptyset(&deferred);
    for (int signal_number : guarded_signals) {
        sigaddset(&deferred, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &deferred, &before_);
}

interrupts_deferred::~interrupts_deferred()
{
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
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
    secure_wipe(&c, sizeof c);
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
