// An open can block for as long as the file system likes: a FIFO with no writer, a share that
// does not answer; so can a read or a write of a file that is open. A file export blocked in
// either must not stall the cipher calls of other threads. On Linux the blocked calls are real
// ones, on FIFOs; Wine opens a FIFO without waiting, so under Wine the library's imports of
// fopen, fread, fwrite and ReadFile are redirected to ones that wait for the test's word, as a
// share that does not answer would.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "cipher/blowfish_cipher.h"
#include "testkit/files.h"
#include "testkit/library.h"
#include "testkit/oracle.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using namespace varnel_testkit;

namespace {

const char* const key = "Press-4 die";

bytes encrypted(const bytes& plaintext, const char* with_key = key)
{
    return engine_encrypt(with_key, plaintext);
}

// How long the test waits for something that should happen at once; only reached on failure.
constexpr auto patience = std::chrono::seconds(20);

bool wait_for(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#ifdef _WIN32

// The stalling file: its opens wait until the test releases them.
const char* const stalling_name = "share-that-does-not-answer.enc";
using fopen_function = FILE*(__cdecl*)(const char*, const char*);
fopen_function real_fopen = nullptr;
std::atomic<int> opens_waiting{0};
HANDLE release_event = nullptr;

FILE* __cdecl stalling_fopen(const char* path, const char* mode)
{
    const std::size_t length = std::strlen(path);
    const std::size_t name_length = std::strlen(stalling_name);
    if (length >= name_length && std::strcmp(path + length - name_length, stalling_name) == 0) {
        ++opens_waiting;
        WaitForSingleObject(release_event, INFINITE);
        --opens_waiting;
    }
    return real_fopen(path, mode);
}

// Points module's import of function from dll at replacement; returns the import it replaced.
void* redirect_import(HMODULE module, const char* dll, const char* function, void* replacement)
{
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         library->Name != 0; ++library) {
        if (_stricmp(reinterpret_cast<const char*>(base + library->Name), dll) != 0) {
            continue;
        }
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) {
                continue;
            }
            const auto* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                           &protection);
            void* previous = reinterpret_cast<void*>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            return previous;
        }
    }
    return nullptr;
}

class stalled_file {
public:
    explicit stalled_file(const scratch_folder& folder) : path_(folder.file(stalling_name))
    {
        library(); // loaded, so that its imports can be found
        release_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        module_ = GetModuleHandleA(library_file_name());
        real_fopen = reinterpret_cast<fopen_function>(redirect_import(
            module_, "msvcrt.dll", "fopen", reinterpret_cast<void*>(&stalling_fopen)));
    }
    ~stalled_file()
    {
        release();
        wait_for([] { return opens_waiting.load() == 0; });
        if (real_fopen != nullptr) {
            redirect_import(module_, "msvcrt.dll", "fopen", reinterpret_cast<void*>(real_fopen));
        }
        CloseHandle(release_event);
    }
    bool ready() const { return real_fopen != nullptr; }
    const std::string& path() const { return path_; }
    // Called from the thread about to open it, before the call.
    void opener_starts() {}
    bool opener_is_waiting() const { return opens_waiting.load() > 0; }
    // Lets the open go on, to the file as it is (content written, or none).
    void release() { SetEvent(release_event); }
    void release_reader(const bytes& content)
    {
        write_file(path_, content);
        release();
    }
    bytes release_writer()
    {
        release();
        return {};
    }

private:
    std::string path_;
    HMODULE module_ = nullptr;
};

// Reads and writes that wait, on the one thread the test names, until the test releases them.
using fread_function = size_t(__cdecl*)(void*, size_t, size_t, FILE*);
using fwrite_function = size_t(__cdecl*)(const void*, size_t, size_t, FILE*);
using read_file_function = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
fread_function real_fread = nullptr;
fwrite_function real_fwrite = nullptr;
read_file_function real_read_file = nullptr;
std::atomic<DWORD> stalling_thread{0};
std::atomic<int> transfers_waiting{0};
HANDLE transfers_released = nullptr;

