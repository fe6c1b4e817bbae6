#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cipher/key_schedule_cache.h"
#include "file/encrypt_stream.h"

namespace varnel {

// The cipher of the process: every cipher call keys it and works through the context it
// gives back. It holds the schedules of the last few keys, allocated at load and wiped when
// evicted and at unload.
extern key_schedule_cache shared_cipher;

// Belongs to decode_cnc_file alone; keeps its value from one call to the next.
extern std::int32_t last_result;

constexpr std::int32_t max_key_length = 56;
constexpr std::size_t work_buffer_size = 256;
using message_work_buffer = char[work_buffer_size];

// Result codes of the exports; the header documents which export returns which.
namespace result {
constexpr std::int32_t success = 1;
constexpr std::int32_t none = 0;
constexpr std::int32_t no_key = -1;
constexpr std::int32_t length_negative = -2;
constexpr std::int32_t offset_negative = -3;
constexpr std::int32_t key_too_long = -4;
constexpr std::int32_t bad_line_length = -4;
} // namespace result

// Every message the library gives. Keep message_text in step when adding one; each text with
// its terminator must fit the caller's 33-byte message buffer.
enum class message_id {
    no_key,
    key_too_long,
    cannot_open_input,
    cannot_open_output,
    offset_negative,
    length_negative,
    cannot_read_input,
    cannot_write_output,
    input_too_large,
};

constexpr std::size_t caller_message_size = 33;

const char* message_text(message_id id);

// Writes the message into a work buffer, terminator included.
void put_message(message_work_buffer& work, message_id id);

// Copies a work buffer's message, terminator included, and nothing after it.
void copy_message(char* caller_message, const message_work_buffer& work);

// 0, or no_key / key_too_long with the message left in work. Counts bytes, not characters.
std::int32_t validate_key(const char* key, message_work_buffer& work);

// Held by the cipher exports while they use shared_cipher, last_result or the encode chunk,
// which an overlapping call would change under them. Never held across opening a file: an
// open can block for as long as the file system likes (a FIFO with no writer, a share that
// does not answer), and every other thread's call would wait with it.
class cipher_lock {
public:
    cipher_lock();

private:
    std::lock_guard<std::mutex> guard_;
};

// Keys shared_cipher with a key that passed validate_key, from a copy that is wiped
// afterwards, and returns the context to work through while the lock is held. A key among
// the last few is not expanded again.
const blowfish_cipher& key_shared_cipher(const cipher_lock& held, const char* key);

// encode_cnc_file's chunk, the library's own so that the call needs little of the host
// thread's stack. Used only under the lock; the user wipes what it put there, since it holds
// plaintext.
unsigned char (&encode_chunk(const cipher_lock& held))[chunk_size];

} // namespace varnel
