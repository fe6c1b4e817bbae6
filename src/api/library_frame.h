#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "cipher/key_schedule_cache.h"
#include "cipher/secure_wipe.h"
#include "file/encrypt_stream.h"

namespace varnel {

// The cipher of the process: every cipher call finds its key's schedule there, or has it
// expanded there. It holds the schedules of the last few keys, each allocated when its key
// comes in and wiped when evicted and no call uses it any more, and at unload.
extern key_schedule_cache shared_cipher;

// Belongs to decode_cnc_file alone; keeps its value from one call to the next.
extern std::atomic<std::int32_t> last_result;

constexpr std::int32_t max_key_length = 56;
constexpr std::size_t work_buffer_size = 256;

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

// Puts the message into the caller's buffer, terminator included and nothing after it, and
// returns code.
std::int32_t fail(char* caller_message, message_id id, std::int32_t code = result::none);

// What an argument check found: code 0 when the argument passed ({}), else the result code and
// the message that says why.
struct check_result {
    std::int32_t code;
    message_id message;
};

// no_key or key_too_long, or 0. Counts bytes, not characters.
check_result validate_key(const char* key);

// The key's bytes, for a cipher call to work from: copied once, and no more than the longest
// key's, so that a host changing its key string during the call gets a schedule of exactly the
// bytes it was expanded from, and no write past the copy.
class key_copy {
public:
    explicit key_copy(const char* key)
        : length_(
              static_cast<std::int32_t>(std::min<std::size_t>(std::strlen(key), max_key_length)))
    {
        std::memcpy(bytes_, key, static_cast<std::size_t>(length_));
        if (length_ == 0) {
            bytes_[length_++] = 0; // emptied since its check; the expansion needs a byte
        }
    }
    ~key_copy() { secure_wipe(bytes_, static_cast<std::size_t>(length_)); }
    key_copy(const key_copy&) = delete;
    key_copy& operator=(const key_copy&) = delete;
    const unsigned char* bytes() const { return bytes_; }
    std::int32_t length() const { return length_; }

private:
    std::int32_t length_;
    unsigned char bytes_[max_key_length];
};

// A schedule of a key that passed validate_key, for work that reads or writes a file; no
// lock is held meanwhile. A key among the last few is not expanded again.
key_schedule_cache::lease lease_key_schedule(const char* key);

// Runs work(const blowfish_cipher&) with a schedule of a key that passed validate_key; for
// work in memory that is short and does not wait.
template <typename Work> void use_key_schedule_briefly(const char* key, Work&& work)
{
    const key_copy copy(key);
    shared_cipher.use_briefly(copy.bytes(), copy.length(), work);
}

// encode_cnc_file's chunk, its own for each call: too large for a small host thread's stack,
// so taken from the heap, or when there is no memory left, the library's own, one call at a
// time. It holds plaintext: its user wipes what it put there.
class encode_chunk {
public:
    encode_chunk();
    unsigned char (&bytes())[chunk_size];

private:
    struct chunk {
        unsigned char bytes[chunk_size];
    };
    std::unique_ptr<chunk> own_;
    std::unique_lock<std::mutex> spare_;
};

} // namespace varnel
