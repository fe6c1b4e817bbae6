// Hosts call the exports from small worker threads: a DNC server with many of them, an
// embedded host. A thread created with a 16 KiB stack calls each export, twice (the first call
// of a thread pays for lazy set-ups in the C library and the system). On Linux the stack is
// that size, so an export that needs more crashes the program; Wine gives every thread at
// least 1 MiB whatever it asks for, so there the test paints the stack below the caller, and
// after the call finds the deepest byte changed: the whole thread's use, from the top of its
// stack, the library's share and the C library's and the system's below it included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/library.h"
#include "testkit/oracle.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNEL_SANITIZED 1 // the sanitizers' own frames and redzones multiply stack use
#endif

using namespace varnel_testkit;

namespace {

constexpr std::size_t thread_stack = 16 * 1024;
constexpr unsigned char paint = 0xA5;

struct stack_range {
    std::uintptr_t low, high;
};

stack_range this_threads_stack()
{
#ifdef _WIN32
    // Windows 8 and later, Wine too; not in every SDK's headers.
    using limits_function = void(WINAPI*)(PULONG_PTR, PULONG_PTR);
    const auto limits = reinterpret_cast<limits_function>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetCurrentThreadStackLimits")));
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    if (limits != nullptr) {
        limits(&low, &high);
    }
    // The lowest pages of a reservation are its guard; stay clear of them.
    return {static_cast<std::uintptr_t>(low) + 3 * 4096, static_cast<std::uintptr_t>(high)};
#else
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return {reinterpret_cast<std::uintptr_t>(low) + 256,
            reinterpret_cast<std::uintptr_t>(low) + size};
#endif
}

// Paints the stack from below the caller's frame down to low, a page's first touch at its
// top, as a growing stack touches it. Returns the top of the paint.
__attribute__((noinline)) std::uintptr_t paint_stack(std::uintptr_t low)
{
    volatile unsigned char here = 0;
    // Well below this frame and its red zone.
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(&here) - 1024;
    for (std::uintptr_t p = top; p > low; --p) {
        *reinterpret_cast<volatile unsigned char*>(p) = paint;
    }
    return top;
}

__attribute__((noinline)) std::uintptr_t deepest_change(std::uintptr_t low, std::uintptr_t top)
{
    for (std::uintptr_t p = low + 1; p < top; ++p) {
        if (*reinterpret_cast<volatile unsigned char*>(p) != paint) {
            return p;
        }
    }
    return top;
}

struct export_call {
    const char* name;
    bool (*call)(void* context);
    bool ok = true;
    std::size_t deepest_use = 0; // bytes from the top of the thread's stack
};

struct fixture_data {
    std::string plain, encrypted, output;
    bytes program, line;
    char key[32];
};

bool call_encode(void* context)
{
    auto& d = *static_cast<fixture_data*>(context);
    char message[64] = "";
    return library().encode_cnc_file(d.plain.c_str(), d.output.c_str(), d.key, message) ==
               static_cast<std::int32_t>(d.program.size()) &&
           message[0] == '\0';
}

bool call_decode_file(void* context)
{
    auto& d = *static_cast<fixture_data*>(context);
    char buffer[1000];
    char message[64] = "";
    return library().decode_cnc_file(buffer, d.encrypted.c_str(), 5, 1000, d.key, message) ==
               1000 &&
           std::memcmp(buffer, d.program.data() + 5, 1000) == 0 && message[0] == '\0';
}

bool call_decode_line(void* context)
{
    auto& d = *static_cast<fixture_data*>(context);
    char text[256];
    return library().decode_line(static_cast<std::int32_t>(d.line.size()),
                                 reinterpret_cast<const char*>(d.line.data()), text, d.key) == 1 &&
           std::strcmp(text, "N10 G01 X1.5 F300") == 0;
}

bool call_get_version(void*)
{
    char version[VARNEL_VERSION_TEXT_SIZE] = "";
    return library().get_version(version) == 1 && std::strcmp(version, "1.0.0.5") == 0;
}

bool call_writefile(void*)
{
    char second[8] = "abcdefg";
    return library().writefile("G01\n", 4, second, 7) == 1 && std::strcmp(second, "ok2") == 0;
}

struct thread_work {
    std::vector<export_call>* calls;
    fixture_data* data;
    std::size_t stack_size = 0;
};

void run_calls(thread_work& work)
{
    const stack_range stack = this_threads_stack();
    work.stack_size = stack.high - stack.low;
    // Deep enough to show a call that needs several times the budget.
    const std::uintptr_t low =
        stack.high - stack.low > 4 * thread_stack ? stack.high - 4 * thread_stack : stack.low;
    for (export_call& c : *work.calls) {
        for (int time = 0; time < 2; ++time) {
            const std::uintptr_t top = paint_stack(low);
            c.ok = c.call(work.data) && c.ok;
            const std::size_t use = stack.high - deepest_change(low, top);
            c.deepest_use = use > c.deepest_use ? use : c.deepest_use;
        }
    }
}

#ifdef _WIN32
DWORD WINAPI thread_entry(void* work)
{
    run_calls(*static_cast<thread_work*>(work));
    return 0;
}
#else
void* thread_entry(void* work)
{
    run_calls(*static_cast<thread_work*>(work));
    return nullptr;
}
#endif

// Runs work on a new thread created as a host creates a small worker thread.
bool run_on_small_thread(thread_work& work)
{
#ifdef _WIN32
    HANDLE thread = CreateThread(nullptr, thread_stack, thread_entry, &work,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        return false;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    const bool sized = pthread_attr_setstacksize(&attributes, thread_stack) == 0;
    pthread_t thread;
    const bool started = sized && pthread_create(&thread, &attributes, thread_entry, &work) == 0;
    pthread_attr_destroy(&attributes);
    return started && pthread_join(thread, nullptr) == 0;
#endif
}

TEST(small_stack, every_export_runs_on_a_16_kib_thread_stack)
{
#ifdef VARNEL_SANITIZED
    GTEST_SKIP() << "the sanitizers' instrumentation needs stack of its own";
#endif
    scratch_folder folder;
    fixture_data data;
    std::strcpy(data.key, "Mill-7 spindle");
    // Several chunks of encode_cnc_file's, so that a chunk on the stack would show.
    data.program = random_bytes(100 * 1024, 16);
    const bytes encrypted = engine_encrypt(data.key, data.program);
    data.plain = folder.file("program.nc");
    data.encrypted = folder.file("program.enc");
    data.output = folder.file("out.enc");
    write_file(data.plain, data.program);
    write_file(data.encrypted, encrypted);
    const std::string line = "N10 G01 X1.5 F300";
    data.line = engine_encrypt(data.key, bytes(line.begin(), line.end()));

#ifndef _WIN32
    // writefile's dump goes to the current directory here.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
#endif
    std::vector<export_call> calls = {
        {"(the thread alone)", [](void*) { return true; }},
        {"encode_cnc_file", call_encode},
        {"decode_cnc_file", call_decode_file},
        {"decode_line", call_decode_line},
        {"get_version", call_get_version},
        {"writefile", call_writefile},
    };
    thread_work work{&calls, &data};
    const bool ran = run_on_small_thread(work);
#ifndef _WIN32
    std::filesystem::current_path(previous);
#endif
    ASSERT_TRUE(ran);

    std::printf("small_stack: thread created with %zu bytes, its stack %zu bytes above the guard\n",
                thread_stack, work.stack_size);
    for (const export_call& c : calls) {
        std::printf("small_stack: %-18s %6zu bytes of stack at the deepest\n", c.name,
                    c.deepest_use);
        EXPECT_TRUE(c.ok) << c.name << " gave a wrong result";
        EXPECT_LE(c.deepest_use, thread_stack) << c.name;
    }
    EXPECT_EQ(read_file(data.output), encrypted);
}

} // namespace