void wait_if_stalling()
{
    if (GetCurrentThreadId() == stalling_thread.load()) {
        ++transfers_waiting;
        WaitForSingleObject(transfers_released, INFINITE);
        --transfers_waiting;
    }
}

size_t __cdecl stalling_fread(void* data, size_t size, size_t count, FILE* stream)
{
    wait_if_stalling();
    return real_fread(data, size, count, stream);
}

size_t __cdecl stalling_fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    wait_if_stalling();
    return real_fwrite(data, size, count, stream);
}

BOOL WINAPI stalling_read_file(HANDLE file, LPVOID data, DWORD size, LPDWORD got, LPOVERLAPPED at)
{
    wait_if_stalling();
    return real_read_file(file, data, size, got, at);
}

// A file whose reads and writes by the library wait on the caller's thread.
class stalled_stream {
public:
    explicit stalled_stream(const scratch_folder& folder, std::size_t)
        : path_(folder.file("share-that-stops-answering.bin"))
    {
        library();
        transfers_released = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        module_ = GetModuleHandleA(library_file_name());
        // The library uses some of them; the others are not among its imports.
        real_fread = reinterpret_cast<fread_function>(redirect_import(
            module_, "msvcrt.dll", "fread", reinterpret_cast<void*>(&stalling_fread)));
        real_fwrite = reinterpret_cast<fwrite_function>(redirect_import(
            module_, "msvcrt.dll", "fwrite", reinterpret_cast<void*>(&stalling_fwrite)));
        real_read_file = reinterpret_cast<read_file_function>(redirect_import(
            module_, "kernel32.dll", "ReadFile", reinterpret_cast<void*>(&stalling_read_file)));
    }
    ~stalled_stream()
    {
        release();
        wait_for([] { return transfers_waiting.load() == 0; });
        if (real_fread != nullptr) {
            redirect_import(module_, "msvcrt.dll", "fread", reinterpret_cast<void*>(real_fread));
        }
        if (real_fwrite != nullptr) {
            redirect_import(module_, "msvcrt.dll", "fwrite", reinterpret_cast<void*>(real_fwrite));
        }
        if (real_read_file != nullptr) {
            redirect_import(module_, "kernel32.dll", "ReadFile",
                            reinterpret_cast<void*>(real_read_file));
        }
        stalling_thread = 0;
        CloseHandle(transfers_released);
    }
    bool ready() const { return real_fread != nullptr || real_read_file != nullptr; }
    const std::string& path() const { return path_; }
    bool reads_as_a_file() const { return true; }
    void caller_starts() { stalling_thread = GetCurrentThreadId(); }
    bool caller_is_waiting() const { return transfers_waiting.load() > 0; }
    void release() { SetEvent(transfers_released); }
    // Before the call: what its reads will find.
    void put(const bytes& content) { write_file(path_, content); }
    void release_reader() { release(); }
    bytes release_writer()
    {
        release();
        return {};
    }
    bytes written() const { return read_file(path_); }

private:
    std::string path_;
    HMODULE module_ = nullptr;
};

#else

