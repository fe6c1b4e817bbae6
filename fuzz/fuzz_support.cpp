#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace varnel_fuzz {

void fail(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "property does not hold: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

namespace {

std::string* trace_lines = nullptr;

std::string hex(const bytes& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out.empty() ? "-" : out;
}

} // namespace

void input::trace_to(std::string* lines)
{
    trace_lines = lines;
}

bool input::noting() const
{
    return trace_lines != nullptr && inside_ == 0;
}

void input::note(const std::string& field)
{
    if (noting()) {
        *trace_lines += field + "\n";
    }
}

std::uint8_t input::byte()
{
    const std::uint8_t value = used_ < size_ ? data_[used_++] : 0;
    if (noting()) {
        note("byte " + std::to_string(value));
    }
    return value;
}

std::uint16_t input::u16()
{
    std::uint16_t value = 0;
    {
        const composite one(*this);
        const auto low = byte();
        value = static_cast<std::uint16_t>(low | byte() << 8);
    }
    if (noting()) {
        note("u16 " + std::to_string(value));
    }
    return value;
}

std::int32_t input::i32()
{
    std::uint32_t value = 0;
    {
        const composite one(*this);
        for (int i = 0; i < 4; ++i) {
            value |= std::uint32_t{byte()} << (8 * i);
        }
    }
    if (noting()) {
        note("i32 " + std::to_string(static_cast<std::int32_t>(value)));
    }
    return static_cast<std::int32_t>(value);
}

bytes input::take(std::size_t count)
{
    bytes out(count, 0);
    const std::size_t available = used_ < size_ ? size_ - used_ : 0;
    const std::size_t n = count < available ? count : available;
    if (n > 0) {
        std::memcpy(out.data(), data_ + used_, n);
    }
    used_ += n;
    if (noting()) {
        note("bytes " + std::to_string(count));
    }
    return out;
}

std::int32_t input::length_like()
{
    // make_seeds.py's EDGES: the same values in the same order.
    static const std::int32_t edges[] = {
        INT32_MIN, -1025, -9,   -8,   -1,   0,    1,    7,          8,          9,
        55,        56,    57,   63,   64,   255,  256,  257,        1016,       1017,
        1023,      1024,  1025, 1031, 2047, 2048, 4096, 2147483639, 2147483640, INT32_MAX};
    std::int32_t value = 0;
    {
        const composite one(*this);
        switch (byte() % 4) {
        case 0:
            value = byte();
            break;
        case 1:
            value = edges[byte() % (sizeof edges / sizeof edges[0])];
            break;
        case 2:
            value = u16();
            break;
        default:
            value = i32();
            break;
        }
    }
    if (noting()) {
        note("length " + std::to_string(value));
    }
    return value;
}

namespace {

// make_seeds.py's RING: the same keys in the same order.
const std::vector<std::string>& key_ring()
{
    static const std::vector<std::string> ring = {
        "Mill-7 spindle",
        "Mill-7 spindlf", // differs in its last byte only
        "Lathe-3 / 2026", // same length, other bytes
        "k",
        "kk", // the same schedule as "k": the key is repeated end to end
        "K",
        std::string(56, 'a'),
        std::string(55, 'a') + "b",
        std::string(57, 'a'), // one byte too many
        "\xFF\x80\x01\x7F",   // bytes above 127 enter unsigned
    };
    return ring;
}

// The same address for every key placed here, call after call.
char shared_key_buffer[128];

} // namespace

key_argument::key_argument(input& in)
{
    {
        const input::composite one(in);
        const std::uint8_t choice = in.byte();
        const std::size_t ring_size = key_ring().size();
        const std::size_t kind = choice % (2 + ring_size + 4);
        if (kind != 0) {
            absent_ = false;
            if (kind == 1) {
                // empty
            } else if (kind < 2 + ring_size) {
                const std::string& k = key_ring()[kind - 2];
                stored_.assign(k.begin(), k.end());
            } else {
                stored_ = in.take(in.byte() % 80);
            }
            text_.assign(stored_.begin(), std::find(stored_.begin(), stored_.end(), 0));
            shared_ = (choice & 0x80) != 0;
            if (!shared_) {
                own_.reset(new char[stored_.size() + 1]);
                std::copy(stored_.begin(), stored_.end(), own_.get());
                own_[stored_.size()] = '\0';
            }
        }
    }
    if (in.noting()) {
        in.note(absent_ ? "key null"
                        : std::string("key ") + (shared_ ? "shared " : "own ") + hex(stored_));
    }
}

const char* key_argument::pointer() const
{
    if (absent_) {
        return nullptr;
    }
    if (!shared_) {
        return own_.get();
    }
    if (!stored_.empty()) {
        std::memcpy(shared_key_buffer, stored_.data(), stored_.size());
    }
    shared_key_buffer[stored_.size()] = '\0';
    return shared_key_buffer;
}

const varnel_testkit::scratch_folder& scratch()
{
    static const varnel_testkit::scratch_folder folder;
    return folder;
}

const std::string& empty_folder()
{
    static const std::string path = [] {
        const std::string folder = scratch().file("folder");
        std::filesystem::create_directory(folder);
        return folder;
    }();
    return path;
}

} // namespace varnel_fuzz
