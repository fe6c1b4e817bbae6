#pragma once

// Byte strings: the type every helper of the kit takes and gives, and the ways tests make them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel_testkit {

using bytes = std::vector<unsigned char>;

// "0A1b..." to its bytes; an odd last digit is ignored.
bytes from_hex(const std::string& hex);

// The same bytes for the same seed on every platform.
bytes random_bytes(std::size_t count, std::uint32_t seed);

} // namespace varnel_testkit