// A FIFO: opening one end waits until the other end is opened too.
class stalled_file {
public:
    explicit stalled_file(const scratch_folder& folder) : path_(folder.file("fifo.enc"))
    {
        made_ = mkfifo(path_.c_str(), 0600) == 0;
    }
    bool ready() const { return made_; }
    const std::string& path() const { return path_; }
    void opener_starts() { opener_ = static_cast<long>(syscall(SYS_gettid)); }
    // In the kernel's open of the FIFO, as its system call shows.
    bool opener_is_waiting() const
    {
        if (opener_ == 0) {
            return false;
        }
        std::ifstream current("/proc/self/task/" + std::to_string(opener_.load()) + "/syscall");
        long number = -1;
        current >> number;
        return number == SYS_openat || number == SYS_open;
    }
    // Opens the writing end, hands content to the waiting reader, and closes it. The reader
    // may have closed its end already (decode_cnc_file cannot position a FIFO and gives up at
    // once): the write then fails with EPIPE, where SIGPIPE would end the whole test program.
    void release_reader(const bytes& content)
    {
        const auto previous = signal(SIGPIPE, SIG_IGN);
        const int fd = open(path_.c_str(), O_WRONLY);
        if (fd >= 0) {
            const ssize_t written = write(fd, content.data(), content.size());
            EXPECT_TRUE(written == static_cast<ssize_t>(content.size()) ||
                        (written < 0 && errno == EPIPE))
                << std::strerror(errno);
            close(fd);
        }
        signal(SIGPIPE, previous);
    }
    // Opens the reading end and takes all that the waiting writer writes.
    bytes release_writer()
    {
        bytes got;
        const int fd = open(path_.c_str(), O_RDONLY);
        unsigned char part[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, part, sizeof part)) > 0) {
            got.insert(got.end(), part, part + n);
        }
        if (fd >= 0) {
            close(fd);
        }
        return got;
    }

private:
    std::string path_;
    bool made_ = false;
    std::atomic<long> opener_{0};
};

// A FIFO that the test holds open at both ends: the library's open returns at once, and then
// its reads wait for data, its writes for room, until the test gives them.
class stalled_stream {
public:
    stalled_stream(const scratch_folder& folder, std::size_t expected_output)
        : path_(folder.file("stream.fifo")), expected_output_(expected_output)
    {
        if (mkfifo(path_.c_str(), 0600) == 0) {
            fd_ = open(path_.c_str(), O_RDWR);
        }
    }
    ~stalled_stream()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ready() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // Only a disk file can be read at an offset, as decode_cnc_file reads.
    bool reads_as_a_file() const { return false; }
    void caller_starts() { caller_ = static_cast<long>(syscall(SYS_gettid)); }
    // In the kernel's read or write of the FIFO, as its system call shows.
    bool caller_is_waiting() const
    {
        if (caller_ == 0) {
            return false;
        }
        std::ifstream current("/proc/self/task/" + std::to_string(caller_.load()) + "/syscall");
        long number = -1;
        current >> number;
        return number == SYS_read || number == SYS_write;
    }
    void put(const bytes& content) { content_ = content; }
    // Hands over what the reader waits for, then the end: no writer is left.
    void release_reader()
    {
        EXPECT_EQ(write(fd_, content_.data(), content_.size()),
                  static_cast<ssize_t>(content_.size()));
        close(fd_);
        fd_ = -1;
    }
    // Takes all that the writer writes; its end never shows while the test holds a writer.
    bytes release_writer()
    {
        bytes got(expected_output_);
        std::size_t have = 0;
        ssize_t n;
        while (have < got.size() && (n = read(fd_, got.data() + have, got.size() - have)) > 0) {
            have += static_cast<std::size_t>(n);
        }
        got.resize(have);
        return got;
    }
    bytes written() const { return {}; }

private:
    std::string path_;
    std::size_t expected_output_;
    int fd_ = -1;
    bytes content_;
    std::atomic<long> caller_{0};
};

#endif

// What a DNC server's other threads do meanwhile; true when every result is right.
bool other_threads_work(const scratch_folder& folder, const bytes& program)
{
    const bytes encrypted_program = encrypted(program);
    const std::string line = "N20 G00 Z50";
    const bytes encrypted_line = encrypted(bytes(line.begin(), line.end()), "Lathe-2");
    char text[256];
    bool ok = library().decode_line(static_cast<std::int32_t>(encrypted_line.size()),
                                    reinterpret_cast<const char*>(encrypted_line.data()), text,
                                    "Lathe-2") == 1 &&
              line == text;
    char message[64] = "";
    bytes window(100);
    ok = ok &&
         library().decode_cnc_file(reinterpret_cast<char*>(window.data()),
                                   folder.file("program.enc").c_str(), 3, 100, key,
                                   message) == 100 &&
         std::equal(window.begin(), window.end(), program.begin() + 3);
    ok = ok &&
         library().encode_cnc_file(folder.file("program.nc").c_str(),
                                   folder.file("again.enc").c_str(), key, message) ==
             static_cast<std::int32_t>(encrypted_program.size()) &&
         read_file(folder.file("again.enc")) == encrypted_program && message[0] == '\0';
    return ok;
}

