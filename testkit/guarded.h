#pragma once

// Buffers handed to the library, filled with a canary byte beforehand so that every byte a call
// writes shows: a guarded buffer of exact size, and a caller's message buffer.

#include <cstddef>
#include <memory>
#include <string>

namespace varnel_testkit {

// Heap storage of exactly the given size (non-null even for 0), filled with the canary: a read
// or write past the end trips AddressSanitizer and valgrind, a stray write inside it shows as a
// changed canary.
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

// A caller's message buffer: the VARNEL_MESSAGE_SIZE bytes a call may fill, and canary bytes
// behind them, so that a message too long for the buffer shows on every platform.
class caller_message {
public:
    caller_message() : storage_(64) {}
    char* data() { return storage_.data(); }
    bool untouched() const { return storage_.untouched_from(0); }
    // The message the call left, or "(untouched)". A message with no terminator inside the
    // buffer, or bytes written behind its terminator, give a text that names the fault, which
    // no message of the library's equals.
    std::string text() const;

private:
    guarded storage_;
};

} // namespace varnel_testkit
