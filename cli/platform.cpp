#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace varnelcrypt::platform {

namespace {

// Written before the handlers may run and read only by them: plain storage, no allocation.
char interrupt_file[4096];
volatile std::sig_atomic_t interrupt_file_set = 0;

std::string random_suffix()
{
    static std::mt19937 generator(std::random_device{}());
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += letters[generator() % (sizeof letters - 1)];
    }
    return suffix;
}

#ifdef _WIN32
DWORD saved_console_mode = 0;
volatile std::sig_atomic_t console_mode_saved = 0;

void on_interrupt(int signal_number)
{
    if (interrupt_file_set) {
        DeleteFileA(interrupt_file);
    }
    if (console_mode_saved) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_console_mode);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_handlers()
{
    static bool installed = false;
    if (!installed) {
        std::signal(SIGINT, on_interrupt);
        std::signal(SIGTERM, on_interrupt);
        std::signal(SIGBREAK, on_interrupt);
        installed = true;
    }
}
#else
struct termios saved_terminal;
volatile std::sig_atomic_t terminal_saved = 0;

void on_interrupt(int signal_number)
{
    if (interrupt_file_set) {
        unlink(interrupt_file);
    }
    if (terminal_saved) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_handlers()
{
    static bool installed = false;
    if (!installed) {
        struct sigaction action = {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            sigaction(signal_number, &action, nullptr);
        }
        installed = true;
    }
}
#endif

} // namespace

void remove_on_interrupt(const std::string& path)
{
    install_handlers();
    interrupt_file_set = 0;
    if (path.size() < sizeof interrupt_file) {
        std::memcpy(interrupt_file, path.c_str(), path.size() + 1);
        interrupt_file_set = 1;
    }
}

void keep_on_interrupt()
{
    interrupt_file_set = 0;
}

#ifdef _WIN32

std::string executable_folder()
{
    char self[MAX_PATH * 4];
    const DWORD size = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, size < sizeof self ? size : 0);
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool file_exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::int64_t file_size(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

namespace {

bool identify(const std::string& path, BY_HANDLE_FILE_INFORMATION& info)
{
    HANDLE handle =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const BOOL known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return known != 0;
}

} // namespace

bool same_file(const std::string& first, const std::string& second)
{
    BY_HANDLE_FILE_INFORMATION a, b;
    return identify(first, a) && identify(second, b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

std::string last_error_text()
{
    const DWORD code = GetLastError();
    char text[512] = {};
    DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, sizeof text, nullptr);
    while (size > 0 &&
           (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == '.')) {
        --size;
    }
    return size > 0 ? std::string(text, size) : "error " + std::to_string(code);
}

bool is_terminal(stream which)
{
    // _isatty also says yes for the NUL device; only a console has a console mode.
    DWORD mode = 0;
    return GetConsoleMode(
               GetStdHandle(which == stream::input ? STD_INPUT_HANDLE : STD_ERROR_HANDLE), &mode) !=
           0;
}

void set_binary(std::FILE* file)
{
    _setmode(_fileno(file), _O_BINARY);
}

std::string create_temporary_beside(const std::string& target)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = target + "." + random_suffix() + ".tmp";
        HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            return name;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return std::string();
        }
    }
    return std::string();
}

bool replace_file(const std::string& from, const std::string& to)
{
    // Plain rename fails on Windows when to exists.
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file(const std::string& path)
{
    return DeleteFileA(path.c_str()) != 0;
}

bool read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t* length,
                      bool* overflow)
{
    install_handlers();
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode) != 0;
    if (console) {
        saved_console_mode = mode;
        console_mode_saved = 1;
        SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    *length = 0;
    *overflow = false;
    bool any = false;
    char c = 0;
    while (_read(0, &c, 1) == 1) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (c == '\r') {
            continue;
        }
        if (*length + 1 < capacity) {
            line[(*length)++] = c;
        } else {
            *overflow = true;
        }
    }
    c = 0; // the last byte typed stays on no stack
    if (console) {
        SetConsoleMode(input, mode);
        console_mode_saved = 0;
    }
    std::fputs("\n", stderr);
    return any;
}

#else

std::string executable_folder()
{
    char self[4096];
    const ssize_t size = readlink("/proc/self/exe", self, sizeof self);
    std::string path(self, size > 0 ? static_cast<std::size_t>(size) : 0);
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool file_exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::int64_t file_size(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(info.st_size);
}

bool same_file(const std::string& first, const std::string& second)
{
    struct stat a, b;
    return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::string last_error_text()
{
    return std::strerror(errno);
}

bool is_terminal(stream which)
{
    return isatty(which == stream::input ? STDIN_FILENO : STDERR_FILENO) != 0;
}

void set_binary(std::FILE*) {}

std::string create_temporary_beside(const std::string& target)
{
    struct stat existing;
    const bool replaces = stat(target.c_str(), &existing) == 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = target + "." + random_suffix() + ".tmp";
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (replaces) {
                fchmod(fd, existing.st_mode & 07777);
            }
            close(fd);
            return name;
        }
        if (errno != EEXIST) {
            return std::string();
        }
    }
    return std::string();
}

bool replace_file(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

bool read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t* length,
                      bool* overflow)
{
    install_handlers();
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
    while (read(STDIN_FILENO, &c, 1) == 1) {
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

#endif

} // namespace varnelcrypt::platform
