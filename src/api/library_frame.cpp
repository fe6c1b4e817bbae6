#include "api/library_frame.h"

#include <new>

namespace varnel {

namespace {

std::mutex spare_chunk_in_use;
unsigned char spare_chunk[chunk_size];

} // namespace

key_schedule_cache shared_cipher;
std::atomic<std::int32_t> last_result{0};

const char* message_text(message_id id)
{
    switch (id) {
    case message_id::no_key:
        return "No key defined";
    case message_id::key_too_long:
        return "Key is longer than 56 characters";
    case message_id::cannot_open_input:
        return "Could not open input file";
    case message_id::cannot_open_output:
        return "Could not open output file";
    case message_id::offset_negative:
        return "File offset was negative";
    case message_id::length_negative:
        return "File length was negative";
    case message_id::cannot_read_input:
        return "Could not read input file";
    case message_id::cannot_write_output:
        return "Could not write output file";
    case message_id::input_too_large:
        return "Input file is too large";
    }
    return "";
}

std::int32_t fail(char* caller_message, message_id id, std::int32_t code)
{
    const char* text = message_text(id);
    std::memcpy(caller_message, text, std::strlen(text) + 1);
    return code;
}

check_result validate_key(const char* key)
{
    if (key == nullptr || key[0] == '\0') {
        return {result::no_key, message_id::no_key};
    }
    // Stop counting past the limit: a key need not be terminated anywhere near it.
    std::size_t length = 0;
    while (length <= max_key_length && key[length] != '\0') {
        ++length;
    }
    if (length > max_key_length) {
        return {result::key_too_long, message_id::key_too_long};
    }
    return {};
}

key_schedule_cache::lease lease_key_schedule(const char* key)
{
    const key_copy copy(key);
    return shared_cipher.lease_for(copy.bytes(), copy.length());
}

encode_chunk::encode_chunk() : own_(new (std::nothrow) chunk)
{
    if (own_ == nullptr) {
        spare_ = std::unique_lock<std::mutex>(spare_chunk_in_use);
    }
}

unsigned char (&encode_chunk::bytes())[chunk_size]
{
    return own_ != nullptr ? own_->bytes : spare_chunk;
}

} // namespace varnel
