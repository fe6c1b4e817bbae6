#include <cstring>

#include "VarnelEncrypt.h"
#include "api/library_frame.h"
#include "cipher/secure_wipe.h"

using namespace varnel;

extern "C" int32_t VARNEL_CALL decode_line(int32_t length, const char* cipher_bytes, char* text,
                                           const char* key)
{
    unsigned char output[work_buffer_size] = {};
    // It has no message buffer: a rejected key tells only by its code.
    const check_result key_check = validate_key(key);
    if (key_check.code != 0) {
        return key_check.code;
    }
    if (length <= 0 || length > static_cast<std::int32_t>(work_buffer_size)) {
        return result::bad_line_length;
    }

    use_key_schedule_briefly(key, [&](const blowfish_cipher& cipher) {
        cipher.decrypt_buffer(reinterpret_cast<const unsigned char*>(cipher_bytes), output,
                              static_cast<std::uint32_t>(length));
    });
    // A line cut short could move an axis to a wrong coordinate: no text rather than a
    // truncated one.
    const void* end = std::memchr(output, 0, sizeof output);
    if (end == nullptr) {
        secure_wipe(output, sizeof output);
        return result::bad_line_length;
    }
    const auto size = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - output) + 1;
    std::memcpy(text, output, size);
    secure_wipe(output, sizeof output);
    return result::success;
}
