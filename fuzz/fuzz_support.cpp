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

std::uint8_t input::byte()
{
    return used_ < size_ ? data_[used_++] : 0;
}

std::uint16_t input::u16()
{
    const auto low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
}

std::int32_t input::i32()
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= std::uint32_t{byte()} << (8 * i);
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
    return out;
}

std::int32_t input::length_like()
{
    static const std::int32_t edges[] = {
        INT32_MIN, -1025, -9,   -8,   -1,   0,    1,    7,          8,          9,
        55,        56,    57,   63,   64,   255,  256,  257,        1016,       1017,
        1023,      1024,  1025, 1031, 2047, 2048, 4096, 2147483639, 2147483640, INT32_MAX};
    switch (byte() % 4) {
    case 0:
        return byte();
    case 1:
        return edges[byte() % (sizeof edges / sizeof edges[0])];
    case 2:
        return u16();
    default:
        return i32();
    }
}

namespace {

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
    const std::uint8_t choice = in.byte();
    const std::size_t ring_size = key_ring().size();
    const std::size_t kind = choice % (2 + ring_size + 4);
    if (kind == 0) {
        return; // null
    }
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
