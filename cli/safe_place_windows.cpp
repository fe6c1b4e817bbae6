#include "safe_place.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include <windows.h>

#include "text.h"

#ifndef VARNEL_LIBRARY_FILE_NAME
#define VARNEL_LIBRARY_FILE_NAME "VarnelEncrypt.dll"
#endif

namespace varnelcrypt::safe_place {

// Windows holds no folder open: a place is the path it was found at.
struct held_place {
    std::string path;
};

namespace {

using platform::file;
using platform::last_error_text;
using platform::narrow;
using platform::wide;
using text::quoted;

std::wstring random_name()
{
    static std::mt19937_64 generator(std::random_device{}() ^ GetCurrentProcessId());
    static const wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::wstring name = L".varnelcrypt-";
    for (int i = 0; i < 10; ++i) {
        name += letters[generator() % (sizeof letters / sizeof letters[0] - 1)];
    }
    return name + L".tmp";
}

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

std::wstring folder_of(const std::wstring& path)
{
    std::size_t at = path.size();
    while (at > 0 && !is_separator(path[at - 1]) && path[at - 1] != L':') {
        --at;
    }
    if (at == 0) {
        return L".";
    }
    return path.substr(0, at);
}

std::wstring joined(const std::wstring& folder, const std::wstring& name)
{
    if (folder == L".") {
        return name;
    }
    if (!folder.empty() && (is_separator(folder.back()) || folder.back() == L':')) {
        return folder + name;
    }
    return folder + L"\\" + name;
}

bool identity(HANDLE handle, std::uint64_t& volume, std::uint64_t& index)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    volume = info.dwVolumeSerialNumber;
    index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}

HANDLE open_for_looking(const std::wstring& path, DWORD flags = 0)
{
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// The name in the ANSI code page when it spells the name exactly; empty otherwise. The flag and
// the way back both matter: best fit would turn a fullwidth 'a' into 'a', a fullwidth
// backslash into a folder separator.
std::string exact_ansi(const std::wstring& name)
{
    if (name.empty()) {
        return std::string();
    }
    BOOL lossy = FALSE;
    const int size =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.data(),
                            static_cast<int>(name.size()), nullptr, 0, nullptr, &lossy);
    if (size <= 0 || lossy) {
        return std::string();
    }
    std::string ansi(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.data(), static_cast<int>(name.size()),
                        &ansi[0], size, nullptr, &lossy);
    const int back =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), size, nullptr, 0);
    std::wstring again(static_cast<std::size_t>(back > 0 ? back : 0), L'\0');
    if (back > 0) {
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), size, &again[0], back);
    }
    if (lossy || again != name || ansi.find('\0') != std::string::npos) {
        return std::string();
    }
    return ansi;
}

bool identity(HANDLE handle, file_id& id)
{
    return identity(handle, id.volume, id.index);
}

} // namespace

bool id_of(const file& opened, file_id& id)
{
    return identity(opened.native(), id);
}

bool identify(const std::string& path, file_id& id, std::int64_t* size)
{
    const HANDLE handle = open_for_looking(wide(path));
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = identity(handle, id);
    LARGE_INTEGER bytes = {};
    if (size != nullptr) {
        *size = GetFileSizeEx(handle, &bytes) ? bytes.QuadPart : 0;
    }
    CloseHandle(handle);
    return known;
}

namespace {

void walk_below(const std::string& path, const std::vector<std::string>& folders,
                bool (*take)(const std::string&), std::vector<walked_file>& files,
                std::vector<walk_note>& left, std::vector<walk_note>& unread)
{
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileExW(wide(platform::join(path, "*")).c_str(), FindExInfoBasic,
                                           &entry, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        unread.push_back({path, last_error_text()});
        return;
    }
    std::vector<std::pair<std::string, WIN32_FIND_DATAW>> found;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") {
            found.emplace_back(narrow(name), entry);
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, data] : found) {
        const std::string below = path == "." ? name : platform::join(path, name);
        // A link or junction is never followed, as a symbolic link is not on Linux.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            left.push_back({below, "it is a link, which a recursive walk never follows"});
        } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            std::vector<std::string> deeper = folders;
            deeper.push_back(name);
            walk_below(below, deeper, take, files, left, unread);
        } else if (take(name)) {
            files.push_back({below, folders,
                             static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) |
                                                       data.nFileSizeLow)});
        }
    }
}

} // namespace