// What became of a call that waited in the file system while other calls went on.
struct stalled_outcome {
    std::int32_t result = -100;
    std::string message;
    bool others_ok = false;
};

// Runs call on a thread of its own; once is_waiting says that it waits in the file system
// (what names where), runs others, which must finish meanwhile, then lets the call go on with
// release.
template <typename Starts, typename Call, typename Waiting, typename Release, typename Others>
stalled_outcome beside_a_stalled_call(const char* what, Starts starts, Call call,
                                      Waiting is_waiting, Release release, Others others)
{
    stalled_outcome outcome;
    std::atomic<bool> stalled_call_done{false};
    char message[64] = "";
    std::thread blocked([&] {
        starts();
        outcome.result = call(message);
        stalled_call_done = true;
    });
    if (!wait_for(is_waiting)) {
        ADD_FAILURE() << "the call never waited in " << what;
        release();
        blocked.join();
        return outcome;
    }
    std::atomic<bool> others_done{false};
    std::thread other([&] {
        outcome.others_ok = others();
        others_done = true;
    });
    EXPECT_TRUE(wait_for([&] { return others_done.load(); }))
        << "the other thread's calls waited for the call waiting in " << what;
    EXPECT_FALSE(stalled_call_done.load()) << what << " did not wait after all";
    // The stalled call goes on to its ordinary result.
    release();
    blocked.join();
    other.join();
    outcome.message = message;
    return outcome;
}

TEST(blocking_open, a_file_export_waiting_in_its_open_stalls_no_other_thread)
{
    const bytes program = random_bytes(500, 12);
    const bytes encrypted_program = encrypted(program);
    struct row {
        const char* name;
        bool stalled_file_is_input; // the call reads it (else writes it)
        // The call on the stalled file; returns its result.
        std::int32_t (*call)(const std::string& stalled, const scratch_folder& folder,
                             char* message);
        std::int32_t expected; // once released, with the program's encryption as input
    };
    const row rows[] = {
        {"decode_cnc_file reading it", true,
         [](const std::string& stalled, const scratch_folder&, char* message) {
             char buffer[64];
             return library().decode_cnc_file(buffer, stalled.c_str(), 0, 64, key, message);
         },
#ifdef _WIN32
         64},
#else
         0}, // a FIFO cannot be positioned: no bytes and no message
#endif
        {"encode_cnc_file reading it", true,
         [](const std::string& stalled, const scratch_folder& folder, char* message) {
             return library().encode_cnc_file(stalled.c_str(), folder.file("out.enc").c_str(), key,
                                              message);
         },
         static_cast<std::int32_t>(
             varnel::round_up_to_block(static_cast<std::uint32_t>(encrypted_program.size())))},
        {"encode_cnc_file writing it", false,
         [](const std::string& stalled, const scratch_folder& folder, char* message) {
             return library().encode_cnc_file(folder.file("program.nc").c_str(), stalled.c_str(),
                                              key, message);
         },
         static_cast<std::int32_t>(encrypted_program.size())},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_folder folder;
        write_file(folder.file("program.nc"), program);
        write_file(folder.file("program.enc"), encrypted_program);
        stalled_file stalled(folder);
        ASSERT_TRUE(stalled.ready());

        bytes written;
        const stalled_outcome outcome = beside_a_stalled_call(
            "its open", [&] { stalled.opener_starts(); },
            [&](char* message) { return r.call(stalled.path(), folder, message); },
            [&] { return stalled.opener_is_waiting(); },
            [&] {
                if (r.stalled_file_is_input) {
                    stalled.release_reader(encrypted_program);
                } else {
                    written = stalled.release_writer();
                }
            },
            [&] { return other_threads_work(folder, program); });
        EXPECT_TRUE(outcome.others_ok);
        EXPECT_EQ(outcome.result, r.expected) << outcome.message;
        EXPECT_EQ(outcome.message, "");
        if (!r.stalled_file_is_input) {
#ifdef _WIN32
            written = read_file(stalled.path());
#endif
            EXPECT_EQ(written, encrypted_program);
        }
    }
}

