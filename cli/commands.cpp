#include "commands.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform.h"
#include "program_check.h"
#include "safe_place.h"
#include "text.h"

#ifndef VARNELCRYPT_VERSION
#define VARNELCRYPT_VERSION "unknown"
#endif

namespace varnelcrypt {

namespace {

using text::quoted;

constexpr std::int64_t block_size = 8;
// Any window size is served; this one keeps a call's key expansion a small share of its work.
constexpr std::int64_t decode_window = 64 * 1024;
// Offsets cross the interface as signed 32-bit numbers.
constexpr std::int64_t last_reachable_offset = INT32_MAX;
// A window is checked with this much of the plaintext around it, so that a short window tells a
// wrong key as surely as a whole file.
constexpr std::int64_t check_context = 1024;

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

std::int64_t round_up_to_block(std::int64_t size)
{
    return (size + block_size - 1) / block_size * block_size;
}

// encode_cnc_file is one call; a thread watches the output grow to move the progress meanwhile.
class growth_watcher {
public:
    growth_watcher(progress& shown, safe_place::temporary_file& file) : shown_(shown), file_(file)
    {
        if (shown_.active()) {
            thread_ = std::thread([this] { watch(); });
        }
    }
    ~growth_watcher()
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
    growth_watcher(const growth_watcher&) = delete;
    growth_watcher& operator=(const growth_watcher&) = delete;

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            const std::int64_t size = file_.size();
            if (size > 0) {
                shown_.update(static_cast<std::uint64_t>(size));
            }
        }
    }

    progress& shown_;
    safe_place::temporary_file& file_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// FNV-1a: tells whether two reads of the same plaintext gave the same bytes.
struct digest {
    std::uint64_t value = 0xcbf29ce484222325u;
    void add(const unsigned char* bytes, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            value = (value ^ bytes[i]) * 0x100000001b3u;
        }
    }
};

// One file's work: what it says when it fails, on a line of its own after its progress.
class job {
public:
    job(const char* verb, const std::string& input, const std::string& output)
    {
        const bool named_output = !output.empty() && output != "-";
        doing_ = std::string(verb) + " " +
                 (input == "-" ? std::string("standard input") : quoted(input)) +
                 (named_output ? " into " + quoted(output) : std::string()) + ": ";
    }
    void shows(progress& shown) { shown_ = &shown; }
    bool failed(const std::string& why)
    {
        if (shown_ != nullptr) {
            shown_->finish(false);
        }
        report(doing_ + why);
        return false;
    }
    bool done()
    {
        if (shown_ != nullptr) {
            shown_->finish(true);
        }
        return true;
    }

private:
    std::string doing_;
    progress* shown_ = nullptr;
};

// Copies what is left of from into into; which side failed, if one did.
enum class copied { all, read_failed, write_failed };
copied copy_to_stream(platform::file& from, platform::file& into)
{
    std::vector<unsigned char> chunk(64 * 1024);
    for (;;) {
        const std::int64_t got = from.read(chunk.data(), chunk.size());
        if (got < 0) {
            return copied::read_failed;
        }
        if (got == 0) {
            return copied::all;
        }
        if (!into.write_all(chunk.data(), static_cast<std::size_t>(got))) {
            return copied::write_failed;
        }
    }
}

// The input of one run, held open from the first look to the last read.
struct held_input {
    platform::file file;
    std::shared_ptr<const safe_place::held_place> place; // where its name was
    safe_place::temporary_file spool; // standard input or a stream, stored (ciphertext only)
    bool spooled = false;
    std::string library_name;
    platform::file_state before;
    std::optional<safe_place::file_id> id; // a named file's

    platform::file& contents() { return spooled ? spool.contents() : file; }
};

// Where OUT's bytes go: a temporary renamed over a regular OUT, or straight into a stream.
struct destination {
    std::string path;
    safe_place::target_info target;
    bool to_standard_output = false;
    bool straight = false; // standard output or a stream

