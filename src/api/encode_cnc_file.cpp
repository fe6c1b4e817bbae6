#include <cstdio>

#include "VarnelEncrypt.h"
#include "api/library_frame.h"
#include "cipher/secure_wipe.h"
#include "file/encrypt_stream.h"
#include "file/file_identity.h"

using namespace varnel;

extern "C" int32_t VARNEL_CALL encode_cnc_file(const char* input_path, const char* output_path,
                                               const char* key, char* message)
{
    std::FILE* input = std::fopen(input_path, "rb");
    // Opening the output truncates it: were it the input, the program would be lost unread.
    if (same_existing_file(input_path, output_path)) {
        if (input == nullptr) {
            return fail(message, message_id::cannot_open_input);
        }
        std::fclose(input);
        return fail(message, message_id::cannot_open_output);
    }
    std::FILE* output = std::fopen(output_path, "wb");
    if (input == nullptr) {
        if (output != nullptr) {
            std::fclose(output);
        }
        return fail(message, message_id::cannot_open_input);
    }
    if (output == nullptr) {
        std::fclose(input);
        return fail(message, message_id::cannot_open_output);
    }
    const check_result key_check = validate_key(key);
    if (key_check.code != 0) {
        std::fclose(input);
        std::fclose(output);
        return fail(message, key_check.message, key_check.code);
    }

    encrypt_outcome outcome;
    {
        const auto schedule = lease_key_schedule(key);
        encode_chunk chunk;
        outcome = encrypt_stream(input, output, schedule.cipher(), chunk.bytes());
        secure_wipe(chunk.bytes(), outcome.chunk_used);
    }
    std::fclose(input);
    // A full disk may show only when the buffered rest is written out.
    if (std::fclose(output) != 0 && outcome.status == encrypt_status::complete) {
        outcome.status = encrypt_status::write_failed;
    }
    switch (outcome.status) {
    case encrypt_status::complete:
        return static_cast<std::int32_t>(outcome.written);
    case encrypt_status::read_failed:
        return fail(message, message_id::cannot_read_input);
    case encrypt_status::write_failed:
        return fail(message, message_id::cannot_write_output);
    case encrypt_status::too_large:
        return fail(message, message_id::input_too_large);
    }
    return result::none;
}
