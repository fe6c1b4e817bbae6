#include "testkit/oracle.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "cipher/blowfish_cipher.h"
#include "testkit/files.h"

namespace varnel_testkit {

namespace {

// A context per key, keyed once: the fuzz targets ask for every call, and a key schedule is
// dear. Each thread keeps its own, so that the oracle adds no synchronisation between the
// threads of a test, which would hide their races from ThreadSanitizer.
const varnel::blowfish_cipher& engine_keyed_with(const std::string& key)
{
    thread_local std::map<std::string, std::unique_ptr<varnel::blowfish_cipher>> engines;
    auto found = engines.find(key);
    if (found == engines.end()) {
        if (key.empty()) {
            throw std::invalid_argument("the engine takes no empty key");
        }
        if (engines.size() >= 256) {
            engines.clear();
        }
        auto cipher = std::make_unique<varnel::blowfish_cipher>();
        cipher->set_key(reinterpret_cast<const unsigned char*>(key.data()),
                        static_cast<std::int32_t>(key.size()));
        found = engines.emplace(key, std::move(cipher)).first;
    }
    return *found->second;
}

bytes padded(const bytes& data)
{
    bytes out(varnel::round_up_to_block(static_cast<std::uint32_t>(data.size())), 0);
    std::copy(data.begin(), data.end(), out.begin());
    return out;
}

// One block at a time through the block functions, which none of the engine's bulk paths
// replaces: the oracle checks those paths, so it must not run them.
template <bool encrypt> bytes transform_blocks(const std::string& key, const bytes& data)
{
    bytes out = padded(data);
    const varnel::blowfish_cipher& cipher = engine_keyed_with(key);
    for (std::size_t o = 0; o < out.size(); o += varnel::block_size) {
        unsigned char* b = &out[o];
        std::uint32_t halves[2];
        for (int h = 0; h < 2; ++h) {
            const unsigned char* q = b + 4 * h;
            halves[h] = std::uint32_t{q[0]} | std::uint32_t{q[1]} << 8 | std::uint32_t{q[2]} << 16 |
                        std::uint32_t{q[3]} << 24;
        }
        if (encrypt) {
            cipher.encrypt_block(halves[0], halves[1]);
        } else {
            cipher.decrypt_block(halves[0], halves[1]);
        }
        for (int h = 0; h < 2; ++h) {
            for (int i = 0; i < 4; ++i) {
                b[4 * h + i] = static_cast<unsigned char>(halves[h] >> (8 * i));
            }
        }
    }
    return out;
}

} // namespace

bytes engine_encrypt(const std::string& key, const bytes& plaintext)
{
    return transform_blocks<true>(key, plaintext);
}

bytes engine_decrypt(const std::string& key, const bytes& ciphertext)
{
    return transform_blocks<false>(key, ciphertext);
}

bytes swap_halves(bytes block)
{
    for (std::size_t i = 0; i + 4 <= block.size(); i += 4) {
        std::swap(block[i], block[i + 3]);
        std::swap(block[i + 1], block[i + 2]);
    }
    return block;
}

std::vector<known_answer> load_known_answers(const std::string& file_name)
{
    std::ifstream file(beside_executable(file_name));
    if (!file) {
        throw std::runtime_error("cannot open " + file_name);
    }
    std::vector<known_answer> answers;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string key, plaintext, ciphertext;
        fields >> key >> plaintext >> ciphertext;
        answers.push_back({from_hex(key), from_hex(plaintext), from_hex(ciphertext)});
    }
    return answers;
}

} // namespace varnel_testkit
