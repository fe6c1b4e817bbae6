// decode_line with any length, bytes and key: every result is one the header gives, the text is
// the decryption up to its first zero byte, and nothing outside the documented bytes is read or
// written.
#include <algorithm>
#include <cstring>

#include "VarnelEncrypt.h"
#include "cipher/blowfish_cipher.h"
#include "fuzz_support.h"
#include "testkit/guarded.h"
#include "testkit/oracle.h"

using namespace varnel_fuzz;
using namespace varnel_testkit;

namespace {

constexpr std::size_t text_size = 256;

void one_call(input& in)
{
    const key_argument key(in);
    const std::int32_t length = in.length_like();
    const std::uint8_t flags = in.byte();
    const bool in_place = (flags & 1) != 0;
    const bool from_plaintext = (flags & 2) != 0;

    // Exactly the bytes the header says are read: round_up_to_block(length).
    const bool length_accepted = length >= 1 && length <= static_cast<std::int32_t>(text_size);
    const std::size_t covered =
        length_accepted ? varnel::round_up_to_block(static_cast<std::uint32_t>(length)) : 0;
    bytes encrypted = in.take(covered);
    if (from_plaintext && key.valid()) {
        // Readable text under the call's key, so that the success path is reached often.
        encrypted = engine_encrypt(key.text(), encrypted);
        encrypted.resize(covered);
    }

    guarded text(text_size);
    guarded source(in_place ? 0 : covered);
    char* cipher_bytes = in_place ? text.data() : source.data();
    if (covered > 0) {
        std::memcpy(cipher_bytes, encrypted.data(), covered);
    }
    const guarded before = [&] {
        guarded copy(text_size);
        std::memcpy(copy.data(), text.data(), text_size);
        return copy;
    }();

    std::int32_t expected = 1;
    bytes decrypted(text_size, 0);
    std::size_t text_length = 0;
    if (key.absent_or_empty()) {
        expected = -1;
    } else if (key.too_long() || covered == 0) {
        expected = -4;
    } else {
        const bytes all = engine_decrypt(key.text(), encrypted);
        std::copy(all.begin(), all.end(), decrypted.begin());
        const auto zero = std::find(decrypted.begin(), decrypted.end(), 0);
        if (zero == decrypted.end()) {
            expected = -4; // no end inside the work buffer
        } else {
            text_length = static_cast<std::size_t>(zero - decrypted.begin());
        }
    }

    const std::int32_t result = decode_line(length, cipher_bytes, text.data(), key.pointer());

    VARNEL_FUZZ_CHECK(result == expected);
    const std::size_t written = expected == 1 ? text_length + 1 : 0;
    VARNEL_FUZZ_CHECK(std::memcmp(text.data(), decrypted.data(), written) == 0);
    VARNEL_FUZZ_CHECK(
        std::memcmp(text.bytes_at(written), before.bytes_at(written), text_size - written) == 0);
    if (!in_place) {
        VARNEL_FUZZ_CHECK(covered == 0 ||
                          std::memcmp(source.data(), encrypted.data(), covered) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input in(data, size);
    // Several calls per input, so that keys alternate and repeat from call to call.
    for (int call = 0; call < 16 && !in.empty(); ++call) {
        one_call(in);
    }
    return 0;
}