bool walk_folder(const std::string& path, bool (*take)(const std::string& name),
                 std::vector<walked_file>& files, std::vector<walk_note>& left,
                 std::vector<walk_note>& unread, std::string& error)
{
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = attributes == INVALID_FILE_ATTRIBUTES ? last_error_text()
                                                      : std::string("it is not a directory");
        return false;
    }
    walk_below(path, {}, take, files, left, unread);
    return true;
}

bool open_input(const std::string& path, file& opened, std::shared_ptr<const held_place>& place,
                std::string& error)
{
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "it is a directory";
        return false;
    }
    // Shared for reading only: while the tool holds it, no one writes, renames or removes it.
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error_text();
        return false;
    }
    opened = file(handle, true);
    place = std::make_shared<held_place>(held_place{path});
    return true;
}

bool still_named(const held_place& place, const file& opened)
{
    const HANDLE named = open_for_looking(wide(place.path));
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    file_id now, held;
    const bool same = identity(named, now) && identity(opened.native(), held) && now == held;
    CloseHandle(named);
    return same;
}

bool open_key_file(const std::string& path, file& opened, std::string&, std::string& error, bool)
{
    std::shared_ptr<const held_place> place;
    return open_input(path, opened, place, error);
}

bool load_library(std::string& path, void*& module, std::string& error)
{
    // Beside the program only, and its imports from there or the system's folder: LoadLibrary's
    // own search would take a DLL of that name from the current folder.
    const std::string beside = platform::executable_folder() + VARNEL_LIBRARY_FILE_NAME;
    const HMODULE loaded =
        LoadLibraryExW(wide(beside).c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loaded == nullptr) {
        error = quoted(beside) + ": " + last_error_text();
        return false;
    }
    module = loaded;
    wchar_t file_name[32768];
    const DWORD size =
        GetModuleFileNameW(loaded, file_name, sizeof file_name / sizeof file_name[0]);
    path = size > 0 && size < sizeof file_name / sizeof file_name[0] ? narrow(file_name, size)
                                                                     : beside;
    return true;
}

bool library_name(const file& opened, const std::string& path, std::string& name,
                  std::string& error)
{
    const std::wstring long_name = wide(path);
    name = exact_ansi(long_name);
    if (name.empty()) {
        const DWORD size = GetShortPathNameW(long_name.c_str(), nullptr, 0);
        if (size > 0) {
            std::wstring short_name(size, L'\0');
            const DWORD got = GetShortPathNameW(long_name.c_str(), &short_name[0], size);
            short_name.resize(got);
            name = exact_ansi(short_name);
        }
    }
    const auto refuse = [&]() {
        error = "the library opens files by names of the ANSI code page (" +
                std::to_string(GetACP()) + "), which cannot spell this one exactly, and it has " +
                "no short name that it can; rename it, or its folder";
        return false;
    };
    if (name.empty()) {
        return refuse();
    }
    // The name must reach the very file the tool holds, nothing else.
    std::uint64_t held_volume = 0, held_index = 0, volume = 0, index = 0;
    const HANDLE through_name = CreateFileA(
        name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (through_name == INVALID_HANDLE_VALUE) {
        return refuse();
    }
    const bool known =
        identity(through_name, volume, index) && identity(opened.native(), held_volume, held_index);
    CloseHandle(through_name);
    if (!known || volume != held_volume || index != held_index) {
        return refuse();
    }
    return true;
}

bool inspect_target(const std::string& path, target_info& info, std::string& error)
{
    info = target_info();
    info.path = path;
    const HANDLE handle = open_for_looking(wide(path), FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return true;
        }
        // CON opens only for reading or writing, which says which side of the console.
        const HANDLE device =
            CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (device != INVALID_HANDLE_VALUE) {
            const bool stream = GetFileType(device) != FILE_TYPE_DISK;
            CloseHandle(device);
            if (stream) {
                info.kind = target_kind::stream;
                return true;
            }
        }
        SetLastError(code);
        error = last_error_text();
        return false;
    }
    const file opened(handle, true);
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK) {
        info.kind = target_kind::stream; // NUL, CON, COM1, a pipe
        return true;
    }
    platform::file_state state;
    if (!platform::state_of(opened, state)) {
        error = last_error_text();
        return false;
    }
    info.names.push_back({state.volume, state.index});
    // A link or junction at OUT is replaced; what it leads to is named by OUT too.
    const HANDLE end = open_for_looking(wide(path));
    file_id reached;
    if (end != INVALID_HANDLE_VALUE) {
        if (identity(end, reached) && !(reached == info.names.front())) {
            info.names.push_back(reached);
        }
        CloseHandle(end);
    }
    if (state.directory) {
        info.kind = target_kind::directory;
        return true;
    }
    const file out = platform::standard(platform::stream::output);
    platform::file_state output;
    if (GetFileType(out.native()) == FILE_TYPE_DISK && platform::state_of(out, output) &&
        output.same_file(state)) {
        info.kind = target_kind::standard_output;
        return true;
    }
    info.kind = target_kind::regular;
    info.state = state;
    info.has_state = true;
    info.holds_data = state.size > 0;
    info.placed_by_us = true;
    return true;
}

