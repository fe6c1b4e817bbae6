#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "cipher/blowfish_cipher.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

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

std::uint32_t round_up_to_block(std::uint64_t n)
{
    return static_cast<std::uint32_t>((n + 7) / 8 * 8);
}

namespace {

// A context per key, keyed once: the oracles run for every call, a key schedule is dear.
const varnel::blowfish_cipher& engine_keyed_with(const std::string& key)
{
    static std::map<std::string, std::unique_ptr<varnel::blowfish_cipher>> engines;
    auto found = engines.find(key);
    if (found == engines.end()) {
        if (engines.size() >= 256) {
            engines.clear();
        }
        auto cipher = std::make_unique<varnel::blowfish_cipher>();
        cipher->set_key(reinterpret_cast<const unsigned char*>(key.data()),
                        static_cast<std::int32_t>(key.size()));
        found = engines.emplace(key, std::move(cipher)).first;
    }
    return *found->second;
}

} // namespace

bytes encrypt_all(const std::string& key, const bytes& plaintext)
{
    bytes out(round_up_to_block(plaintext.size()), 0);
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    engine_keyed_with(key).encrypt_buffer(out.data(), out.data(),
                                          static_cast<std::uint32_t>(out.size()));
    return out;
}

bytes decrypt_all(const std::string& key, const bytes& ciphertext)
{
    bytes out(round_up_to_block(ciphertext.size()), 0);
    std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
    engine_keyed_with(key).decrypt_buffer(out.data(), out.data(),
                                          static_cast<std::uint32_t>(out.size()));
    return out;
}

namespace {

// This process's folder in the temporary folder: several fuzzing processes may run at once.
class process_folder {
public:
    process_folder()
    {
#ifdef _WIN32
        const int pid = _getpid();
#else
        const int pid = static_cast<int>(getpid());
#endif
        path_ = std::filesystem::temp_directory_path() / ("varnel-fuzz-" + std::to_string(pid));
        std::filesystem::create_directories(path_ / "folder");
    }
    ~process_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    process_folder(const process_folder&) = delete;
    process_folder& operator=(const process_folder&) = delete;
    const std::filesystem::path& path() const
    {
        return path_;
    }

private:
    std::filesystem::path path_;
};

const process_folder& own_folder()
{
    static const process_folder folder;
    return folder;
}

} // namespace

const std::string& scratch_file(const std::string& name)
{
    static std::map<std::string, std::string> paths;
    auto found = paths.find(name);
    if (found == paths.end()) {
        found = paths.emplace(name, (own_folder().path() / name).string()).first;
    }
    return found->second;
}

const std::string& scratch_folder()
{
    static const std::string path = (own_folder().path() / "folder").string();
    return path;
}

void write_file(const std::string& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    out.close();
    VARNEL_FUZZ_CHECK(out.good());
}

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    VARNEL_FUZZ_CHECK(in.good());
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long open_handle_count()
{
#ifdef _WIN32
    // As tests/support's counter: under Wine, probe the handle slots.
    DWORD reported = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &reported) && reported > 0) {
        return static_cast<long>(reported);
    }
    constexpr int free_run = 1024;
    long count = 0;
    int free_since = 0;
    for (std::uintptr_t value = 4; free_since < free_run; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            free_since = 0;
        } else {
            ++free_since;
        }
    }
    VARNEL_FUZZ_CHECK(count > 0);
    return count;
#else
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
#endif
}

guarded::guarded(std::size_t size) : storage_(new unsigned char[size]), size_(size)
{
    std::memset(storage_.get(), canary, size);
}

bool guarded::untouched_from(std::size_t from) const
{
    for (std::size_t i = from; i < size_; ++i) {
        if (storage_[i] != canary) {
            return false;
        }
    }
    return true;
}

std::string message_in(const guarded& message)
{
    if (message.untouched_from(0)) {
        return "(untouched)";
    }
    const auto* start = message.bytes_at(0);
    const auto* end = static_cast<const unsigned char*>(std::memchr(start, 0, message.size()));
    VARNEL_FUZZ_CHECK(end != nullptr);
    const auto length = static_cast<std::size_t>(end - start);
    VARNEL_FUZZ_CHECK(message.untouched_from(length + 1));
    return std::string(reinterpret_cast<const char*>(start), length);
}

} // namespace varnel_fuzz