    // The checks before anything is read: what OUT is, whether it may be replaced, and that it
    // is none of the run's inputs nor the key file, by the identities of the files themselves.
    bool inspect(const std::string& out, const work_options& options,
                 const std::optional<safe_place::file_id>& input, std::string& error)
    {
        path = out;
        if (out.empty() || out == "-") {
            to_standard_output = straight = true;
            return true;
        }
        std::string reason;
        const bool looked =
            options.output_folder
                ? safe_place::inspect_target_in(options.output_folder, platform::base_name(out),
                                                out, target, reason)
                : safe_place::inspect_target(out, target, reason);
        if (!looked) {
            error = "cannot open " + quoted(out) + ": " + reason;
            return false;
        }
        if (target.kind == safe_place::target_kind::directory) {
            error = quoted(out) + " is a directory";
            return false;
        }
        for (const auto& name : target.names) {
            if (input && name == *input) {
                error = "IN and OUT are the same file";
                return false;
            }
            if (options.key_file && name == *options.key_file) {
                error = "OUT is the key file";
                return false;
            }
            if (std::find(options.inputs.begin(), options.inputs.end(), name) !=
                options.inputs.end()) {
                error = quoted(out) + " is also an input of this run";
                return false;
            }
        }
        to_standard_output = target.kind == safe_place::target_kind::standard_output;
        straight = to_standard_output || target.kind == safe_place::target_kind::stream;
        if (target.kind == safe_place::target_kind::regular && !options.force) {
            error = quoted(out) + " exists; --force (-f) replaces it";
            return false;
        }
        return true;
    }

    std::string shown() const
    {
        return to_standard_output ? std::string("standard output") : quoted(path);
    }

    // Straight output: all that from holds, from its start.
    bool copy_in(platform::file& from, std::string& error) const
    {
        platform::file stream;
        if (!open_stream(stream, error)) {
            return false;
        }
        const copied result = from.rewind() ? copy_to_stream(from, stream) : copied::read_failed;
        if (result != copied::all) {
            error = (result == copied::read_failed ? std::string("cannot read the encryption back")
                                                   : "writing " + shown()) +
                    ": " + platform::last_error_text();
            return false;
        }
        return true;
    }

    // The stream that straight output goes to.
    bool open_stream(platform::file& stream, std::string& error) const
    {
        if (to_standard_output) {
            stream = platform::standard(platform::stream::output);
            return true;
        }
        std::string reason;
        if (!safe_place::open_stream(target, stream, reason)) {
            error = "cannot open " + quoted(path) + " for writing: " + reason;
            return false;
        }
        return true;
    }
};

// Standard input, or a FIFO or device given as IN, read into a private file: decode reads its
// input many times, a stream only once. It is ciphertext; nothing is decrypted yet.
bool spool(platform::file& from, safe_place::temporary_file& into, std::string& error)
{
    if (!into.create_private(error)) {
        return false;
    }
    switch (copy_to_stream(from, into.contents())) {
    case copied::read_failed:
        error = "cannot read the input: " + platform::last_error_text();
        return false;
    case copied::write_failed:
        error = "cannot store the input: " + platform::last_error_text();
        return false;
    case copied::all:
        break;
    }
    return into.contents().rewind();
}

bool open_held_input(const std::string& path, bool spool_streams, held_input& input,
                     std::string& error)
{
    std::string reason;
    if (path == "-") {
        platform::file in = platform::standard(platform::stream::input);
        if (!spool(in, input.spool, error)) {
            return false;
        }
        input.spooled = true;
    } else {
        if (platform::unmatched_wildcard(path)) {
            error = "no file matches " + quoted(path);
            return false;
        }
        if (!safe_place::open_input(path, input.file, input.place, reason)) {
            error = "Could not open input file: " + reason;
            return false;
        }
        safe_place::file_id id;
        if (safe_place::id_of(input.file, id)) {
            input.id = id;
        }
        platform::file_state state;
        if (spool_streams && platform::state_of(input.file, state) && !state.regular) {
            if (!spool(input.file, input.spool, error)) {
                return false;
            }
            input.spooled = true;
        }
    }
    if (!platform::state_of(input.contents(), input.before)) {
        error = "cannot look at the input: " + platform::last_error_text();
        return false;
    }
    const std::string& shown_path = input.spooled ? input.spool.path() : path;
    if (!safe_place::library_name(input.contents(), shown_path, input.library_name, reason)) {
        error = reason;
        return false;
    }
    return true;
}

// Whether the input is still the file, and the version of it, that the run began with, and
// still has its name.
bool unchanged(held_input& input)
{
    if (input.spooled || !input.before.regular) {
        return true;
    }
    platform::file_state now;
    return platform::state_of(input.file, now) && input.before.same_version(now) &&
           (!input.place || safe_place::still_named(*input.place, input.file));
}

const char* const changed_text = "IN changed while it was being read; nothing was written";

