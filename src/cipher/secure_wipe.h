#pragma once

#include <cstddef>
#include <cstring>

namespace varnel {

// Called through a volatile pointer, memset is opaque to the compiler, which then cannot drop
// the stores as dead even when the memory is never read again: keys and key schedules must
// not linger. A volatile byte loop would do the same ten times slower, a cost every call pays.
inline void* (*const volatile wipe_memset)(void*, int, std::size_t) = std::memset;

inline void secure_wipe(void* memory, std::size_t size)
{
    wipe_memset(memory, 0, size);
}

} // namespace varnel
