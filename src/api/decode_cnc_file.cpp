#include <cstdio>

#include "VarnelEncrypt.h"
#include "api/library_frame.h"
#include "file/encrypted_file_reader.h"

using namespace varnel;

namespace {

check_result check_window(std::int32_t offset, std::int32_t length)
{
    if (offset < 0) {
        return {result::offset_negative, message_id::offset_negative};
    }
    if (length < 0) {
        return {result::length_negative, message_id::length_negative};
    }
    return {};
}

} // namespace

extern "C" int32_t VARNEL_CALL decode_cnc_file(char* buffer, const char* path, int32_t offset,
                                               int32_t length, const char* key, char* message)
{
    // A rejected key gives 0 here, not its own code: hosts rely on that.
    const check_result key_check = validate_key(key);
    if (key_check.code != 0) {
        return fail(message, key_check.message);
    }
    const check_result window_check = check_window(offset, length);
    if (window_check.code != 0) {
        last_result.store(window_check.code, std::memory_order_relaxed);
        return fail(message, window_check.message, window_check.code);
    }

    encrypted_file_reader reader{nullptr, 0, nullptr};
    if (!reader.open(path)) {
        last_result.store(result::none, std::memory_order_relaxed);
        // Without a message this would look exactly like an empty window.
        return fail(message, message_id::cannot_open_input);
    }
    reader.position = offset;
    std::int32_t count;
    if (round_up_to_block(static_cast<std::uint32_t>(offset) % block_size +
                          static_cast<std::uint32_t>(length)) <= read_window_size) {
        // One read: the blocks are in memory before the key's schedule is looked up, which
        // then needs no lease, whose count every thread reading with that key would write.
        count = static_cast<std::int32_t>(reader.read(
            reinterpret_cast<unsigned char*>(buffer), static_cast<std::uint32_t>(length),
            [](const void* key_text, unsigned char* data, std::uint32_t n) {
                use_key_schedule_briefly(
                    static_cast<const char*>(key_text),
                    [&](const blowfish_cipher& cipher) { cipher.decrypt_buffer(data, data, n); });
            },
            key));
    } else {
        const auto schedule = lease_key_schedule(key);
        reader.cipher = &schedule.cipher();
        count = static_cast<std::int32_t>(reader.read(reinterpret_cast<unsigned char*>(buffer),
                                                      static_cast<std::uint32_t>(length)));
    }
    const bool failed = reader.read_failed();
    reader.close();
    if (failed) {
        count = result::none;
    }
    last_result.store(count, std::memory_order_relaxed);
    if (failed) {
        // Without a message a read error would look like the end of the file.
        fail(message, message_id::cannot_read_input);
    }
    return count;
}
