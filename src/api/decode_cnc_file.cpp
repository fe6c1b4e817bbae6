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
        {
            const cipher_lock lock;
            last_result = window_check;
        }
        copy_message(message, work);
        return window_check;
    }

    // Opened before the lock, which a blocking open must not hold.
    encrypted_file_reader reader{nullptr, 0, nullptr};
    if (!reader.open(path)) {
        {
            const cipher_lock lock;
            last_result = result::none;
        }
        // Without a message this would look exactly like an empty window.
        put_message(work, message_id::cannot_open_input);
        copy_message(message, work);
        return result::none;
    }
    // No seek: read moves the stream to the window's first block itself, and each move of
    // the unbuffered stream is a system call.
    reader.position = offset;
    std::int32_t count;
    bool failed;
    {
        const cipher_lock lock;
        reader.cipher = &key_shared_cipher(lock, key);
        last_result = static_cast<std::int32_t>(reader.read(
            reinterpret_cast<unsigned char*>(buffer), static_cast<std::uint32_t>(length)));
        failed = reader.read_failed();
        if (failed) {
            last_result = result::none;
        }
        count = last_result;
    }
    reader.close();
    if (failed) {
        // Without a message a read error would look like the end of the file.
        put_message(work, message_id::cannot_read_input);
        copy_message(message, work);
    }
    return count;
}
