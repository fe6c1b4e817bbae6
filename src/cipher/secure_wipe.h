#pragma once

#include <cstddef>

namespace varnel {

// Zeroes memory through a volatile pointer, so the compiler cannot drop the stores as dead
// even when the memory is never read again: keys and key schedules must not linger.
inline void secure_wipe(void* memory, std::size_t size)
{
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

} // namespace varnel
