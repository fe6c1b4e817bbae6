#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <random>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace varnelcrypt::platform {

namespace {

// Room for a typed key's UTF-16 units, well past any key.
constexpr std::size_t secret_units = 1024;

// The temporary files of the moment, for an interrupt to remove, and the console's mode.
struct interrupt_slot {
    bool used = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path;
};
interrupt_slot interrupt_slots[4];
volatile LONG interrupt_seen = 0;
DWORD saved_console_mode = 0;
volatile LONG console_mode_saved = 0;

void restore_console()
{
    if (InterlockedCompareExchange(&console_mode_saved, 0, 0) != 0) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_console_mode);
    }
}

BOOL WINAPI on_console_event(DWORD event)
{
    restore_console();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        // The main thread stops at its next step and cleans up there: it may be inside the
        // library, which holds the temporary open.
        InterlockedExchange(&interrupt_seen, 1);
        return TRUE;
    }
    // The console closes: the process ends when this returns.
    for (auto& slot : interrupt_slots) {
        if (slot.used) {
            DeleteFileW(slot.path.c_str());
        }
    }
    return FALSE;
}

std::int64_t nanoseconds(const FILETIME& time)
{
    const std::uint64_t ticks =
        (std::uint64_t{time.dwHighDateTime} << 32) | std::uint64_t{time.dwLowDateTime};
    return static_cast<std::int64_t>(ticks) * 100;
}

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

} // namespace

std::wstring wide(const std::string& text)
{
    if (text.empty()) {
        return std::wstring();
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
    return result;
}

std::string narrow(const wchar_t* text, std::size_t size)
{
    if (size == 0) {
        return std::string();
    }
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), &result[0], length, nullptr,
                        nullptr);
    return result;
}

std::string narrow(const std::wstring& text)
{
    return narrow(text.data(), text.size());
}

int remember_temporary(native_handle handle, const std::wstring& path)
{
    for (int i = 0; i < 4; ++i) {
        if (!interrupt_slots[i].used) {
            interrupt_slots[i].handle = handle;
            interrupt_slots[i].path = path;
            interrupt_slots[i].used = true;
            return i;
        }
    }
    return -1;
}

void forget_temporary(int slot)
{
    if (slot >= 0) {
        interrupt_slots[slot].used = false;
    }
}

interrupts_deferred::interrupts_deferred() = default;
interrupts_deferred::~interrupts_deferred() = default;

void start()
{
    // Bytes as they are: the CRT's text mode would turn each LF of a program into CR LF.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
}

std::uint32_t creation_mask()
{
    return 0;
}

std::vector<std::string> arguments(int argc, wchar_t** argv)
{
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        words.push_back(narrow(std::wstring(argv[i])));
    }
    return words;
}

std::optional<std::string> environment(const char* name)
{
    const std::wstring wide_name = wide(name);
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), &value[0], size);
    value.resize(got);
    std::string result = narrow(value);
    secure_wipe(&value[0], value.size() * sizeof(wchar_t));
    return result;
}

bool take_environment_secret(const char* name, char* room, std::size_t capacity, std::size_t& size,
                             bool& overflow)
{
    const std::wstring wide_name = wide(name);
    wchar_t value[secret_units + 1];
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value, secret_units + 1);
    if (got == 0) {
        return false;
    }
    // Past the room: the units the room holds, and the length still told as too long.
    const int units = static_cast<int>(got > secret_units ? secret_units : got);
    const int length = WideCharToMultiByte(CP_UTF8, 0, value, units, nullptr, 0, nullptr, nullptr);
    overflow = got > secret_units || static_cast<std::size_t>(length) >= capacity;
    if (static_cast<std::size_t>(length) < capacity) {
        WideCharToMultiByte(CP_UTF8, 0, value, units, room, length, nullptr, nullptr);
        size = static_cast<std::size_t>(length);
    } else {
        size = capacity - 1;
    }
    secure_wipe(value, sizeof value);
    return true;
}

void secure_wipe(void* bytes, std::size_t size)
{
    SecureZeroMemory(bytes, size);
}

std::string executable_folder()
{
    wchar_t self[32768];
    const DWORD size = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    std::wstring path(self, size < sizeof self / sizeof self[0] ? size : 0);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : narrow(path.substr(0, slash + 1));
}

