#pragma once

#include <cstdint>

namespace varnel {

// The published Blowfish initial values; set_key starts from these on every call.
extern const std::uint32_t initial_p_array[18];
extern const std::uint32_t initial_s_boxes[1024];

} // namespace varnel
