#include "testkit/handles.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnel_testkit {

long open_handle_count()
{
#ifdef _WIN32
    // Wine's GetProcessHandleCount answers 0, and reading its system handle table crashes its
    // server ([handle-count] in cmake/wine.cmake). Wine gives a new handle the lowest free slot
    // (values 4, 8, ...), so probing each slot up to a long run of free ones finds every handle
    // a call can have left open.
    DWORD reported = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &reported) && reported > 0) {
        return static_cast<long>(reported);
    }
    constexpr int free_run = 1024;
    long count = 0;
    int free_since = 0;
    for (std::uintptr_t value = 4; free_since < free_run; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            free_since = 0;
        } else {
            ++free_since;
        }
    }
    // A running process holds some handles: none found means the probe does not work here.
    if (count == 0) {
        throw std::runtime_error("no handle of this process found: handles cannot be counted");
    }
    return count;
#else
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
#endif
}

} // namespace varnel_testkit