std::string last_error_text()
{
    const DWORD code = GetLastError();
    wchar_t text[512] = {};
    DWORD size = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
                                sizeof text / sizeof text[0], nullptr);
    if (size == 0) {
        size = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              code, 0, text, sizeof text / sizeof text[0], nullptr);
    }
    while (size > 0 && (text[size - 1] == L'\n' || text[size - 1] == L'\r' ||
                        text[size - 1] == L'.' || text[size - 1] == L' ')) {
        --size;
    }
    return size > 0 ? narrow(text, size) : "error " + std::to_string(code);
}

file::file(file&& other) noexcept : handle_(other.handle_), owned_(other.owned_)
{
    other.handle_ = nullptr;
    other.owned_ = false;
}

file& file::operator=(file&& other) noexcept
{
    if (this != &other) {
        close();
        handle_ = other.handle_;
        owned_ = other.owned_;
        other.handle_ = nullptr;
        other.owned_ = false;
    }
    return *this;
}

bool file::is_open() const
{
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

bool file::close()
{
    bool closed = true;
    if (is_open() && owned_) {
        closed = CloseHandle(handle_) != 0;
    }
    handle_ = nullptr;
    owned_ = false;
    return closed;
}

std::int64_t file::read(void* bytes, std::size_t size)
{
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    if (!ReadFile(handle_, bytes, want, &got, nullptr)) {
        const DWORD code = GetLastError();
        // The writer of a pipe closed it: its end.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
            return 0;
        }
        return -1;
    }
    return got;
}

bool file::write_all(const void* bytes, std::size_t size)
{
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
        if (!WriteFile(handle_, at, want, &put, nullptr)) {
            return false;
        }
        at += put;
        size -= put;
    }
    return true;
}

bool file::rewind()
{
    LARGE_INTEGER zero = {};
    return SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN) != 0;
}

bool file::flush_to_disk()
{
    return FlushFileBuffers(handle_) != 0;
}

bool state_of(const file& opened, file_state& state)
{
    state = file_state();
    const DWORD type = GetFileType(opened.native());
    if (type != FILE_TYPE_DISK) {
        return type != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(opened.native(), &info)) {
        return false;
    }
    state.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    state.regular = !state.directory;
    state.volume = info.dwVolumeSerialNumber;
    state.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    state.size =
        static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    state.modified = nanoseconds(info.ftLastWriteTime);
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(opened.native(), FileBasicInfo, &basic, sizeof basic)) {
        state.changed = basic.ChangeTime.QuadPart * 100;
    }
    return true;
}

bool recently_changed(const file_state&)
{
    return false;
}

bool names_existing_file(const std::string& word)
{
    return GetFileAttributesW(wide(word).c_str()) != INVALID_FILE_ATTRIBUTES;
}

file standard(stream which)
{
    return file(GetStdHandle(which == stream::input    ? STD_INPUT_HANDLE
                             : which == stream::output ? STD_OUTPUT_HANDLE
                                                       : STD_ERROR_HANDLE),
                false);
}

bool is_terminal(stream which)
{
    // _isatty also says yes for the NUL device; only a console has a console mode.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which == stream::input    ? STD_INPUT_HANDLE
                                       : which == stream::output ? STD_OUTPUT_HANDLE
                                                                 : STD_ERROR_HANDLE),
                          &mode) != 0;
}

