#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

// Whether a name is what root or the running user put there, and every way the tool opens,
// loads or writes a file by name on that account.
//
// The rule (POSIX): a name is used as its owner meant it only where no one but root and the
// running user could have put it there: its folder was itself reached that way, and is theirs
// with no one else allowed to write in it, or is sticky (as /tmp) with the entry theirs and, for
// a file, no other name of it. Anywhere else a symbolic link is not followed, a FIFO or device is
// not opened for reading, a file of root's or the runner's that has other names (a hard link
// someone else could have made) is not read, and no key file or library is taken from there;
// a regular file of anyone's is still read as the data it is, and an OUT there is replaced,
// never written through. Windows has no such bits: there the folder's access rules decide, and
// the halves differ where the systems do.
namespace varnelcrypt::safe_place {

#ifndef _WIN32
// What the rule looks at, as the system states it for a folder and for one entry in it.
struct folder_facts {
    std::uint32_t owner = 0;
    std::uint32_t mode = 0;     // permission bits and the sticky bit; an ACL's mask is the group's
    bool reached_safely = true; // every folder and link on the way to it passed the rule
};
struct entry_facts {
    std::uint32_t owner = 0;
    std::uint32_t mode = 0; // st_mode: the type and the permission bits
    std::uint64_t links = 1;
};

// Whether no one but root and runner could have put entry in folder under its name.
bool placed_by_us(const folder_facts& folder, const entry_facts& entry, std::uint32_t runner);

// What a name found at the end of a walk is for.
enum class purpose {
    input,       // read as data: a regular file of anyone's, or a stream placed by us
    key,         // placed by us, a regular file or stream of ours that no one else may write
    library,     // the same, a regular file, in a folder that no one else may write in at all
    private_key, // a key that no one else may read either: a service's, kept from its users
};

// Why the entry may not serve use ("it is a FIFO and ..."), or empty when it may. A link is
// followed (or refused) before this is asked of what it leads to.
std::string refusal(purpose use, const folder_facts& folder, const entry_facts& entry,
                    std::uint32_t runner);

// What a recursive walk does with an entry it meets below the folder it was given: it enters a
// folder, anyone's (data is data; what lies in another user's is then judged as placed by
// someone else), takes a regular file as an input, to be opened under the rule for one, and
// leaves out anything else, saying why: a symbolic link, which it never follows, a FIFO, device
// or socket, which it never reads.
enum class walk_step { enter, take, leave_out };
walk_step step_of(const entry_facts& entry, std::string& why);

// Why a listening socket of the runner's may not be made at a name in folder, or empty when it
// may. entry: what is there already, or null. The folder must be root's or the runner's, reached
// safely, and writable by no one else at all (a sticky folder neither: anyone could bind the name
// first); then no one else can take the name away or put a socket of theirs in its place, and the
// name may be used as it is. What is there must be a socket of the runner's (one left by an
// earlier run, or made by systemd for this one).
std::string socket_refusal(const folder_facts& folder, const entry_facts* entry,
                           std::uint32_t runner);

// The rule above for path. present: a socket of the runner's is there already.
bool check_socket_place(const std::string& path, bool& present, std::string& error);
#endif

// Who a file is, for as long as it exists: the same file under any name.
struct file_id {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const file_id& other) const
    {
        return volume == other.volume && index == other.index;
    }
};
bool id_of(const platform::file& opened, file_id& id);

// Who the file at the end of path is, found as open_input finds it but not opened: opening a
// FIFO would wait for its writer, and closing it again end the writer's stream. size, when
// given, gets its size.
bool identify(const std::string& path, file_id& id, std::int64_t* size = nullptr);

// A file that a recursive walk found, below the folder it was given.
struct walked_file {
    std::string path;                 // the folder given joined with the names below it
    std::vector<std::string> folders; // the names of the folders between the two
    std::int64_t size = 0;
};
// An entry a walk did not take, and why.
struct walk_note {
    std::string path;
    std::string why;
};
// Walks the folder at path, reached as open_input reaches a name, and every folder below it, in
// the order of their names, for the regular files whose names take accepts; step_of decides
// what it does with each entry (on Windows a link or junction is left out, as a symbolic link
// is). left: what it left out; unread: the folders it could not read. The files are opened
// later by their paths, as any input. False, with error, when path is no folder to walk.
bool walk_folder(const std::string& path, bool (*take)(const std::string& name),
                 std::vector<walked_file>& files, std::vector<walk_note>& left,
                 std::vector<walk_note>& unread, std::string& error);

// A name in a folder held open: where a walk along a path ended. Each half defines its own.
struct held_place;

// IN, opened for reading and held for the run: every read of the library's then reaches this
// one file, whatever happens to the name meanwhile (on Windows nobody may write, rename or
// delete it while it is held). A folder is refused, and on POSIX systems what the rule refuses
// for an input; a FIFO is opened without waiting for a writer unless the rule trusts it. place
// is where the name was found, for still_named.
bool open_input(const std::string& path, platform::file& opened,
                std::shared_ptr<const held_place>& place, std::string& error);
// Whether the name opened at place still leads to opened (true where no name is held).
bool still_named(const held_place& place, const platform::file& opened);

