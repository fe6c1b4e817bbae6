#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the tool needs from the operating system. Names are UTF-8 throughout; on Windows they
// are turned into UTF-16 for the system, and into the ANSI code page only where the library
// opens a file by an 8-bit name, and then only exactly (see library_name).
namespace varnelcrypt::platform {

#ifdef _WIN32
using native_handle = void*;
#else
using native_handle = int;
#endif

// Sets up the process before anything else: the standard descriptors exist (a closed one
// would be taken over by the first file opened; what stands in for it fails every use, so
// that output to a closed standard output is an error, not lost), the umask is known, and on
// Windows the standard streams write bytes as they are.
void start();

// The program's arguments as UTF-8 (on Windows, from wmain's UTF-16 ones).
#ifdef _WIN32
std::vector<std::string> arguments(int argc, wchar_t** argv);
#else
std::vector<std::string> arguments(int argc, char** argv);
#endif

// An environment variable as UTF-8, or none when unset.
std::optional<std::string> environment(const char* name);

// The folder of the running program, with a trailing separator.
std::string executable_folder();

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
// Follows links; false when nothing is there.
bool state_of(const std::string& path, file_state& state);

enum class stream { input, output, error };
file standard(stream which);
bool is_terminal(stream which);
// Writes text to standard error: UTF-16 to a Windows console, UTF-8 bytes elsewhere.
void write_error_text(const std::string& text);

// Opens path for reading and keeps it for the run: every read of the library's then reaches this
// one file, whatever happens to the name meanwhile (on Windows nobody may write, rename or
// delete it while it is held). A folder is refused. On POSIX systems a symbolic link on the way
// is followed only where no one but root and the running user could have put it (see
// inspect_target): root reading a name in a shared folder reads what its owner put there.
bool open_input(const std::string& path, file& opened, std::string& error);

// The 8-bit name under which the library reaches opened, a file of ours opened from path:
// on Linux "/proc/self/fd/N", which names the open file itself rather than a place in a folder;
// on Windows the path in the ANSI code page when that spells it exactly, else its short name,
// checked to reach the same file. Never a name that the code page's best fit turns into another.
bool library_name(const file& opened, const std::string& path, std::string& name,
                  std::string& error);

// What OUT is before the tool writes it.
enum class target_kind {
    missing,
    regular, // a file, or a symbolic link or stream that the rename replaces
    directory,
    stream,          // a device, FIFO, serial port, NUL or CON: written straight
    standard_output, // the file standard output already writes (/dev/stdout)
};
struct held_place;
struct target_info {
    std::string path;
    target_kind kind = target_kind::missing;
    file_state state; // for regular and standard_output, when known
    bool has_state = false;
    // POSIX: OUT's folder, held open from this first look to the rename, so that a folder
    // swapped on the way meanwhile changes nothing; and the stream, for a stream.
    std::shared_ptr<const held_place> place;
    std::shared_ptr<const held_place> stream;
};
// On POSIX systems a symbolic link, FIFO or device at OUT is written through only where no one
// but root and the running user could have put it: its folder is theirs and no one else may
// write in it, or it is sticky and the entry is theirs. Anywhere else it counts as an existing
// file, replaced with --force, never written through; a link on the way to OUT's folder is
// followed on the same terms, or refused.
bool inspect_target(const std::string& path, target_info& info, std::string& error);

// Opens the device or FIFO that inspect_target found for writing, as it is.
bool open_stream(const target_info& target, file& opened, std::string& error);

// A file the tool writes before it is in place. A temporary beside its target has a name no one
// else can take over: created anew (never through a link), readable and writable by the owner
// only from the first moment, held open for the run, removed on a failure or an interrupt.
class temporary_file {
public:
    temporary_file() = default;
    ~temporary_file();
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    // In target's folder, to be renamed over it. library_writes: the library will open it by
    // name for writing (on Windows it must then share writing with the tool).
    bool create_beside(const target_info& target, bool library_writes, std::string& error);
    // A private file for ciphertext on its way (standard input spooled, or an encryption on its
    // way to a stream): on Linux it has no name in any folder.
    bool create_private(std::string& error);

    file& contents() { return file_; }
    const std::string& path() const { return path_; }
    std::int64_t size();

    // Puts the file on the disk, renames it over the target it was made beside and gives it
    // its permission bits (POSIX), only once it is there: moved elsewhere by someone, it stays
    // the owner's alone.
    bool commit(std::uint32_t permissions, std::string& error);
    void discard();

private:
    file file_;
    std::string path_; // empty for a file with no name
    std::string target_;
#ifdef _WIN32
    void adopt(void* handle, const std::wstring& path);
    std::uint64_t volume_ = 0;
    std::uint64_t index_ = 0;
#else
    int folder_ = -1;
    std::string name_;
#endif
    bool committed_ = false;
    int interrupt_slot_ = -1;
    friend void register_for_interrupt(temporary_file& file);
    friend void unregister_for_interrupt(temporary_file& file);
};

// The permission bits a new OUT gets: OUT's own when it exists and is the running user's (never
// setuid, setgid or sticky), else what the umask leaves of 0666: bits that someone else chose
// for a file of theirs are not given to root's plaintext.
std::uint32_t permissions_for(const target_info& target);

// Standard input for the library to read as a file, on Windows through a pipe of the tool's own;
// the name goes to encode_cnc_file. finish() after the library's call.
class input_feed {
public:
    input_feed() = default;
    ~input_feed();
    input_feed(const input_feed&) = delete;
    input_feed& operator=(const input_feed&) = delete;

    bool start(std::string& name, std::string& error);
    // False when the feed failed (error says why), e.g. standard input could not be read.
    bool finish(std::string& error);

#ifdef _WIN32
    struct state;

private:
    state* state_ = nullptr;
#endif
};

// From here on an interrupt (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT and the other signals that end a
// process by default, but SIGPIPE; a console's close) removes the temporary
// files of the moment and puts the terminal back before the process ends. A signal that was
// ignored when the tool started stays ignored, as nohup wants.
void guard_interrupts();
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

} // namespace varnelcrypt::platform