int terminal_columns(stream which)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(which == stream::input    ? STD_INPUT_HANDLE
                                                 : which == stream::output ? STD_OUTPUT_HANDLE
                                                                           : STD_ERROR_HANDLE),
                                    &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void write_error_text(const std::string& text)
{
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(error, &mode)) {
        const std::wstring shown = wide(text);
        DWORD written = 0;
        WriteConsoleW(error, shown.data(), static_cast<DWORD>(shown.size()), &written, nullptr);
        return;
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

struct input_feed::state {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE thread = nullptr;
    std::string error;
    const unsigned char* bytes = nullptr; // fed instead of standard input
    std::size_t size = 0;
};

namespace {

DWORD WINAPI feed_input(void* argument)
{
    auto* feed = static_cast<input_feed::state*>(argument);
    if (!ConnectNamedPipe(feed->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        feed->error = "the library did not open standard input: " + last_error_text();
        CloseHandle(feed->pipe);
        feed->pipe = INVALID_HANDLE_VALUE;
        return 1;
    }
    // Only this process may read what comes in: a client from elsewhere gets nothing.
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(feed->pipe, &client) || client != GetCurrentProcessId()) {
        DisconnectNamedPipe(feed->pipe);
        CloseHandle(feed->pipe);
        feed->pipe = INVALID_HANDLE_VALUE;
        feed->error = "another process opened the tool's pipe for standard input";
        return 1;
    }
    if (feed->bytes != nullptr) {
        for (std::size_t put = 0; put < feed->size;) {
            DWORD written = 0;
            const DWORD want =
                static_cast<DWORD>(std::min<std::size_t>(feed->size - put, 1u << 20));
            if (!WriteFile(feed->pipe, feed->bytes + put, want, &written, nullptr)) {
                break; // the library stopped reading: its result says why
            }
            put += written;
        }
        FlushFileBuffers(feed->pipe);
        CloseHandle(feed->pipe);
        feed->pipe = INVALID_HANDLE_VALUE;
        return 0;
    }
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            if (GetLastError() != ERROR_BROKEN_PIPE && GetLastError() != ERROR_HANDLE_EOF) {
                feed->error = "cannot read standard input: " + last_error_text();
            }
            break;
        }
        if (got == 0) {
            break;
        }
        DWORD put = 0;
        if (!WriteFile(feed->pipe, chunk.data(), got, &put, nullptr) || put != got) {
            feed->error = "the library stopped reading standard input";
            break;
        }
    }
    secure_wipe(chunk.data(), chunk.size());
    // Closing (not disconnecting, which would drop what is still unread) ends the library's
    // input once it has read everything.
    FlushFileBuffers(feed->pipe);
    CloseHandle(feed->pipe);
    feed->pipe = INVALID_HANDLE_VALUE;
    return 0;
}

} // namespace

input_feed::~input_feed()
{
    if (state_ != nullptr) {
        // Once started, the thread owns the pipe.
        if (state_->thread == nullptr && state_->pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(state_->pipe);
        }
        // A thread still waiting on standard input is left: the process ends next.
        const bool ended =
            state_->thread == nullptr || WaitForSingleObject(state_->thread, 0) == WAIT_OBJECT_0;
        if (state_->thread != nullptr) {
            CloseHandle(state_->thread);
        }
        if (ended) {
            delete state_;
        }
    }
}

bool input_feed::start(std::string& name, std::string& error)
{
    // The library reads files by name; standard input has none, so it gets a pipe of the tool's
    // own. The plaintext passes through memory only.
    state_ = new state;
    state_->bytes = bytes_;
    state_->size = size_;
    std::mt19937_64 generator(std::random_device{}() ^ GetTickCount());
    name = "\\\\.\\pipe\\varnelcrypt-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(generator());
    state_->pipe =
        CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024,
                         64 * 1024, 0, nullptr);
    if (state_->pipe == INVALID_HANDLE_VALUE) {
        error = "cannot make a pipe for standard input: " + last_error_text();
        return false;
    }
    state_->thread = CreateThread(nullptr, 0, feed_input, state_, 0, nullptr);
    if (state_->thread == nullptr) {
        error = "cannot start reading standard input: " + last_error_text();
        return false;
    }
    return true;
}

bool input_feed::finish(std::string& error)
{
    if (state_ == nullptr || state_->thread == nullptr) {
        return true;
    }
    if (WaitForSingleObject(state_->thread, 0) != WAIT_OBJECT_0) {
        // The library is done and still the thread waits: for a client that never came, or on
        // standard input. Either way the library has all it will read.
        CancelSynchronousIo(state_->thread);
        // One that feeds bytes of the tool's must be done with them before they go; a cancel
        // that came between two of its calls is sent again.
        while (bytes_ != nullptr && WaitForSingleObject(state_->thread, 100) != WAIT_OBJECT_0) {
            CancelSynchronousIo(state_->thread);
        }
        if (WaitForSingleObject(state_->thread, 1000) != WAIT_OBJECT_0) {
            return true;
        }
    }
    if (!state_->error.empty()) {
        error = state_->error;
        return false;
    }
    return true;
}

void guard_interrupts()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted()
{
    return InterlockedCompareExchange(&interrupt_seen, 0, 0) != 0;
}

