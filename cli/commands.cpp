#include "commands.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform.h"
#include "progress.h"

namespace varnelcrypt {

namespace {

constexpr std::size_t block_size = 8;
// Any window size is served; this one keeps a call's key expansion a small share of its work.
constexpr std::int64_t decode_window = 64 * 1024;
constexpr std::int64_t last_reachable_offset = INT32_MAX;

// Roomier than the 33 bytes the library asks for; cleared before each call, since the
// library writes a message only on a failure.
struct message_buffer {
    char text[64] = {};
    char* clear()
    {
        std::memset(text, 0, sizeof text);
        return text;
    }
    bool given() const { return text[0] != '\0'; }
};

std::string library_failure(const message_buffer& message, std::int32_t result)
{
    if (message.given()) {
        return message.text;
    }
    return "the library failed with result " + std::to_string(result);
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// A file written under a temporary name beside its target and renamed over it only once it
// is complete, so that a failure never leaves a half-written target behind.
class replacement_file {
public:
    explicit replacement_file(std::string target) : target_(std::move(target)) {}
    ~replacement_file()
    {
        close();
        if (!temporary_.empty() && !committed_) {
            platform::remove_file(temporary_);
            platform::keep_on_interrupt();
        }
    }
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;

    bool create(std::string& error)
    {
        temporary_ = platform::create_temporary_beside(target_);
        if (temporary_.empty()) {
            error = "cannot create a file beside " + quoted(target_) + ": " +
                    platform::last_error_text();
            return false;
        }
        platform::remove_on_interrupt(temporary_);
        return true;
    }

    const std::string& temporary() const { return temporary_; }

    std::FILE* open_stream(std::string& error)
    {
        stream_ = std::fopen(temporary_.c_str(), "wb");
        if (stream_ == nullptr) {
            error = "cannot write " + quoted(temporary_) + ": " + platform::last_error_text();
        }
        return stream_;
    }

    bool commit(std::string& error)
    {
        if (stream_ != nullptr && !close()) {
            error = "cannot write " + quoted(target_) + ": " + platform::last_error_text();
            return false;
        }
        if (!platform::replace_file(temporary_, target_)) {
            error = "cannot put " + quoted(target_) + " in place: " + platform::last_error_text();
            return false;
        }
        committed_ = true;
        platform::keep_on_interrupt();
        return true;
    }

private:
    bool close()
    {
        if (stream_ == nullptr) {
            return true;
        }
        const bool failed = std::ferror(stream_) != 0;
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        return closed && !failed;
    }

    std::string target_;
    std::string temporary_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
};

// encode_cnc_file is one call; a thread watches the output grow to move the bar meanwhile.
class file_growth_watcher {
public:
    file_growth_watcher(progress_bar& bar, std::string path) : bar_(bar), path_(std::move(path))
    {
        if (bar_.active()) {
            thread_ = std::thread([this] { watch(); });
        }
    }
    ~file_growth_watcher()
    {
        if (thread_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            wake_.notify_one();
            thread_.join();
        }
    }
    file_growth_watcher(const file_growth_watcher&) = delete;
    file_growth_watcher& operator=(const file_growth_watcher&) = delete;

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            const std::int64_t size = platform::file_size(path_);
            if (size > 0) {
                bar_.update(static_cast<std::uint64_t>(size));
            }
        }
    }

    progress_bar& bar_;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

std::uint64_t round_up_to_block(std::uint64_t size)
{
    return (size + block_size - 1) / block_size * block_size;
}

bool write_all(std::FILE* stream, const unsigned char* bytes, std::size_t size)
{
    return size == 0 || std::fwrite(bytes, 1, size, stream) == size;
}

// How many of the bytes that end a file's plaintext are zero padding. end is the plaintext
// offset just past them; only the last block's zeros count, at most 7 of them.
std::size_t padding_length(const unsigned char* tail, std::size_t size, std::uint64_t end)
{
    if (end == 0) {
        return 0;
    }
    // A file not written by the library may end inside a block.
    const std::uint64_t in_last_block = (end - 1) % block_size + 1;
    std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(in_last_block, 7));
    limit = std::min(limit, size);
    std::size_t zeros = 0;
    while (zeros < limit && tail[size - 1 - zeros] == 0) {
        ++zeros;
    }
    return zeros;
}

} // namespace

