#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/handles.h"
#include "testkit/library.h"
#include "testkit/oracle.h"

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <unistd.h>

#include <fstream>
#endif

using namespace varnel_testkit;

namespace {

// What a host sees of its own process: open handles (file descriptors on Linux) and memory
// committed to it.
struct process_usage {
    std::int64_t handles;
    std::int64_t memory_bytes;
};

process_usage usage()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return {open_handle_count(), static_cast<std::int64_t>(counters.PagefileUsage)};
#else
    // Fields: total size, resident, shared, text, library, data and stack; in pages.
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
    statm >> size >> resident >> shared >> text >> library >> data;
    return {open_handle_count(), data * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE))};
#endif
}

const char* const key = "spindle 2";

// What went wrong calling two exports of the loaded library, or an empty text.
std::string call_exports(const loaded_library& lib, const std::string& path, const bytes& line)
{
    if (!library_is_loaded(path)) {
        return "a loaded library looks unloaded";
    }
    if (!lib.missing().empty()) {
        return "exports missing";
    }
    char text[256] = {};
    if (lib.exports().decode_line(static_cast<std::int32_t>(line.size()),
                                  reinterpret_cast<const char*>(line.data()), text, key) != 1 ||
        std::string(text) != "N20 G01 X5") {
        return "decode_line failed";
    }
    char version[VARNEL_VERSION_TEXT_SIZE] = {};
    if (lib.exports().get_version(version) != 1 || std::string(version) != "1.0.0.5") {
        return "get_version failed";
    }
    return "";
}

// Loads the library, calls two exports, unloads it: an empty text when all went well,
// otherwise what went wrong.
std::string one_cycle(const std::string& path, const bytes& line)
{
    std::string failure;
    {
        const loaded_library lib(path);
        if (!lib.loaded()) {
            return "the library did not load";
        }
        failure = call_exports(lib, path, line);
    }
    if (failure.empty() && library_is_loaded(path)) {
        failure = "the library stayed loaded";
    }
    return failure;
}

// Each cycle loads the library, calls two exports and unloads it; usage is measured after the
// first cycles settle the loader's own caches and the process heap.
class load_unload : public testing::Test {
protected:
    static constexpr int warm_up_cycles = 20;
    // More loads than a process has thread-local slots (1088 on Windows).
    static constexpr int measured_cycles = 1200;

    static void SetUpTestSuite()
    {
        const std::string path = beside_executable(library_file_name());
        const std::string text = "N20 G01 X5";
        const bytes line = engine_encrypt(key, bytes(text.begin(), text.end()));
#ifdef _WIN32
        // Kept loaded, as in most hosts: Wine keeps some 400 bytes of the host's memory each
        // time this system DLL loads and unloads with the library.
        LoadLibraryA("version.dll");
#endif
        if (library_is_loaded(path)) {
            failures_.push_back("loaded before the test began");
        }
        for (int cycle = 0; cycle < warm_up_cycles + measured_cycles; ++cycle) {
            if (cycle == warm_up_cycles) {
                before_ = usage();
            }
            const std::string failure = one_cycle(path, line);
            if (!failure.empty()) {
                failures_.push_back("cycle " + std::to_string(cycle) + ": " + failure);
            }
        }
        after_ = usage();
    }

    static std::vector<std::string> failures_;
    static process_usage before_;
    static process_usage after_;
};

std::vector<std::string> load_unload::failures_;
process_usage load_unload::before_;
process_usage load_unload::after_;

TEST_F(load_unload, every_cycle_loads_calls_both_exports_and_unloads)
{
    EXPECT_EQ(failures_, std::vector<std::string>{});
}

// One handle or 512 bytes kept per load would show as 1200 handles or 600 KiB.
TEST_F(load_unload, handles_stay_level)
{
    ASSERT_GT(before_.handles, 0) << "no handle count on this system";
    EXPECT_LE(after_.handles - before_.handles, 5) << before_.handles << " -> " << after_.handles;
}

TEST_F(load_unload, memory_stays_level)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's quarantine keeps freed memory; its leak checker reports "
                    "what the cycles leave behind when the program ends";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with every load of the library";
#endif
    ASSERT_GT(before_.memory_bytes, 0) << "no memory figure on this system";
    EXPECT_LE(after_.memory_bytes - before_.memory_bytes, 256 * 1024)
        << before_.memory_bytes << " -> " << after_.memory_bytes;
}

} // namespace