void end_interrupted()
{
    for (auto& slot : interrupt_slots) {
        if (slot.used) {
            CloseHandle(slot.handle);
            DeleteFileW(slot.path.c_str());
            slot.used = false;
        }
    }
    restore_console();
    std::fputs("\n", stderr);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t* length,
                      bool* overflow)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    *length = 0;
    *overflow = false;
    if (!GetConsoleMode(input, &mode)) {
        return false;
    }
    saved_console_mode = mode;
    InterlockedExchange(&console_mode_saved, 1);
    SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                              ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    write_error_text(prompt);
    // UTF-16 from the console, whatever its code page: the same key as typed on Linux.
    wchar_t typed[secret_units];
    wchar_t chunk[256];
    std::size_t count = 0;
    bool any = false;
    bool ended = false;
    // Whole reads, as the console gives a line; the line's end arrives as CR LF.
    while (!ended) {
        DWORD got = 0;
        if (!ReadConsoleW(input, chunk, sizeof chunk / sizeof chunk[0], &got, nullptr) ||
            got == 0 || interrupted()) {
            break;
        }
        any = true;
        for (DWORD i = 0; i < got; ++i) {
            if (chunk[i] == L'\n' || chunk[i] == L'\r') {
                ended = true;
                break;
            }
            if (count < secret_units) {
                typed[count++] = chunk[i];
            } else {
                *overflow = true;
            }
        }
    }
    secure_wipe(chunk, sizeof chunk);
    SetConsoleMode(input, mode);
    InterlockedExchange(&console_mode_saved, 0);
    write_error_text("\n");
    // Ctrl-Z then Enter is the console's end of input.
    if (count > 0 && typed[0] == 0x1A) {
        count = 0;
        any = false;
    }
    const std::string utf8 = narrow(typed, count);
    secure_wipe(typed, sizeof typed);
    if (utf8.size() >= capacity) {
        *overflow = true;
    }
    *length = std::min(utf8.size(), capacity - 1);
    std::memcpy(line, utf8.data(), *length);
    secure_wipe(const_cast<char*>(utf8.data()), utf8.size());
    return any && (ended || count > 0);
}

namespace {

bool has_wildcard(const std::string& text)
{
    return text.find_first_of("*?") != std::string::npos;
}

// Whether name matches pattern (* and ?, any case), on the long name alone: FindFirstFile would
// also match the short names, so that *.enc would take part.encrypted by its PART~1.ENC.
bool matches(const wchar_t* pattern, const wchar_t* name)
{
    if (*pattern == L'\0') {
        return *name == L'\0';
    }
    if (*pattern == L'*') {
        for (const wchar_t* rest = name;; ++rest) {
            if (matches(pattern + 1, rest)) {
                return true;
            }
            if (*rest == L'\0') {
                return false;
            }
        }
    }
    if (*name == L'\0') {
        return false;
    }
    if (*pattern != L'?' && std::towupper(static_cast<std::wint_t>(*pattern)) !=
                                std::towupper(static_cast<std::wint_t>(*name))) {
        return false;
    }
    return matches(pattern + 1, name + 1);
}

} // namespace

std::vector<std::string> expand_wildcards(const std::vector<std::string>& operands)
{
    std::vector<std::string> expanded;
    for (const auto& operand : operands) {
        if (!has_wildcard(operand)) {
            expanded.push_back(operand);
            continue;
        }
        const std::wstring pattern_path = wide(operand);
        std::size_t cut = pattern_path.size();
        while (cut > 0 && !is_separator(pattern_path[cut - 1]) && pattern_path[cut - 1] != L':') {
            --cut;
        }
        const std::wstring prefix = pattern_path.substr(0, cut);
        const std::wstring pattern = pattern_path.substr(cut);
        std::vector<std::wstring> found;
        WIN32_FIND_DATAW entry;
        const HANDLE search = FindFirstFileExW((prefix + L"*").c_str(), FindExInfoBasic, &entry,
                                               FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name != L"." && name != L".." && matches(pattern.c_str(), name.c_str())) {
                    found.push_back(prefix + name);
                }
            } while (FindNextFileW(search, &entry));
            FindClose(search);
        }
        std::sort(found.begin(), found.end());
        if (found.empty()) {
            expanded.push_back(operand);
        }
        for (const auto& name : found) {
            expanded.push_back(narrow(name));
        }
    }
    return expanded;
}

bool unmatched_wildcard(const std::string& path)
{
    return has_wildcard(path);
}

std::string base_name(const std::string& path)
{
    const std::size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string join(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '\\' || folder.back() == '/' || folder.back() == ':') {
        return folder + name;
    }
    return folder + "\\" + name;
}

} // namespace varnelcrypt::platform