void report(const std::string& text)
{
    std::fprintf(stderr, "varnelcrypt: %s\n", text.c_str());
}

int encode(const library& exports, const secret& key, const std::string& input,
           const std::string& output)
{
    if (exports.encode_cnc_file == nullptr) {
        report("encode: " + missing_export(exports, "encode_cnc_file"));
        return exit_failure;
    }
    message_buffer message;
    const std::string doing = "encoding " + quoted(input) + " into " + quoted(output) + ": ";
    if (platform::same_file(input, output)) {
        // The library refuses this pair before it opens either file for writing.
        const std::int32_t result =
            exports.encode_cnc_file(input.c_str(), output.c_str(), key.c_str(), message.clear());
        report(doing + "they are the same file: " + library_failure(message, result));
        return exit_failure;
    }
    replacement_file target(output);
    std::string error;
    if (!target.create(error)) {
        report("encode: " + error);
        return exit_failure;
    }
    const std::int64_t input_size = platform::file_size(input);
    progress_bar bar(
        "encode", input_size > 0 ? round_up_to_block(static_cast<std::uint64_t>(input_size)) : 0);
    std::int32_t result;
    {
        const file_growth_watcher watcher(bar, target.temporary());
        result = exports.encode_cnc_file(input.c_str(), target.temporary().c_str(), key.c_str(),
                                         message.clear());
    }
    // A result of 0 is an empty input unless a message came with it.
    if (result < 0 || message.given()) {
        bar.finish(false);
        report(doing + library_failure(message, result));
        return exit_failure;
    }
    if (!target.commit(error)) {
        bar.finish(false);
        report("encode: " + error);
        return exit_failure;
    }
    bar.finish(true);
    return exit_success;
}

int decode(const library& exports, const secret& key, const decode_request& request)
{
    if (exports.decode_cnc_file == nullptr) {
        report("decode: " + missing_export(exports, "decode_cnc_file"));
        return exit_failure;
    }
    const bool to_standard_output = request.output.empty() || request.output == "-";
    replacement_file target(request.output);
    std::FILE* out = stdout;
    std::string error;
    if (to_standard_output) {
        platform::set_binary(stdout);
    } else if (!target.create(error) || (out = target.open_stream(error)) == nullptr) {
        report("decode: " + error);
        return exit_failure;
    }
    const std::string output_name =
        to_standard_output ? std::string("standard output") : quoted(request.output);

    const std::int64_t stop = request.length ? request.offset + *request.length : INT64_MAX;
    std::uint64_t expected = 0;
    if (request.length) {
        expected = static_cast<std::uint64_t>(*request.length);
    } else if (const std::int64_t size = platform::file_size(request.input);
               size > request.offset) {
        expected = static_cast<std::uint64_t>(size - request.offset);
    }
    progress_bar bar("decode", expected);

    message_buffer message;
    std::vector<unsigned char> window(static_cast<std::size_t>(decode_window));
    // Bytes not yet written: they may turn out to be the padding at the end of the file.
    std::vector<unsigned char> held;
    const std::size_t hold = request.keep_padding ? 0 : block_size - 1;
    std::int64_t at = request.offset;
    bool at_end = false;
    auto fail = [&](const std::string& text) {
        bar.finish(false);
        report(text);
        return exit_failure;
    };
    while (at < stop) {
        if (at > last_reachable_offset) {
            return fail("decoding " + quoted(request.input) +
                        ": plaintext past byte 2147483647 cannot be reached");
        }
        const std::int64_t want =
            std::min<std::int64_t>({decode_window, stop - at, last_reachable_offset - at + 1});
        const std::int32_t got =
            exports.decode_cnc_file(reinterpret_cast<char*>(window.data()), request.input.c_str(),
                                    static_cast<std::int32_t>(at), static_cast<std::int32_t>(want),
                                    key.c_str(), message.clear());
        // 0 without a message is the end of the file; with one, a failure.
        if (got < 0 || message.given()) {
            return fail("decoding " + quoted(request.input) + " at byte " + std::to_string(at) +
                        ": " + library_failure(message, got));
        }
        held.insert(held.end(), window.begin(), window.begin() + got);
        at += got;
        if (got < want) {
            at_end = true;
        }
        if (held.size() > hold) {
            const std::size_t ready = held.size() - hold;
            if (!write_all(out, held.data(), ready)) {
                return fail("writing " + output_name + ": " + platform::last_error_text());
            }
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(ready));
        }
        bar.update(static_cast<std::uint64_t>(at - request.offset));
        if (at_end) {
            break;
        }
    }
    // A window that ends where asked may still end the file; one byte more tells.
    if (!at_end && !held.empty() && held.back() == 0 && at <= last_reachable_offset) {
        unsigned char probe[block_size];
        const std::int32_t got =
            exports.decode_cnc_file(reinterpret_cast<char*>(probe), request.input.c_str(),
                                    static_cast<std::int32_t>(at), 1, key.c_str(), message.clear());
        if (got < 0 || message.given()) {
            return fail("decoding " + quoted(request.input) + " at byte " + std::to_string(at) +
                        ": " + library_failure(message, got));
        }
        at_end = got == 0;
    }
    std::size_t keep = held.size();
    if (at_end && !request.keep_padding) {
        keep -= padding_length(held.data(), held.size(), static_cast<std::uint64_t>(at));
    }
    if (!write_all(out, held.data(), keep) || std::fflush(out) != 0) {
        return fail("writing " + output_name + ": " + platform::last_error_text());
    }
    if (!to_standard_output && !target.commit(error)) {
        return fail("decode: " + error);
    }
    bar.finish(true);
    return exit_success;
}

