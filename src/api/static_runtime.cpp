// The DLL carries its own copy of the mingw-w64 runtime (libgcc, libstdc++, winpthreads). Left
// alone, that copy keeps process resources at every unload: after about a thousand loads in one
// host the 32-bit DLL runs out of thread-local slots and the host dies.
#include <pthread.h>
#include <windows.h>

// Releases libstdc++'s emergency exception pool; declared by no header.
namespace __gnu_cxx {
void __freeres() noexcept;
} // namespace __gnu_cxx

namespace {

// Without this, every unload would leave the pool (some KiB) in the host's heap.
struct runtime_release {
    ~runtime_release() { __gnu_cxx::__freeres(); }
} release_at_unload;

} // namespace

// The DLL is linked with --wrap=pthread_once, so the runtime's one-time initialisations come
// here. winpthreads' own pthread_once gives the calling thread a thread record (a thread-local
// slot and two handles) that nothing frees when the DLL unloads; the 32-bit unwinder runs one at
// every load. Same storage and states as the caller's PTHREAD_ONCE_INIT (0): 1 running, 2 done.
extern "C" int __wrap_pthread_once(pthread_once_t* once, void (*initialise)(void))
{
    volatile long* state = once;
    if (InterlockedCompareExchange(state, 1, 0) == 0) {
        initialise();
        InterlockedExchange(state, 2);
        return 0;
    }
    while (InterlockedCompareExchange(state, 2, 2) != 2) {
        SwitchToThread();
    }
    return 0;
}
