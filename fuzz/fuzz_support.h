#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testkit/bytes.h"
#include "testkit/files.h"

// What the fuzz targets share beyond the test kit: failing a property, and reading typed values
// from an input. Each target is built twice: as a libFuzzer program (the "fuzz" preset) and as
// a replay program that runs the seed corpus under CTest in every preset.
//
// The input layout is what fuzz/make_seeds.py writes the seed corpus in. The replay's --trace
// prints the fields a target read from each input; the test fuzz_seed_layout compares them
// with the fields make_seeds.py meant to write (fuzz/check_seed_layout.py), so that a change
// to either side that the other does not follow fails.
namespace varnel_fuzz {

using varnel_testkit::bytes;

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
    std::uint16_t u16(); // least significant byte first
    std::int32_t i32();  // likewise
    bytes take(std::size_t count);

    // A signed length or offset: mostly small, often at a block or window edge, sometimes
    // negative or near the ends of the 32-bit range.
    std::int32_t length_like();

    // Where each field read is noted, one line each ("byte 2", "length 17", ...); none unless
    // set. A field made of several reads notes itself once, inside a composite.
    static void trace_to(std::string* lines);
    bool noting() const;
    void note(const std::string& field);
    class composite {
    public:
        explicit composite(input& in) : in_(in) { ++in_.inside_; }
        ~composite() { --in_.inside_; }
        composite(const composite&) = delete;
        composite& operator=(const composite&) = delete;

    private:
        input& in_;
    };

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
    int inside_ = 0;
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

// This process's scratch folder, made on first use: several fuzzing processes may run at once.
const varnel_testkit::scratch_folder& scratch();
// An existing, empty folder in it.
const std::string& empty_folder();

} // namespace varnel_fuzz