// The key file, read whole into the caller's room by the caller; opened as open_input opens IN,
// under the rule for a key. warning is set for a key file that others may read; with
// private_key set (POSIX) such a file is refused instead.
bool open_key_file(const std::string& path, platform::file& opened, std::string& warning,
                   std::string& error, bool private_key = false);

// Loads the library file: beside the program, else in the installed layout's library folder
// relative to it; never by the system's search, which may take the current folder. On POSIX
// systems only a file of root's or the runner's that no one else may write, in such a folder.
// path is the file loaded; module the system's handle.
bool load_library(std::string& path, void*& module, std::string& error);

// The 8-bit name under which the library reaches opened, a file of ours opened from path:
// on Linux "/proc/self/fd/N", which names the open file itself rather than a place in a folder;
// on Windows the path in the ANSI code page when that spells it exactly, else its short name,
// checked to reach the same file. Never a name that the code page's best fit turns into another.
bool library_name(const platform::file& opened, const std::string& path, std::string& name,
                  std::string& error);

// What OUT is before the tool writes it.
enum class target_kind {
    missing,
    regular, // a file, or a symbolic link or stream that the rename replaces
    directory,
    stream,          // a device, FIFO, serial port, NUL or CON: written straight
    standard_output, // the file standard output already writes (/dev/stdout)
};
struct target_info {
    std::string path;
    target_kind kind = target_kind::missing;
    platform::file_state state; // an existing regular OUT's, a stream's
    bool has_state = false;
    bool holds_data = false; // a file with bytes in it, or a link to one, is there
    // A regular file at OUT that no one but root and the runner could have put there (on
    // Windows any): only such a file is taken for an earlier output of the runner's.
    bool placed_by_us = false;
    // The files OUT names: the entry itself and, where a link there is followed, its end. None
    // of them may be an input of the run or the key file.
    std::vector<file_id> names;
    // OUT's folder, held from this first look to the rename, so that a folder swapped on the
    // way meanwhile changes nothing; and the stream, for a stream.
    std::shared_ptr<const held_place> place;
    std::shared_ptr<const held_place> stream;
};
// On POSIX systems a symbolic link, FIFO or device at OUT is written through only where the
// rule trusts it; anywhere else it counts as an existing file, replaced with --force, never
// written through. A link on the way to OUT's folder is followed on the same terms, or refused.
bool inspect_target(const std::string& path, target_info& info, std::string& error);

// A folder held open for many outputs (-o DIR): each is looked up in it by its name alone.
bool hold_folder(const std::string& path, std::shared_ptr<const held_place>& folder,
                 std::string& error);
bool inspect_target_in(const std::shared_ptr<const held_place>& folder, const std::string& name,
                       const std::string& path, target_info& info, std::string& error);
// The folder name in folder, made where there is none (as mkdir makes one, for the umask to
// narrow), held for the outputs of a recursive walk; a link there is followed only where the
// rule trusts it, as on the way to OUT. path: how messages name it.
bool hold_subfolder(const std::shared_ptr<const held_place>& folder, const std::string& name,
                    const std::string& path, std::shared_ptr<const held_place>& subfolder,
                    std::string& error);

// Opens the device or FIFO that inspect_target found for writing, as it is.
bool open_stream(const target_info& target, platform::file& opened, std::string& error);

// A file the tool writes before it is in place: no one else can open, redirect or take it over.
// Beside its target on Linux it has no name at all until it is complete (where the file system
// allows; else a name made anew, never through a link, removed on a failure or an interrupt);
// it is its owner's alone from the first moment and held open for the run.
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

    platform::file& contents() { return file_; }
    // Its name where it has one (Windows), for the library.
    const std::string& path() const { return path_; }
    std::int64_t size();

    // Puts the file on the disk, gives it a name and renames it over the target it was made
    // beside, checked to be this very file that is there, then gives it its permission bits
    // (POSIX; moved elsewhere by someone before that, it stays the owner's alone) and puts the
    // folder on the disk: a power cut leaves the old target or the new one, never an empty one.
    bool commit(std::uint32_t permissions, std::string& error);
    // commit, for a file written anew in the place of was: it keeps was's permission bits
    // (never setuid, setgid or sticky) and, where the runner may give them (root), its owner
    // and group. On Windows the folder's rules apply, as to any new file there.
    bool commit_in_place(const platform::file_state& was, std::string& error);
    void discard();

private:
    platform::file file_;
    std::string path_;   // Windows: the temporary's path
    std::string shown_;  // the folder, for messages
    std::string target_; // POSIX: the target's name in its folder; Windows: its path
#ifdef _WIN32
    void adopt(void* handle, const std::wstring& path);
    file_id id_;
#else
    bool give_name(std::string& error);
    bool commit_as(std::uint32_t permissions, const platform::file_state* owner,
                   std::string& error);
    int folder_ = -1;
    std::string name_; // the temporary's name in the folder, while it has one
#endif
    bool committed_ = false;
    int interrupt_slot_ = -1;
};

// The permission bits a new OUT gets: OUT's own when it exists and is the running user's (never
// setuid, setgid or sticky), else what the umask leaves of 0666: bits that someone else chose
// for a file of theirs are not given to root's plaintext.
std::uint32_t permissions_for(const target_info& target);

} // namespace varnelcrypt::safe_place