bool hold_folder(const std::string& path, std::shared_ptr<const held_place>& folder,
                 std::string& error)
{
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = attributes == INVALID_FILE_ATTRIBUTES ? last_error_text()
                                                      : std::string("it is not a directory");
        return false;
    }
    folder = std::make_shared<held_place>(held_place{path});
    return true;
}

bool inspect_target_in(const std::shared_ptr<const held_place>&, const std::string&,
                       const std::string& path, target_info& info, std::string& error)
{
    return inspect_target(path, info, error);
}

bool hold_subfolder(const std::shared_ptr<const held_place>& folder, const std::string& name,
                    const std::string& path, std::shared_ptr<const held_place>& subfolder,
                    std::string& error)
{
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/:") != std::string::npos) {
        error = "cannot make the folder " + quoted(path) + ": the name is not one of a folder";
        return false;
    }
    const std::string joined_path = platform::join(folder->path, name);
    const std::wstring wide_path = wide(joined_path);
    if (!CreateDirectoryW(wide_path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        error = "cannot make the folder " + quoted(path) + ": " + last_error_text();
        return false;
    }
    // Outputs go into the folder itself, never through a link or junction put in its place.
    const DWORD attributes = GetFileAttributesW(wide_path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = "cannot make the folder " + quoted(path) + ": " +
                (attributes == INVALID_FILE_ATTRIBUTES ? last_error_text()
                 : (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                     ? std::string("it is a link, which is not followed")
                     : std::string("it is not a directory"));
        return false;
    }
    subfolder = std::make_shared<held_place>(held_place{joined_path});
    return true;
}

bool open_stream(const target_info& target, file& opened, std::string& error)
{
    const HANDLE handle =
        CreateFileW(wide(target.path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error_text();
        return false;
    }
    opened = file(handle, true);
    if (GetFileType(handle) == FILE_TYPE_DISK) {
        error = "it was replaced by a file while the tool opened it";
        opened.close();
        return false;
    }
    return true;
}

temporary_file::~temporary_file()
{
    discard();
}

namespace {

bool create_in(const std::wstring& folder, bool library_opens, HANDLE& handle, std::wstring& path)
{
    // Why no one can redirect it: it is made anew (CREATE_NEW never opens what is there) and
    // held open without delete sharing, so that no one can rename or remove it, and so put
    // another file in its place, while the library writes it by name. A file the library opens
    // is shared for writing and reading, which the library's own open asks for; one only the
    // tool writes is shared with no one: no one else can even read it meanwhile.
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    const DWORD sharing = library_opens ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = joined(folder, random_name());
        handle = CreateFileW(path.c_str(), access, sharing, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

} // namespace

bool temporary_file::create_beside(const target_info& target, bool library_writes,
                                   std::string& error)
{
    target_ = target.path;
    const std::wstring folder = folder_of(wide(target_));
    HANDLE handle;
    std::wstring path;
    if (!create_in(folder, library_writes, handle, path)) {
        error = "cannot create a file in the folder " + quoted(narrow(folder)) + ": " +
                last_error_text();
        return false;
    }
    adopt(handle, path);
    return true;
}

void temporary_file::adopt(void* handle, const std::wstring& path)
{
    file_ = file(handle, true);
    path_ = narrow(path);
    identity(handle, id_);
    interrupt_slot_ = platform::remember_temporary(handle, path);
}

bool temporary_file::create_private(std::string& error)
{
    wchar_t folder[MAX_PATH + 2];
    const DWORD size = GetTempPathW(MAX_PATH + 2, folder);
    if (size == 0 || size > MAX_PATH + 1) {
        error = "cannot find the folder for temporary files: " + last_error_text();
        return false;
    }
    HANDLE handle;
    std::wstring path;
    if (!create_in(std::wstring(folder, size), true, handle, path)) {
        error = "cannot create a private file in " + quoted(narrow(folder, size)) + ": " +
                last_error_text();
        return false;
    }
    adopt(handle, path);
    return true;
}

std::int64_t temporary_file::size()
{
    LARGE_INTEGER size;
    return GetFileSizeEx(file_.native(), &size) ? size.QuadPart : -1;
}

bool temporary_file::commit(std::uint32_t, std::string& error)
{
    if (!file_.flush_to_disk()) {
        error = "cannot put the new file on the disk: " + last_error_text();
        return false;
    }
    const std::wstring wide_target = wide(target_);
    // Closed, checked to be still the file written, moved, and checked again at OUT: the
    // library's own open of it asks for no delete sharing, so no handle of the tool's could
    // carry the right to rename it while the library wrote.
    file_.close();
    const std::wstring temporary = wide(path_);
    const HANDLE again = open_for_looking(temporary, FILE_FLAG_OPEN_REPARSE_POINT);
    file_id seen;
    const bool same = again != INVALID_HANDLE_VALUE && identity(again, seen) && seen == id_;
    if (again != INVALID_HANDLE_VALUE) {
        CloseHandle(again);
    }
    if (!same) {
        error = "the finished file was replaced before it could be renamed";
        return false;
    }
    if (!MoveFileExW(temporary.c_str(), wide_target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = last_error_text();
        return false;
    }
    const HANDLE placed = open_for_looking(wide_target, FILE_FLAG_OPEN_REPARSE_POINT);
    const bool ours = placed != INVALID_HANDLE_VALUE && identity(placed, seen) && seen == id_;
    if (placed != INVALID_HANDLE_VALUE) {
        CloseHandle(placed);
    }
    if (!ours) {
        DeleteFileW(wide_target.c_str());
        platform::forget_temporary(interrupt_slot_);
        interrupt_slot_ = -1;
        path_.clear();
        error = "the temporary file was replaced by someone else before it was renamed; "
                "nothing was written";
        return false;
    }
    committed_ = true;
    platform::forget_temporary(interrupt_slot_);
    interrupt_slot_ = -1;
    return true;
}

bool temporary_file::commit_in_place(const platform::file_state&, std::string& error)
{
    return commit(0, error);
}

void temporary_file::discard()
{
    file_.close();
    if (!path_.empty() && !committed_) {
        DeleteFileW(wide(path_).c_str());
        platform::forget_temporary(interrupt_slot_);
        interrupt_slot_ = -1;
        path_.clear();
    }
}

std::uint32_t permissions_for(const target_info&)
{
    return 0; // the folder's inherited access rules apply, as to any new file there
}

} // namespace varnelcrypt::safe_place
