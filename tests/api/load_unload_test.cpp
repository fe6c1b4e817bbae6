#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cipher/blowfish_cipher.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#endif

using namespace varnel_test;

namespace {

#ifdef _WIN32
using module_handle = HMODULE;
module_handle load(const std::string& path)
{
    return LoadLibraryA(path.c_str());
}
void* find(module_handle module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}
void unload(module_handle module)
{
    FreeLibrary(module);
}
bool still_loaded(const std::string&)
{
    return GetModuleHandleA(library_file_name()) != nullptr;
}
#else
using module_handle = void*;
module_handle load(const std::string& path)
{
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* find(module_handle module, const char* name)
{
    return dlsym(module, name);
}
void unload(module_handle module)
{
    dlclose(module);
}
bool still_loaded(const std::string& path)
{
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module != nullptr) {
        dlclose(module);
    }
    return module != nullptr;
}
#endif

// What a host sees of its own process: open handles (file descriptors on Linux) and memory
// committed to it.
struct process_usage {
    std::int64_t handles;
    std::int64_t memory_bytes;
};

process_usage usage()
{
#ifdef _WIN32
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return {static_cast<std::int64_t>(handles), static_cast<std::int64_t>(counters.PagefileUsage)};
#else
    std::int64_t handles = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++handles;
    }
    // Fields: total size, resident, shared, text, library, data and stack; in pages.
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
    statm >> size >> resident >> shared >> text >> library >> data;
    return {handles, data * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE))};
#endif
}

const char* const key = "spindle 2";

varnel_test::bytes encrypted_line(const std::string& line)
{
    varnel::blowfish_cipher cipher;
    cipher.set_key(reinterpret_cast<const unsigned char*>(key),
                   static_cast<std::int32_t>(std::strlen(key)));
    bytes out(varnel::round_up_to_block(static_cast<std::uint32_t>(line.size())));
    cipher.encrypt_buffer(reinterpret_cast<const unsigned char*>(line.data()), out.data(),
                          static_cast<std::uint32_t>(line.size()));
    return out;
}

// Loads the library, calls two exports, unloads it: an empty text when all went well,
// otherwise what went wrong.
std::string one_cycle(const std::string& path, const bytes& line)
{
    module_handle module = load(path);
    if (module == nullptr) {
        return "the library did not load";
    }
    auto* decode_line = reinterpret_cast<decltype(&::decode_line)>(find(module, "decode_line"));
    auto* get_version = reinterpret_cast<decltype(&::get_version)>(find(module, "get_version"));
    std::string failure;
    char text[256] = {};
    char version[VARNEL_VERSION_TEXT_SIZE] = {};
    if (decode_line == nullptr || get_version == nullptr) {
        failure = "exports missing";
    } else if (decode_line(static_cast<std::int32_t>(line.size()),
                           reinterpret_cast<const char*>(line.data()), text, key) != 1 ||
               std::string(text) != "N20 G01 X5") {
        failure = "decode_line failed";
    } else if (get_version(version) != 1 || std::string(version) != "1.0.0.5") {
        failure = "get_version failed";
    }
    unload(module);
    if (failure.empty() && still_loaded(path)) {
        failure = "the library stayed loaded";
    }
    return failure;
}

TEST(load_unload, works_every_time_and_leaks_nothing_the_host_sees)
{
    const std::string path = beside_executable(library_file_name());
    const bytes line = encrypted_line("N20 G01 X5");
    ASSERT_FALSE(still_loaded(path)) << "loaded before the test began";

    // The first cycles settle the loader's own caches and the process heap.
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_EQ(one_cycle(path, line), "") << "warm-up cycle " << cycle;
    }
    const process_usage before = usage();
    constexpr int cycles = 500;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_EQ(one_cycle(path, line), "") << "cycle " << cycle;
    }
    const process_usage after = usage();

    // One handle or 4 KiB kept per load would show as 500 handles or 2 MiB.
    EXPECT_LE(after.handles - before.handles, 5) << before.handles << " -> " << after.handles;
    EXPECT_LE(after.memory_bytes - before.memory_bytes, 512 * 1024)
        << before.memory_bytes << " -> " << after.memory_bytes;
}

} // namespace
