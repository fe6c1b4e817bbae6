#include "commands.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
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
// Any window size is served. Small ones until the check's verdict, so that a wrong key is told
// after little reading; then large ones, each a call that opens the file once.
constexpr std::int64_t first_window = 64 * 1024;
constexpr std::int64_t later_window = 1 << 20;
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

// encode_cnc_file is one call; a thread watches the output grow to move the progress meanwhile,
// from before on.
class growth_watcher {
public:
    growth_watcher(progress& shown, safe_place::temporary_file& file, std::uint64_t before = 0)
        : shown_(shown), file_(file), before_(before)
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
                shown_.update(before_ + static_cast<std::uint64_t>(size));
            }
        }
    }

    progress& shown_;
    safe_place::temporary_file& file_;
    std::uint64_t before_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// Tells whether two readings of the same plaintext gave the same bytes, however each came in
// pieces: FNV-1a over 8-byte words in four lanes, whose multiplications overlap (byte by byte,
// one chain, it took longer than decrypting them).
class digest {
public:
    void add(const unsigned char* bytes, std::size_t size)
    {
        count_ += size;
        if (held_ > 0) {
            const std::size_t n = std::min(size, sizeof chunk_ - held_);
            std::memcpy(chunk_ + held_, bytes, n);
            held_ += n;
            bytes += n;
            size -= n;
            if (held_ < sizeof chunk_) {
                return;
            }
            mix(chunk_);
            held_ = 0;
        }
        for (; size >= sizeof chunk_; bytes += sizeof chunk_, size -= sizeof chunk_) {
            mix(bytes);
        }
        std::memcpy(chunk_, bytes, size);
        held_ = size;
    }

    bool operator==(const digest& other) const
    {
        return count_ == other.count_ && held_ == other.held_ &&
               std::equal(std::begin(lanes_), std::end(lanes_), std::begin(other.lanes_)) &&
               std::memcmp(chunk_, other.chunk_, held_) == 0;
    }

private:
    void mix(const unsigned char* bytes)
    {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, bytes + 8 * lane, sizeof word);
            lanes_[lane] = (lanes_[lane] ^ word) * 0x100000001b3u;
        }
    }

    std::uint64_t lanes_[4] = {0xcbf29ce484222325u, 0xcbf29ce484222324u, 0xcbf29ce484222327u,
                               0xcbf29ce484222326u};
    unsigned char chunk_[32] = {};
    std::size_t held_ = 0;
    std::uint64_t count_ = 0;
};

// A file's name in progress and messages.
std::string shown_name(const std::string& path)
{
    return path == "-" ? std::string("standard input") : quoted(path);
}

// One file's work: what it says when it fails, on a line of its own after its progress.
class job {
public:
    job(const char* verb, const std::string& input, const std::string& output, batch* many)
        : many_(many)
    {
        const bool named_output = !output.empty() && output != "-";
        doing_ = std::string(verb) + " " + shown_name(input) +
                 (named_output ? " into " + quoted(output) : std::string()) + ": ";
    }
    void shows(progress& shown) { shown_ = &shown; }
    outcome failed(const std::string& why)
    {
        if (shown_ != nullptr) {
            shown_->finish(false);
        } else if (many_ != nullptr) {
            many_->end_line();
        }
        report(doing_ + why);
        return outcome::failed;
    }
    outcome done()
    {
        if (shown_ != nullptr) {
            shown_->finish(true);
        }
        return outcome::done;
    }

private:
    std::string doing_;
    progress* shown_ = nullptr;
    batch* many_;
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
    bool straight = false;   // standard output or a stream
    bool up_to_date = false; // options.update, and OUT is not older than IN

