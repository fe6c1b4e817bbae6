#include "testkit/bytes.h"

#include <random>

namespace varnel_testkit {

bytes from_hex(const std::string& hex)
{
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bytes random_bytes(std::size_t count, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    bytes out(count);
    for (auto& b : out) {
        b = static_cast<unsigned char>(generator());
    }
    return out;
}

} // namespace varnel_testkit
