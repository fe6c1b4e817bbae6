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

void put_message(message_work_buffer& work, message_id id)
{
    const char* text = message_text(id);
    std::memcpy(work, text, std::strlen(text) + 1);
}

void copy_message(char* caller_message, const message_work_buffer& work)
{
    std::memcpy(caller_message, work, std::strlen(work) + 1);
}

std::int32_t validate_key(const char* key, message_work_buffer& work)
{
    if (key == nullptr || key[0] == '\0') {
        put_message(work, message_id::no_key);
        return result::no_key;
    }
    // Stop counting past the limit: a key need not be terminated anywhere near it.
    std::size_t length = 0;
    while (length <= max_key_length && key[length] != '\0') {
        ++length;
    }
    if (length > max_key_length) {
        put_message(work, message_id::key_too_long);
        return result::key_too_long;
    }
    work[0] = '\0';
    return 0;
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
