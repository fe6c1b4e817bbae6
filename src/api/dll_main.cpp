// The library's set-up and clean-up live in static initialisation and termination (the cipher
// tables are built before the attach notification and released after detach), so the entry
// routine has nothing to do.
#ifdef _WIN32
#include <windows.h>

// Releases libstdc++'s emergency exception pool; declared by no header.
namespace __gnu_cxx {
void __freeres() noexcept;
} // namespace __gnu_cxx

namespace {

// libstdc++ is linked into the DLL, so its emergency exception pool belongs to this module:
// without this, every unload would leave the pool in the host's heap.
struct runtime_release {
    ~runtime_release() { __gnu_cxx::__freeres(); }
} release_at_unload;

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif
