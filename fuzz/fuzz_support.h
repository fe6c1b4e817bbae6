#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Helpers shared by the fuzz targets. Each target is built twice: as a libFuzzer program (the
// "fuzz" preset) and as a replay program that runs the seed corpus under CTest in every preset.
namespace varnel_fuzz {

using bytes = std::vector<unsigned char>;

// Ends the run with a message; libFuzzer keeps the input that got here, a replay fails.
[[noreturn]] void fail(const char* condition, const char* file, int line);

#define VARNEL_FUZZ_CHECK(condition)                                                               \
    ((condition) ? (void)0 : ::varnel_fuzz::fail(#condition, __FILE__, __LINE__))

// Takes typed values from the front of a fuzz input. Past its end every value is zero, so that
// every input, however short, means something.
class input {
public:
    input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return used_ >= size_; }
    std::uint8_t byte();
    std::uint16_t u16();
    std::int32_t i32();
    bytes take(std::size_t count);

    // A signed length or offset: mostly small, often at a block or window edge, sometimes
    // negative or near the ends of the 32-bit range.
    std::int32_t length_like();

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// A key as a host passes it, chosen by the input: null, empty, one of a ring of fixed keys that
// differ in one byte, in length only, or not at all, or bytes from the input. Every key lands
// either in one buffer reused at the same address (a key cache that compares addresses shows)
// or in a heap block of exactly its size (a read past its terminator shows).
class key_argument {
public:
    explicit key_argument(input& in);
    key_argument(const key_argument&) = delete;
    key_argument& operator=(const key_argument&) = delete;

    // The argument to pass. A key in the shared buffer is written there again first: another
    // key may have been placed there since.
    const char* pointer() const;
    // The key bytes a caller means: up to the first zero byte.
    const std::string& text() const { return text_; }
    bool absent_or_empty() const { return absent_ || text_.empty(); }
    bool too_long() const { return text_.size() > 56; }
    bool valid() const { return !absent_or_empty() && !too_long(); }

private:
    std::string text_;
    bytes stored_;                // may hold bytes after a zero byte
    std::unique_ptr<char[]> own_; // exactly the key and its terminator
    bool absent_ = true;
    bool shared_ = false;
};

std::uint32_t round_up_to_block(std::uint64_t n);

// The oracles: the zero-padded data encrypted, or decrypted (a partial last block decrypts as
// if zero-filled), in one piece by engine contexts of their own, one keyed with each key.
bytes encrypt_all(const std::string& key, const bytes& plaintext);
bytes decrypt_all(const std::string& key, const bytes& ciphertext);

// A path of this process in the temporary folder, removed when the process ends.
const std::string& scratch_file(const std::string& name);
// An existing, empty folder of this process in the temporary folder.
const std::string& scratch_folder();

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);

// Open file descriptors (Linux) or handles (Windows) of this process.
long open_handle_count();

// Heap storage of exactly the given size (non-null even for 0), filled with a canary byte: a
// write past the end trips AddressSanitizer, a stray write inside it shows as a changed canary.
class guarded {
public:
    static constexpr unsigned char canary = 0xA5;
    explicit guarded(std::size_t size);
    char* data() { return reinterpret_cast<char*>(storage_.get()); }
    const unsigned char* bytes_at(std::size_t from) const { return storage_.get() + from; }
    std::size_t size() const { return size_; }
    // Whether bytes [from, size) still hold the canary.
    bool untouched_from(std::size_t from) const;

private:
    std::unique_ptr<unsigned char[]> storage_;
    std::size_t size_;
};

// The message a call left in a 33-byte message buffer that held the canary, or "(untouched)";
// fails when bytes behind the terminator changed.
std::string message_in(const guarded& message);

} // namespace varnel_fuzz