// Plaintext read from the encrypted file through the library, in windows of any size.
class plaintext_reader {
public:
    plaintext_reader(const library& exports, const secret& key, const std::string& name)
        : exports_(exports), key_(key), name_(name)
    {
    }

    // Hands plaintext [from, to) to take(at, bytes, count) window by window. False when the
    // library failed or the file ended early (error says why), or when take returned false.
    template <typename Take>
    bool read(std::int64_t from, std::int64_t to, Take&& take, std::string& error)
    {
        window_.resize(static_cast<std::size_t>(decode_window));
        for (std::int64_t at = from; at < to;) {
            const std::int64_t want = std::min(decode_window, to - at);
            const std::int32_t got = exports_.decode_cnc_file(
                reinterpret_cast<char*>(window_.data()), name_.c_str(),
                static_cast<std::int32_t>(at), static_cast<std::int32_t>(want), key_.c_str(),
                message_.clear());
            if (platform::interrupted()) {
                platform::end_interrupted();
            }
            // 0 without a message is the end of the file; with one, a failure.
            if (got < 0 || message_.given()) {
                error = library_failure(message_, got);
                return false;
            }
            if (got < want) {
                error = changed_text; // it was shorter than at the start
                return false;
            }
            if (!take(at, window_.data(), static_cast<std::size_t>(got))) {
                return false;
            }
            at += got;
        }
        return true;
    }

private:
    const library& exports_;
    const secret& key_;
    const std::string& name_;
    std::vector<unsigned char> window_;
    message_buffer message_;
};

// Which plaintext a decode reads: what it writes, and what it checks around that.
struct window_plan {
    std::int64_t end = 0;   // where the program ends: before its padding, unless that is kept
    std::int64_t start = 0; // the bytes written, [start, stop)
    std::int64_t stop = 0;
    std::int64_t check_from = 0; // the bytes checked, [check_from, check_to)
    std::int64_t check_to = 0;

    bool make(plaintext_reader& reader, std::int64_t size, const work_options& options,
              std::string& error)
    {
        end = size;
        if (size > 0 && !options.keep_padding) {
            if (size - block_size > last_reachable_offset) {
                error = "its last block lies past plaintext byte 2147483647, where the library "
                        "reaches no byte";
                return false;
            }
            unsigned char last[block_size] = {};
            if (!reader.read(
                    size - block_size, size,
                    [&](std::int64_t, const unsigned char* bytes, std::size_t n) {
                        std::memcpy(last, bytes, n);
                        return true;
                    },
                    error)) {
                return false;
            }
            int zeros = 0;
            while (zeros < 7 && last[block_size - 1 - zeros] == 0) {
                ++zeros;
            }
            end -= zeros;
        }
        const bool window = options.offset.has_value() || options.length.has_value();
        start = std::min(options.offset.value_or(0), end);
        stop = options.length ? std::min(start + *options.length, end) : end;
        if (stop > last_reachable_offset + 1) {
            error = "plaintext past byte 2147483647 cannot be reached through the library";
            return false;
        }
        check_from = window ? std::max<std::int64_t>(0, start - check_context) : 0;
        check_to = window ? std::min(end, stop + check_context) : end;
        return true;
    }
};

// Decode's two readings, the check's and the output's, each half of the progress shown.
class two_halves {
public:
    two_halves(progress& shown, const window_plan& plan) : shown_(shown), plan_(plan) {}
    void checked_to(std::int64_t at)
    {
        show(at - plan_.check_from, plan_.check_to - plan_.check_from, 0);
    }
    void written_to(std::int64_t at) { show(at - plan_.start, plan_.stop - plan_.start, 1); }

private:
    void show(std::int64_t part, std::int64_t whole, int half)
    {
        const double total = static_cast<double>(plan_.stop - plan_.start);
        if (whole > 0) {
            shown_.update(static_cast<std::uint64_t>(
                (static_cast<double>(part) / static_cast<double>(whole) + half) * total / 2));
        }
    }

    progress& shown_;
    const window_plan& plan_;
};

// Nothing read later could make it a program.
bool ruled_out(const program_check& check)
{
    return check.verdict_final() && !check.looks_like_program(false);
}

