#include <cstdio>

#include "VarnelEncrypt.h"
#include "api/library_frame.h"
#include "file/encrypted_file_reader.h"

using namespace varnel;

namespace {

std::int32_t check_window(message_work_buffer& work, std::int32_t offset, std::int32_t length)
{
    if (offset < 0) {
        put_message(work, message_id::offset_negative);
        return result::offset_negative;
    }
    if (length < 0) {
        put_message(work, message_id::length_negative);
        return result::length_negative;
    }
    work[0] = '\0';
    return 0;
}

} // namespace

extern "C" int32_t VARNEL_CALL decode_cnc_file(char* buffer, const char* path, int32_t offset,
                                               int32_t length, const char* key, char* message)
{
    message_work_buffer work = {};
    // A rejected key gives 0 here, not its own code: hosts rely on that.
    if (validate_key(key, work) != 0) {
        copy_message(message, work);
        return result::none;
    }
    const std::int32_t window_check = check_window(work, offset, length);
    if (window_check != 0) {
        last_result.store(window_check, std::memory_order_relaxed);
        copy_message(message, work);
        return window_check;
    }

    encrypted_file_reader reader{nullptr, 0, nullptr};
    if (!reader.open(path)) {
        last_result.store(result::none, std::memory_order_relaxed);
        // Without a message this would look exactly like an empty window.
        put_message(work, message_id::cannot_open_input);
        copy_message(message, work);
        return result::none;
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
        put_message(work, message_id::cannot_read_input);
        copy_message(message, work);
    }
    return count;
}