TEST(blocking_transfer, a_file_export_waiting_in_a_read_or_write_stalls_no_other_thread)
{
    // More than a FIFO holds, so that a writer waits for room.
    const bytes program = random_bytes(200 * 1024, 13);
    const bytes encrypted_program = encrypted(program);
    const bytes small_program = random_bytes(500, 12);
    struct row {
        const char* name;
        bool stalled_file_is_input;
        bool needs_a_disk_file; // read at an offset
        std::int32_t (*call)(const std::string& stalled, const scratch_folder& folder,
                             char* message);
        bytes (*input)(const bytes& program, const bytes& encrypted_program);
        std::int32_t expected;
    };
    const row rows[] = {
        {"decode_cnc_file reading it", true, true,
         [](const std::string& stalled, const scratch_folder&, char* message) {
             char buffer[64];
             return library().decode_cnc_file(buffer, stalled.c_str(), 0, 64, key, message);
         },
         [](const bytes&, const bytes& ciphertext) { return ciphertext; }, 64},
        {"encode_cnc_file reading it", true, false,
         [](const std::string& stalled, const scratch_folder& folder, char* message) {
             return library().encode_cnc_file(stalled.c_str(), folder.file("out.enc").c_str(), key,
                                              message);
         },
         [](const bytes& plaintext, const bytes&) { return plaintext; },
         static_cast<std::int32_t>(encrypted_program.size())},
        {"encode_cnc_file writing it", false, false,
         [](const std::string& stalled, const scratch_folder& folder, char* message) {
             return library().encode_cnc_file(folder.file("big.nc").c_str(), stalled.c_str(), key,
                                              message);
         },
         [](const bytes&, const bytes&) { return bytes(); },
         static_cast<std::int32_t>(encrypted_program.size())},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_folder folder;
        write_file(folder.file("program.nc"), small_program);
        write_file(folder.file("program.enc"), encrypted(small_program));
        write_file(folder.file("big.nc"), program);
        stalled_stream stalled(folder, encrypted_program.size());
        ASSERT_TRUE(stalled.ready());
        if (r.needs_a_disk_file && !stalled.reads_as_a_file()) {
            continue; // a FIFO cannot be read at an offset: decode_cnc_file gives up at once
        }
        stalled.put(r.input(program, encrypted_program));

        bytes written;
        const stalled_outcome outcome = beside_a_stalled_call(
            "a read or a write", [&] { stalled.caller_starts(); },
            [&](char* message) { return r.call(stalled.path(), folder, message); },
            [&] { return stalled.caller_is_waiting(); },
            [&] {
                if (r.stalled_file_is_input) {
                    stalled.release_reader();
                } else {
                    written = stalled.release_writer();
                }
            },
            [&] { return other_threads_work(folder, small_program); });
        EXPECT_TRUE(outcome.others_ok);
        EXPECT_EQ(outcome.result, r.expected) << outcome.message;
        EXPECT_EQ(outcome.message, "");
        if (!r.stalled_file_is_input) {
            if (written.empty()) {
                written = stalled.written();
            }
            EXPECT_EQ(written, encrypted_program);
        } else if (!r.needs_a_disk_file) {
            EXPECT_EQ(read_file(folder.file("out.enc")), encrypted_program);
        }
    }
}

} // namespace
