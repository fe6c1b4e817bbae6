#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

// The plain system calls the tool needs. Names are UTF-8 throughout; on Windows they are turned
// into UTF-16 for the system. What may be trusted, and how files are opened on that account,
// is safe_place's.
namespace varnelcrypt::platform {

#ifdef _WIN32
using native_handle = void*;
#else
using native_handle = int;
#endif

// Sets up the process before anything else: the standard descriptors exist (a closed one
// would be taken over by the first file opened; what stands in for it fails every use, so
// that output to a closed standard output is an error, not lost), the umask is known, on
// Windows the standard streams write bytes as they are, and on Linux the process leaves no
// core and lets no other process of its user read its memory (/proc/PID/mem, environ).
void start();

// The umask the process started with (0 on Windows).
std::uint32_t creation_mask();

// The program's arguments as UTF-8 (on Windows, from wmain's UTF-16 ones).
#ifdef _WIN32
std::vector<std::string> arguments(int argc, wchar_t** argv);
#else
std::vector<std::string> arguments(int argc, char** argv);
#endif

// An environment variable as UTF-8, or none when unset.
std::optional<std::string> environment(const char* name);

// A secret environment variable, as UTF-8, moved into room[0, capacity): the copy in the
// process's environment is wiped (POSIX), so that room holds the only one. size is the count
// of bytes it holds; overflow tells whether there were more. False when unset or empty.
bool take_environment_secret(const char* name, char* room, std::size_t capacity, std::size_t& size,
                             bool& overflow);

// The folder of the running program, with a trailing separator; empty when the system cannot
// tell (Linux without /proc).
std::string executable_folder();

// Overwrites a secret where the compiler cannot leave the writes out: the tool's and the
// LinuxCNC plugin's one way to, as the library's own secure_wipe is its.
void secure_wipe(void* bytes, std::size_t size);

// The reason the last system call failed, as text.
std::string last_error_text();

// An open file, closed when it goes unless it is one of the standard streams.
class file {
public:
    file() = default;
    file(native_handle handle, bool owned) : handle_(handle), owned_(owned) {}
    ~file() { close(); }
    file(file&& other) noexcept;
    file& operator=(file&& other) noexcept;
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    bool is_open() const;
    native_handle native() const { return handle_; }
    bool close();

    // The count of bytes read, 0 at the end, -1 on a failure.
    std::int64_t read(void* bytes, std::size_t size);
    bool write_all(const void* bytes, std::size_t size);
    bool rewind();
    // Puts what was written on the disk, so that a rename after it never shows an empty file.
    bool flush_to_disk();

private:
#ifdef _WIN32
    native_handle handle_ = nullptr;
#else
    native_handle handle_ = -1;
#endif
    bool owned_ = false;
};

// What tells one file from another, and one version of a file from the next.
struct file_state {
    bool regular = false;
    bool directory = false;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0; // nanoseconds
    std::int64_t changed = 0;
    std::uint32_t mode = 0;  // permission bits (POSIX)
    std::uint32_t owner = 0; // user id (POSIX)
    std::uint32_t group = 0; // group id (POSIX)

    bool same_file(const file_state& other) const
    {
        return volume == other.volume && index == other.index;
    }
    bool same_version(const file_state& other) const
    {
        return same_file(other) && size == other.size && modified == other.modified &&
               changed == other.changed;
    }
};

bool state_of(const file& opened, file_state& state);

// Whether the file of state, held open for reading, may be written from now on with no change to
// show in its size and times: where it changed too short a time ago (3 s, past the 2 s of the
// coarsest file-system clock, FAT's) for a later change to get other times. Then only reading
// it again tells. Never on Windows, where no one may write a file the tool holds.
bool recently_changed(const file_state& state);

// Whether word names something in the current folder (a link is not followed): a file name
// that begins with '-' is never taken for an option.
bool names_existing_file(const std::string& word);

enum class stream { input, output, error };
file standard(stream which);
bool is_terminal(stream which);
// The width of the terminal that which writes to, in columns; 0 when unknown.
int terminal_columns(stream which);
// Writes text to standard error: UTF-16 to a Windows console, UTF-8 bytes elsewhere.
void write_error_text(const std::string& text);

// Standard input for the library to read as a file, on Windows through a pipe of the tool's own,
// elsewhere through its descriptor or, where this user may not open that anew (a pipe or file of
// another user's, handed down), through a pipe of the tool's own; the name goes to
// encode_cnc_file. finish() after the library's call.
class input_feed {
public:
    input_feed() = default;
    // These bytes instead of standard input, always through a pipe of the tool's own; they
    // stay where they are until finish().
    input_feed(const unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    ~input_feed();
    input_feed(const input_feed&) = delete;
    input_feed& operator=(const input_feed&) = delete;

    bool start(std::string& name, std::string& error);
    // False when the feed failed (error says why), e.g. standard input could not be read.
    bool finish(std::string& error);

    struct state;

private:
    bool start_relay(std::string& name, std::string& error);

    const unsigned char* bytes_ = nullptr;
    std::size_t size_ = 0;
    state* state_ = nullptr;
};

// From here on an interrupt (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT and the other signals that end a
// process by default, but SIGPIPE; a console's close) removes the named temporary files of the
// moment and puts the terminal back before the process ends. A signal that was ignored when the
// tool started stays ignored, as nohup wants.
void guard_interrupts();
// A named temporary for an interrupt to remove, until forgotten; -1 when there is no room.
#ifdef _WIN32
int remember_temporary(native_handle handle, const std::wstring& path);
#else
int remember_temporary(int folder, const std::string& name);
#endif
void forget_temporary(int slot);
// While one lives, those signals wait: a temporary made and remembered under it is never left
// behind by one that came between the two (POSIX; on Windows the main thread polls instead).
class interrupts_deferred {
public:
    interrupts_deferred();
    ~interrupts_deferred();
    interrupts_deferred(const interrupts_deferred&) = delete;
    interrupts_deferred& operator=(const interrupts_deferred&) = delete;

private:
#ifndef _WIN32
    sigset_t before_;
#endif
};
// Windows: Ctrl-C that came while the tool was inside the library, or waiting for a line; the
// tool then cleans up and ends as interrupted.
bool interrupted();
[[noreturn]] void end_interrupted();

// Reads one line typed on the terminal of standard input without showing it, after showing
// prompt on standard error, as UTF-8 (on Windows read as UTF-16). The line ending is not
// stored. False at the end of input. At most capacity - 1 bytes are stored; *overflow tells
// whether more were typed.
bool read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t* length,
                      bool* overflow);

// Windows: the operands that hold * or ? as the files they match, sorted (the shell does this
// elsewhere); an operand that matches nothing stays as it is.
std::vector<std::string> expand_wildcards(const std::vector<std::string>& operands);
// Whether a name holds wildcards that matched nothing (Windows only).
bool unmatched_wildcard(const std::string& path);

// The last part of a path, and the path joined to a name.
std::string base_name(const std::string& path);
std::string join(const std::string& folder, const std::string& name);

#ifdef _WIN32
// UTF-8 and UTF-16, both ways.
std::wstring wide(const std::string& text);
std::string narrow(const wchar_t* text, std::size_t size);
std::string narrow(const std::wstring& text);
#endif

} // namespace varnelcrypt::platform