// The first reading: the check (unless binary) of what the plan checks, and the digest of what
// it writes. It stops once the check's verdict rules a program out; ruled_out then tells.
bool check_reading(plaintext_reader& reader, const window_plan& plan, bool binary,
                   two_halves& progress_shown, program_check& check, digest& first,
                   std::string& error)
{
    return reader.read(
        plan.check_from, plan.check_to,
        [&](std::int64_t at, const unsigned char* bytes, std::size_t n) {
            if (!binary) {
                check.feed(bytes, n);
            }
            const std::int64_t end = at + static_cast<std::int64_t>(n);
            const std::int64_t from = std::max(at, plan.start);
            const std::int64_t to = std::min(end, plan.stop);
            if (from < to) {
                first.add(bytes + (from - at), static_cast<std::size_t>(to - from));
            }
            progress_shown.checked_to(end);
            return binary || !ruled_out(check);
        },
        error);
}

// The second reading: what the plan writes, into sink, and its digest.
bool output_reading(plaintext_reader& reader, const window_plan& plan, platform::file& sink,
                    const std::string& shown_sink, two_halves& progress_shown, digest& second,
                    std::string& error)
{
    return reader.read(
        plan.start, plan.stop,
        [&](std::int64_t at, const unsigned char* bytes, std::size_t n) {
            second.add(bytes, n);
            if (!sink.write_all(bytes, n)) {
                error = "writing " + shown_sink + ": " + platform::last_error_text();
                return false;
            }
            progress_shown.written_to(at + static_cast<std::int64_t>(n));
            return true;
        },
        error);
}

} // namespace

bool print(const std::string& text)
{
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        report("writing standard output: " + platform::last_error_text());
        return false;
    }
    return true;
}

std::string encoded_name(const std::string& input)
{
    return platform::base_name(input) + ".enc";
}

std::optional<std::string> decoded_name(const std::string& input)
{
    const std::string name = platform::base_name(input);
    if (name.size() <= 4) {
        return std::nullopt;
    }
    std::string suffix = name.substr(name.size() - 4);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (suffix != ".enc") {
        return std::nullopt;
    }
    return name.substr(0, name.size() - 4);
}

bool encode_file(const library& exports, const secret& key, const work_options& options,
                 const std::string& input_path, const std::string& output_path)
{
    job work("encoding", input_path, output_path);
    if (exports.encode_cnc_file == nullptr) {
        return work.failed(missing_export(exports, "encode_cnc_file"));
    }

    held_input input;
    platform::input_feed feed;
    std::string error;
    if (input_path != "-" && !open_held_input(input_path, false, input, error)) {
        return work.failed(error);
    }
    destination out;
    if (!out.inspect(output_path, options, input.id, error)) {
        return work.failed(error);
    }

    // The library writes a temporary: beside OUT, to be renamed over it, or a private one whose
    // contents then go to the stream. Either way a failure leaves nothing half-written at OUT.
    safe_place::temporary_file written;
    if (out.straight ? !written.create_private(error)
                     : !written.create_beside(out.target, true, error)) {
        return work.failed(error);
    }
    std::string written_name;
    if (!safe_place::library_name(written.contents(), written.path(), written_name, error)) {
        return work.failed(error);
    }
    std::string input_name = input.library_name;
    if (input_path == "-" && !feed.start(input_name, error)) {
        return work.failed(error);
    }

    const std::int64_t total = input.before.regular ? round_up_to_block(input.before.size) : 0;
    progress shown(
        choose_progress({options.progress.quiet, options.progress.asked, out.to_standard_output},
                        static_cast<std::uint64_t>(total)),
        "encode", static_cast<std::uint64_t>(total));
    work.shows(shown);
    message_buffer message;
    std::int32_t result;
    {
        const growth_watcher watcher(shown, written);
        result = exports.encode_cnc_file(input_name.c_str(), written_name.c_str(), key.c_str(),
                                         message.clear());
    }
    const bool fed = feed.finish(error);
    if (platform::interrupted()) {
        written.discard();
        platform::end_interrupted();
    }
    // A result of 0 is an empty input unless a message came with it.
    if (result < 0 || message.given()) {
        return work.failed(library_failure(message, result));
    }
    if (!fed) {
        return work.failed(error);
    }
    if (!unchanged(input)) {
        return work.failed(changed_text);
    }
    // An empty program is what a failed pipe in front of the tool gives too.
    if (result == 0 && out.target.holds_data && !options.allow_empty) {
        return work.failed("the program is empty, and " + quoted(output_path) +
                           " is not; --allow-empty lets an empty program replace it");
    }

    if (out.straight) {
        return out.copy_in(written.contents(), error) ? work.done() : work.failed(error);
    }
    if (!written.commit(safe_place::permissions_for(out.target), error)) {
        return work.failed("cannot rename the finished file to " + quoted(output_path) + ": " +
                           error);
    }
    return work.done();
}