int decrypt_line(const library& exports, const secret& key,
                 const std::vector<unsigned char>& cipher_bytes)
{
    if (exports.decode_line == nullptr) {
        report("line: " + missing_export(exports, "decode_line"));
        return exit_failure;
    }
    char text[256 + 1] = {};
    const std::int32_t result =
        exports.decode_line(static_cast<std::int32_t>(cipher_bytes.size()),
                            reinterpret_cast<const char*>(cipher_bytes.data()), text, key.c_str());
    if (result != 1) {
        // decode_line gives no message; its header tells the codes apart.
        const char* reason = result == -1 ? "no key defined"
                             : result == -4
                                 ? "the key is longer than 56 bytes, or the line decrypts to no "
                                   "end of text"
                                 : "unexpected result";
        report("decrypting the line: the library refused it (result " + std::to_string(result) +
               ": " + reason + ")");
        return exit_failure;
    }
    platform::set_binary(stdout);
    const std::size_t size = std::strlen(text);
    const bool ends_line = size > 0 && text[size - 1] == '\n';
    if (std::fwrite(text, 1, size, stdout) != size ||
        (!ends_line && std::fputc('\n', stdout) == EOF) || std::fflush(stdout) != 0) {
        report("writing standard output: " + platform::last_error_text());
        return exit_failure;
    }
    return exit_success;
}

int show_version(const library& exports)
{
    if (exports.get_version == nullptr) {
        report("version: " + missing_export(exports, "get_version"));
        return exit_failure;
    }
    char text[VARNEL_VERSION_TEXT_SIZE + 1] = {};
    // Only the low byte of the result is set.
    const unsigned char found = exports.get_version(text);
    if (found == 0 || text[0] == '\0') {
        report("version: the library " + exports.path + " could not read its version");
        return exit_failure;
    }
    if (std::printf("%s\n", text) < 0 || std::fflush(stdout) != 0) {
        report("writing standard output: " + platform::last_error_text());
        return exit_failure;
    }
    return exit_success;
}

} // namespace varnelcrypt