    // The checks before anything is read: what OUT is, whether it may be replaced, and that it
    // is none of the run's inputs nor a key file, by the identities of the files themselves.
    bool inspect(const std::string& out, const work_options& options, const held_input& input,
                 std::string& error)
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
            if (input.id && name == *input.id) {
                error = "IN and OUT are the same file";
                return false;
            }
            if ((options.key_file && name == *options.key_file) ||
                (options.new_key_file && name == *options.new_key_file)) {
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
        if (target.kind != safe_place::target_kind::regular || options.force) {
            return true;
        }
        // As cp -u, but only a file of its own (not a link) tells its time, and only one that no
        // one else could have put there: a file of another user's there, newer than IN, would
        // otherwise stand for the runner's output.
        if (options.update && target.has_state && input.before.regular) {
            up_to_date = target.placed_by_us && target.state.modified >= input.before.modified;
            return true;
        }
        error = quoted(out) + " exists; --force (-f) replaces it" +
                (options.output_folder ? ", --update (-u) one older than its input" : "");
        return false;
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

// An encrypted IN, opened as open_held_input opens one, of a size that this library writes.
bool open_encrypted(const std::string& path, bool spool_streams, held_input& input,
                    std::string& error)
{
    if (!open_held_input(path, spool_streams, input, error)) {
        return false;
    }
    if (input.before.size % block_size != 0) {
        error = "not a file written by this library: its size, " +
                std::to_string(input.before.size) + " bytes, is not a multiple of 8";
        return false;
    }
    return true;
}

// Plaintext read from the encrypted file through the library, in windows of any size.
class plaintext_reader {
public:
    plaintext_reader(const library& exports, const secret& key, const std::string& name)
        : exports_(exports), key_(key), name_(name)
    {
    }

    // Plaintext [at, at + want) in one call: bytes then points at it. False when the library
    // failed or the file ended early (error says why).
    bool window(std::int64_t at, std::int64_t want, const unsigned char*& bytes, std::string& error)
    {
        if (window_.size() < static_cast<std::size_t>(want)) {
            window_.resize(static_cast<std::size_t>(want));
        }
        const std::int32_t got = exports_.decode_cnc_file(
            reinterpret_cast<char*>(window_.data()), name_.c_str(), static_cast<std::int32_t>(at),
            static_cast<std::int32_t>(want), key_.c_str(), message_.clear());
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
        bytes = window_.data();
        return true;
    }

    // Hands plaintext [from, to) to take(at, bytes, count) window by window. False when the
    // library failed or the file ended early (error says why), or when take returned false.
    template <typename Take>
    bool read(std::int64_t from, std::int64_t to, Take&& take, std::string& error)
    {
        for (std::int64_t at = from; at < to;) {
            const std::int64_t want = std::min(later_window, to - at);
            const unsigned char* bytes = nullptr;
            if (!window(at, want, bytes, error) ||
                !take(at, bytes, static_cast<std::size_t>(want))) {
                return false;
            }
            at += want;
        }
        return true;
    }

    ~plaintext_reader() { platform::secure_wipe(window_.data(), window_.size()); }
    plaintext_reader(const plaintext_reader&) = delete;
    plaintext_reader& operator=(const plaintext_reader&) = delete;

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
            unsigned char first[2] = {};
            const unsigned char* bytes = nullptr;
            if (!reader.window(size - block_size, block_size, bytes, error)) {
                return false;
            }
            std::memcpy(last, bytes, block_size);
            // A UTF-16 program's last unit may end in a zero byte: its mark tells.
            if (!reader.window(0, 2, bytes, error)) {
                return false;
            }
            std::memcpy(first, bytes, 2);
            end -= padding_zeros(last, first, sizeof first);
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

    // The whole file as it is, padding and all: what a re-encryption must give back.
    static window_plan whole(std::int64_t size)
    {
        window_plan plan;
        plan.end = plan.stop = plan.check_to = size;
        return plan;
    }
};

// The message for a plaintext the check refused: what it found, the two causes, and what may
// have made the key another than the one meant.
std::string wrong_key_text(const program_check& check, bool to_end, const std::string& key_name,
                           const secret& key, const char* what = "a file")
{
    return not_a_program(check, to_end, key_name, what) +
           (key.doubt().empty() ? std::string() : " (" + key.doubt() + ")");
}

// What one pass through the plaintext came to.
enum class reading {
    whole,         // every byte the plan writes went to the sink
    not_a_program, // the check refused it; nothing went to the sink
    failed,        // the library, or the sink, failed: error says why
};

// The one pass through what the plan reads: each window is checked (unless binary) and what the
// plan writes of it goes to sink(bytes, count) once the check's verdict is final and a program,
// held back until then; a refusal ends the reading with nothing given to sink. shown(at) is
// called with each window's end; first, when given, takes the digest of what went to sink.
// stop_at_verdict: no more is read once the verdict is final.
template <typename Sink, typename Shown>
reading read_checked(plaintext_reader& reader, const window_plan& plan, bool binary,
                     bool stop_at_verdict, program_check& check, digest* first, Sink&& sink,
                     Shown&& shown, std::string& error)
{
    bool known = binary;
    std::vector<unsigned char> held;
    const auto give = [&](const unsigned char* bytes, std::size_t n) {
        if (first != nullptr) {
            first->add(bytes, n);
        }
        return sink(bytes, n);
    };
    const auto release = [&] {
        const bool given = held.empty() || give(held.data(), held.size());
        platform::secure_wipe(held.data(), held.size());
        held.clear();
        return given;
    };
    for (std::int64_t at = plan.check_from; at < plan.check_to;) {
        const std::int64_t want = std::min(known ? later_window : first_window, plan.check_to - at);
        const unsigned char* bytes = nullptr;
        if (!reader.window(at, want, bytes, error)) {
            platform::secure_wipe(held.data(), held.size());
            return reading::failed;
        }
        if (!known) {
            check.feed(bytes, static_cast<std::size_t>(want));
            if (check.verdict_final()) {
                if (!check.looks_like_program(false)) {
                    platform::secure_wipe(held.data(), held.size());
                    return reading::not_a_program;
                }
                known = true;
                if (!release()) {
                    return reading::failed;
                }
            }
        }
        const std::int64_t end = at + want;
        const std::int64_t from = std::max(at, plan.start);
        const std::int64_t to = std::min(end, plan.stop);
        if (from < to) {
            const unsigned char* part = bytes + (from - at);
            const auto n = static_cast<std::size_t>(to - from);
            if (known) {
                if (!give(part, n)) {
                    return reading::failed;
                }
            } else {
                held.insert(held.end(), part, part + n);
            }
        }
        shown(end);
        at = end;
        if (known && stop_at_verdict && !binary) {
            break;
        }
    }
    if (!known && !check.looks_like_program(plan.check_to == plan.end)) {
        platform::secure_wipe(held.data(), held.size());
        return reading::not_a_program;
    }
    return release() ? reading::whole : reading::failed;
}

// The reading that a file changed too recently for its times to tell needs (see
// platform::recently_changed): the same bytes again, to be told from the first by their digest.
bool second_reading(plaintext_reader& reader, const window_plan& plan, const digest& first,
                    const std::function<void(std::int64_t)>& shown, std::string& error)
{
    digest second;
    if (!reader.read(
            plan.start, plan.stop,
            [&](std::int64_t at, const unsigned char* bytes, std::size_t n) {
                second.add(bytes, n);
                shown(at + static_cast<std::int64_t>(n));
                return true;
            },
            error)) {
        return false;
    }
    if (!(second == first)) {
        error = changed_text;
        return false;
    }
    return true;
}

// Maps a decode's readings onto its progress: the one reading of what it checks, or that and a
// second one of what it writes, each half of the bar.
class reading_progress {
public:
    reading_progress(progress& shown, const window_plan& plan, bool twice)
        : shown_(shown), plan_(plan), twice_(twice)
    {
    }
    void first_to(std::int64_t at)
    {
        show(at - plan_.check_from, plan_.check_to - plan_.check_from, 0);
    }
    void second_to(std::int64_t at) { show(at - plan_.start, plan_.stop - plan_.start, 1); }

private:
    void show(std::int64_t part, std::int64_t whole, int half)
    {
        const double total = static_cast<double>(plan_.stop - plan_.start);
        if (whole > 0) {
            const double share = static_cast<double>(part) / static_cast<double>(whole);
            shown_.update(
                static_cast<std::uint64_t>(twice_ ? (share + half) * total / 2 : share * total));
        }
    }

    progress& shown_;
    const window_plan& plan_;
    bool twice_;
};

// encode_cnc_file of input_name into written, the progress moved from before on as written
// grows, feed finished after it: the count of bytes written, or -1 with error.
std::int64_t encode_into(const library& exports, const secret& key, const std::string& input_name,
                         safe_place::temporary_file& written, const std::string& written_name,
                         platform::input_feed& feed, progress& shown, std::uint64_t before,
                         std::string& error)
{
    message_buffer message;
    std::int32_t result;
    {
        const growth_watcher watcher(shown, written, before);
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
        error = library_failure(message, result);
        return -1;
    }
    return fed ? result : -1;
}

// A decrypted program held in memory on its way back into the library, wiped when it goes.
struct held_plaintext {
    std::vector<unsigned char> bytes;
    std::size_t size = 0;
    ~held_plaintext() { platform::secure_wipe(bytes.data(), bytes.size()); }
};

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

bool encrypted_name(const std::string& name)
{
    if (name.size() < 4) {
        return false;
    }
    std::string suffix = name.substr(name.size() - 4);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return suffix == ".enc";
}

std::optional<std::string> decoded_name(const std::string& input)
{
    const std::string name = platform::base_name(input);
    if (name.size() <= 4 || !encrypted_name(name)) {
        return std::nullopt;
    }
    return name.substr(0, name.size() - 4);
}

outcome encode_file(const library& exports, const secret& key, const work_options& options,
                    const std::string& input_path, const std::string& output_path)
{
    job work("encoding", input_path, output_path, options.many);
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
    if (!out.inspect(output_path, options, input, error)) {
        return work.failed(error);
    }
    if (out.up_to_date) {
        return outcome::skipped;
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
        "encode", static_cast<std::uint64_t>(total), shown_name(input_path), options.many);
    work.shows(shown);
    const std::int64_t result =
        encode_into(exports, key, input_name, written, written_name, feed, shown, 0, error);
    if (result < 0) {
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

namespace {

// The start of decode and check: the export they call, and IN held open; their outcome when
// either is missing.
std::optional<outcome> hold_for_decoding(job& work, const library& exports,
                                         const std::string& input_path, held_input& input)
{
    if (exports.decode_cnc_file == nullptr) {
        return work.failed(missing_export(exports, "decode_cnc_file"));
    }
    std::string error;
    if (!open_encrypted(input_path, true, input, error)) {
        return work.failed(error);
    }
    return std::nullopt;
}

} // namespace

outcome decode_file(const library& exports, const secret& key, const work_options& options,
                    const std::string& input_path, const std::string& output_path)
{
    job work("decoding", input_path, output_path, options.many);
    held_input input;
    if (auto failed = hold_for_decoding(work, exports, input_path, input)) {
        return *failed;
    }
    std::string error;
    const std::int64_t size = input.before.size;
    // Any key decrypts an empty file, to nothing: no check can tell it from a wrong one.
    if (size == 0 && !options.binary) {
        return work.failed(
            "it is empty, which decrypts under any key; --binary decodes it all the same");
    }
    destination out;
    if (!out.inspect(output_path, options, input, error)) {
        return work.failed(error);
    }
    if (out.up_to_date) {
        return outcome::skipped;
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
        "decode", total, shown_name(input_path), options.many);
    work.shows(shown);
    // A file that changed a moment ago may change again with no trace in its times: the bytes
    // written are then read a second time, to be compared.
    const bool twice = !input.spooled && platform::recently_changed(input.before);
    reading_progress readings(shown, plan, twice);

    // One pass: read, checked, and written only once the check's verdict is a program, so that
    // a wrong key writes nothing, not even to a stream. Where OUT goes is opened at the first
    // byte to go there.
    safe_place::temporary_file written;
    platform::file stream;
    bool opened = false;
    const auto open_sink = [&] {
        opened = true;
        return out.straight ? out.open_stream(stream, error)
                            : written.create_beside(out.target, false, error);
    };
    platform::file& sink = out.straight ? stream : written.contents();
    program_check check(plan.check_from == 0, static_cast<unsigned>(plan.check_from % block_size));
    digest first;
    const reading result = read_checked(
        reader, plan, options.binary, false, check, twice ? &first : nullptr,
        [&](const unsigned char* bytes, std::size_t n) {
            if (!opened && !open_sink()) {
                return false;
            }
            if (!sink.write_all(bytes, n)) {
                error = "writing " + out.shown() + ": " + platform::last_error_text();
                return false;
            }
            return true;
        },
        [&](std::int64_t at) { readings.first_to(at); }, error);
    if (result == reading::not_a_program) {
        // A block read while it was being rewritten decrypts to garbage too.
        return work.failed(unchanged(input)
                               ? wrong_key_text(check, plan.check_to == plan.end, "the key", key) +
                                     "; --binary decrypts it all the same"
                               : changed_text);
    }
    if (result == reading::failed || (!opened && !open_sink())) {
        return work.failed(error);
    }
    if (twice &&
        !second_reading(
            reader, plan, first, [&](std::int64_t at) { readings.second_to(at); }, error)) {
        return work.failed(error);
    }
    if (!unchanged(input)) {
        return work.failed(changed_text);
    }
    if (!out.straight && !written.commit(safe_place::permissions_for(out.target), error)) {
        return work.failed("cannot rename the finished file to " + quoted(output_path) + ": " +
                           error);
    }
    return work.done();
}

outcome rekey_file(const library& exports, const secret& old_key, const secret& new_key,
                   const work_options& options, const std::string& input_path,
                   const std::string& output_path)
{
    const bool in_place = output_path.empty();
    job work("re-keying", input_path, output_path, options.many);
    for (const auto& [export_name, bound] :
         {std::pair<const char*, bool>{"decode_cnc_file", exports.decode_cnc_file != nullptr},
          {"encode_cnc_file", exports.encode_cnc_file != nullptr}}) {
        if (!bound) {
            return work.failed(missing_export(exports, export_name));
        }
    }

    held_input input;
    std::string error;
    if (!open_encrypted(input_path, !in_place, input, error)) {
        return work.failed(error);
    }
    const std::int64_t size = input.before.size;
    if (in_place && !input.before.regular) {
        return work.failed("it is not a regular file, which alone can be re-keyed in place; "
                           "--output-dir (-o) writes the re-keyed copy elsewhere");
    }
    destination out;
    if (in_place) {
        // The name must still be the file opened, and a file of its own: the new file takes
        // its place in its folder.
        if (!safe_place::inspect_target(input_path, out.target, error)) {
            return work.failed("cannot open " + quoted(input_path) + ": " + error);
        }
        if (input.id && ((options.key_file && *input.id == *options.key_file) ||
                         (options.new_key_file && *input.id == *options.new_key_file))) {
            return work.failed("it is the key file");
        }
        if (out.target.names.size() != 1 || !input.id || !(out.target.names[0] == *input.id)) {
            return work.failed(out.target.names.size() > 1
                                   ? "it is a symbolic link; re-key the file it leads to, or "
                                     "write the re-keyed copy elsewhere with --output-dir (-o)"
                                   : changed_text);
        }
    } else if (!out.inspect(output_path, options, input, error)) {
        return work.failed(error);
    } else if (out.up_to_date) {
        return outcome::skipped;
    }

    // Half the progress decrypts, half encrypts.
    const auto total = static_cast<std::uint64_t>(2 * size);
    progress shown(
        choose_progress({options.progress.quiet, options.progress.asked, out.to_standard_output},
                        total),
        "rekey", total, shown_name(input_path), options.many);
    work.shows(shown);

    // The plaintext stays in memory: it goes back into the library through a pipe of the
    // tool's own, never into a file.
    held_plaintext plain;
    try {
        plain.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return work.failed("there is not enough memory to hold its " + std::to_string(size) +
                           " bytes");
    }
    plaintext_reader reader(exports, old_key, input.library_name);
    const window_plan plan = window_plan::whole(size);
    const bool twice = !input.spooled && platform::recently_changed(input.before);
    program_check check(true);
    digest first;
    const reading result = read_checked(
        reader, plan, false, false, check, twice ? &first : nullptr,
        [&](const unsigned char* bytes, std::size_t n) {
            std::memcpy(plain.bytes.data() + plain.size, bytes, n);
            plain.size += n;
            return true;
        },
        [&](std::int64_t at) { shown.update(static_cast<std::uint64_t>(at)); }, error);
    if (result == reading::not_a_program) {
        return work.failed(unchanged(input) ? wrong_key_text(check, true, "the old key", old_key) +
                                                  "; nothing was written"
                                            : changed_text);
    }
    if (result == reading::failed) {
        return work.failed(error);
    }
    if (twice && !second_reading(
                     reader, plan, first, [](std::int64_t) {}, error)) {
        return work.failed(error);
    }

    safe_place::temporary_file written;
    if (out.straight ? !written.create_private(error)
                     : !written.create_beside(out.target, true, error)) {
        return work.failed(error);
    }
    std::string written_name, fed_name;
    platform::input_feed feed(plain.bytes.data(), plain.size);
    if (!safe_place::library_name(written.contents(), written.path(), written_name, error) ||
        !feed.start(fed_name, error)) {
        return work.failed(error);
    }
    const std::int64_t encoded = encode_into(exports, new_key, fed_name, written, written_name,
                                             feed, shown, static_cast<std::uint64_t>(size), error);
    if (encoded < 0) {
        return work.failed(error);
    }
    if (encoded != size) {
        return work.failed("the library wrote " + std::to_string(encoded) + " of its " +
                           std::to_string(size) + " bytes; nothing was replaced");
    }
    if (!unchanged(input)) {
        return work.failed(changed_text);
    }
    if (out.straight) {
        return out.copy_in(written.contents(), error) ? work.done() : work.failed(error);
    }
    // Windows replaces no file that is held open, and nothing more is read of it.
    input.file.close();
    const bool committed = in_place
                               ? written.commit_in_place(input.before, error)
                               : written.commit(safe_place::permissions_for(out.target), error);
    if (!committed) {
        return work.failed("cannot rename the re-keyed file to " +
                           quoted(in_place ? input_path : output_path) + ": " + error);
    }
    return work.done();
}

outcome check_file(const library& exports, const secret& key, const work_options& options,
                   const std::string& input_path)
{
    job work("checking", input_path, "", options.many);
    held_input input;
    if (auto failed = hold_for_decoding(work, exports, input_path, input)) {
        return *failed;
    }
    std::string error;
    const std::int64_t size = input.before.size;
    if (size == 0) {
        return work.failed("it is empty, which decrypts under any key");
    }
    plaintext_reader reader(exports, key, input.library_name);
    window_plan plan;
    if (!plan.make(reader, size, work_options(), error)) {
        return work.failed(error);
    }
    progress shown(choose_progress(options.progress, static_cast<std::uint64_t>(plan.end)), "check",
                   static_cast<std::uint64_t>(plan.end), shown_name(input_path), options.many);
    work.shows(shown);
    // Read only as far as the verdict needs: nothing read later could change it.
    program_check check(true);
    const reading result = read_checked(
        reader, plan, false, true, check, nullptr,
        [](const unsigned char*, std::size_t) { return true; },
        [&](std::int64_t at) { shown.update(static_cast<std::uint64_t>(at)); }, error);
    if (result == reading::failed) {
        return work.failed(error);
    }
    if (!unchanged(input)) {
        return work.failed("IN changed while it was being read");
    }
    if (result == reading::not_a_program) {
        return work.failed(wrong_key_text(check, plan.check_to == plan.end, "the key", key));
    }
    const outcome passed = work.done();
    if (options.verbose) {
        // Standard output may be the terminal that the progress is drawn on.
        if (options.many != nullptr && platform::is_terminal(platform::stream::output)) {
            options.many->end_line();
        }
        if (!print(shown_name(input_path) + ": OK\n")) {
            return outcome::failed;
        }
    }
    return passed;
}

int decrypt_line(const library& exports, const secret& key,
                 const std::vector<unsigned char>& cipher_bytes, bool binary)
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
        // decode_line gives no message; its header tells the codes apart. The tool has checked
        // the key's length, so -4 is a plaintext with no zero byte: a wrong key's, likely.
        const char* reason =
            result == -1 ? "no key defined"
            : result == -4
                ? "the line decrypts to no end of text, as under a key it was not encrypted under"
                : "unexpected result";
        report("decrypting the line: the library refused it (result " + std::to_string(result) +
               ": " + reason + ")");
        platform::secure_wipe(text, sizeof text);
        return exit_failure;
    }
    const std::size_t size = std::strlen(text);
    if (!binary) {
        program_check check(true);
        check.feed(reinterpret_cast<const unsigned char*>(text), size);
        if (!check.looks_like_program(true)) {
            report("decrypting the line: " + wrong_key_text(check, true, "the key", key, "a line") +
                   "; --binary prints it all the same");
            platform::secure_wipe(text, sizeof text);
            return exit_failure;
        }
    }
    platform::file out = platform::standard(platform::stream::output);
    const bool ends_line = size > 0 && text[size - 1] == '\n';
    const bool written = out.write_all(text, size) && (ends_line || out.write_all("\n", 1));
    platform::secure_wipe(text, sizeof text);
    if (!written) {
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