bool decode_file(const library& exports, const secret& key, const work_options& options,
                 const std::string& input_path, const std::string& output_path)
{
    job work("decoding", input_path, output_path);
    if (exports.decode_cnc_file == nullptr) {
        return work.failed(missing_export(exports, "decode_cnc_file"));
    }

    held_input input;
    std::string error;
    if (!open_held_input(input_path, true, input, error)) {
        return work.failed(error);
    }
    const std::int64_t size = input.before.size;
    if (size % block_size != 0) {
        return work.failed("not a file written by this library: its size, " + std::to_string(size) +
                           " bytes, is not a multiple of 8");
    }
    // Any key decrypts an empty file, to nothing: no check can tell it from a wrong one.
    if (size == 0 && !options.binary) {
        return work.failed(
            "it is empty, which decrypts under any key; --binary decodes it all the same");
    }
    destination out;
    if (!out.inspect(output_path, options, input.id, error)) {
        return work.failed(error);
    }

    plaintext_reader reader(exports, key, input.library_name);
    window_plan plan;
    if (!plan.make(reader, size, options, error)) {
        return work.failed(error);
    }

    const auto total = static_cast<std::uint64_t>(plan.stop - plan.start);
    progress shown(
        choose_progress({options.progress.quiet, options.progress.asked, out.to_standard_output},
                        total),
        "decode", total);
    work.shows(shown);
    two_halves halves(shown, plan);

    // First the whole of it is read and checked, and only then written: a wrong key writes
    // nothing, not even to a stream. The second reading must give the same bytes as the first,
    // or the file changed under the tool.
    program_check check(plan.check_from == 0, static_cast<unsigned>(plan.check_from % block_size));
    digest first;
    if (!check_reading(reader, plan, options.binary, halves, check, first, error) &&
        (options.binary || !ruled_out(check))) {
        return work.failed(error);
    }
    if (!options.binary && !check.looks_like_program(plan.check_to == plan.end)) {
        // A block read while it was being rewritten decrypts to garbage too.
        return work.failed(unchanged(input) ? "does not decrypt to text: wrong key? (--binary "
                                              "decrypts it all the same)"
                                            : changed_text);
    }

    safe_place::temporary_file written;
    platform::file stream;
    if (out.straight ? !out.open_stream(stream, error)
                     : !written.create_beside(out.target, false, error)) {
        return work.failed(error);
    }
    digest second;
    if (!output_reading(reader, plan, out.straight ? stream : written.contents(), out.shown(),
                        halves, second, error)) {
        return work.failed(error);
    }
    if (first.value != second.value || !unchanged(input)) {
        return work.failed(changed_text);
    }
    if (!out.straight && !written.commit(safe_place::permissions_for(out.target), error)) {
        return work.failed("cannot rename the finished file to " + quoted(output_path) + ": " +
                           error);
    }
    return work.done();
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
    platform::file out = platform::standard(platform::stream::output);
    const std::size_t size = std::strlen(text);
    const bool ends_line = size > 0 && text[size - 1] == '\n';
    if (!out.write_all(text, size) || (!ends_line && !out.write_all("\n", 1))) {
        report("writing standard output: " + platform::last_error_text());
        return exit_failure;
    }
    return exit_success;
}

namespace {

bool library_version(const library& exports, std::string& version)
{
    if (exports.get_version == nullptr) {
        report("version: " + missing_export(exports, "get_version"));
        return false;
    }
    char text[VARNEL_VERSION_TEXT_SIZE + 1] = {};
    // Only the low byte of the result is set.
    const unsigned char found = exports.get_version(text);
    if (found == 0 || text[0] == '\0') {
        report("version: the library " + quoted(exports.path) + " could not read its version");
        return false;
    }
    version = text;
    return true;
}

} // namespace

int show_version(const library& exports)
{
    std::string version;
    if (!library_version(exports, version)) {
        return exit_failure;
    }
    return print(version + "\n") ? exit_success : exit_failure;
}

int show_versions(const library& exports)
{
    std::string version;
    if (!library_version(exports, version)) {
        return exit_failure;
    }
    return print(std::string("varnelcrypt ") + VARNELCRYPT_VERSION + "\nlibrary " + version +
                 ", loaded from " + quoted(exports.path) + "\n")
               ? exit_success
               : exit_failure;
}

} // namespace varnelcrypt
