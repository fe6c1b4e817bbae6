#include "key_source.h"

#include <cstdio>
#include <cstring>

#include "platform.h"
#include "report.h"
#include "text.h"

namespace varnelcrypt {

namespace {

using platform::secure_wipe;

constexpr int prompt_rounds = 3;

// Notepad's "Unicode": a byte-order mark, or without one ASCII text with every other byte zero.
bool looks_like_utf16(const char* bytes, std::size_t size)
{
    const auto* at = reinterpret_cast<const unsigned char*>(bytes);
    if (size >= 2 && ((at[0] == 0xFF && at[1] == 0xFE) || (at[0] == 0xFE && at[1] == 0xFF))) {
        return true;
    }
    std::size_t zeros[2] = {0, 0};
    for (std::size_t i = 0; i < size; ++i) {
        zeros[i % 2] += at[i] == 0 ? 1 : 0;
    }
    // Whole units, every zero byte in the same half of one, and one in half the units at least.
    return size % 2 == 0 && (zeros[0] == 0) != (zeros[1] == 0) && 4 * (zeros[0] + zeros[1]) >= size;
}

// "2 spaces", "a tab", "3 spaces and tabs".
std::string blanks(std::size_t spaces, std::size_t tabs)
{
    if (spaces + tabs == 1) {
        return spaces == 1 ? "a space" : "a tab";
    }
    const char* what = tabs == 0 ? " spaces" : spaces == 0 ? " tabs" : " spaces and tabs";
    return std::to_string(spaces + tabs) + what;
}

} // namespace

const char* const key_help =
    "the key is never taken from the command line, where other users can read it; give it "
    "with --key-file FILE, name its file in the environment variable VARNELCRYPT_KEY_FILE, put "
    "it in VARNELCRYPT_KEY, or type it at the prompt when standard input is a terminal";

secret::~secret()
{
    secure_wipe(bytes_, sizeof bytes_);
}

class key_reader {
public:
    static key_status from_file(const key_options& options, const std::string& path,
                                const std::string& named_by, secret& key,
                                std::optional<safe_place::file_id>& key_file, std::string& error)
    {
        const std::string name = "the key file " + text::quoted(path) + named_by;
        platform::file file;
        std::string reason, warning;
        if (!safe_place::open_key_file(path, file, warning, reason, options.private_file)) {
            error = "cannot open " + name + ": " + reason;
            return key_status::unusable;
        }
        if (!warning.empty()) {
            report("warning: " + warning);
        }
        safe_place::file_id id;
        if (!safe_place::id_of(file, id)) {
            error = "cannot look at " + name + ": " + platform::last_error_text();
            return key_status::unusable;
        }
        key_file = id;
        std::size_t size = 0;
        for (;;) {
            const std::int64_t got = file.read(key.bytes_ + size, secret::capacity - 1 - size);
            if (got < 0) {
                error = "cannot read " + name + ": " + platform::last_error_text();
                return key_status::unusable;
            }
            if (got == 0 || size + static_cast<std::size_t>(got) >= secret::capacity - 1) {
                size += static_cast<std::size_t>(got);
                break;
            }
            size += static_cast<std::size_t>(got);
        }
        key.size_ = size;
        if (looks_like_utf16(key.bytes_, key.size_)) {
            error = name + " is in UTF-16 (what Notepad calls \"Unicode\"); save it as UTF-8";
            return key_status::unusable;
        }
        // An editor's byte-order mark and the one line ending belong to the file, not the key.
        if (key.size_ >= 3 && std::memcmp(key.bytes_, "\xEF\xBB\xBF", 3) == 0) {
            std::memmove(key.bytes_, key.bytes_ + 3, key.size_ - 3);
            key.size_ -= 3;
        }
        if (key.size_ > 0 && key.bytes_[key.size_ - 1] == '\n') {
            --key.size_;
            if (key.size_ > 0 && key.bytes_[key.size_ - 1] == '\r') {
                --key.size_;
            }
        }
        if (key.size_ == 0) {
            error = name + " is empty";
            return key_status::unusable;
        }
        if (key.bytes_[key.size_ - 1] == '\n') {
            key.doubt_ = name + " ends in a blank line, whose line ending is part of the key";
        }
        return check(options, key, name, error);
    }

    // False when the variable is unset or empty.
    static bool from_environment(const key_options& options, secret& key, key_status& status,
                                 std::string& error)
    {
        bool overflow = false;
        if (!platform::take_environment_secret(options.variable, key.bytes_, secret::capacity,
                                               key.size_, overflow)) {
            return false;
        }
        status = check(options, key, options.variable, error);
        return true;
    }

    static key_status from_prompt(const key_options& options, secret& key, std::string& error)
    {
        for (int round = 1;; ++round) {
            bool overflow = false;
            const bool typed = platform::read_hidden_line(options.prompt, key.bytes_,
                                                          secret::capacity, &key.size_, &overflow);
            if (platform::interrupted()) {
                platform::end_interrupted();
            }
            // Enter alone and the end of input (Ctrl-D, Ctrl-Z) both mean: no key.
            if (!typed || key.size_ == 0) {
                error = "no key was typed";
                return key_status::unusable;
            }
            if (overflow) {
                key.size_ = secret::capacity - 1;
            }
            // The length first: typing a key twice that is refused anyway helps no one.
            const key_status status = check(options, key, "the key typed", error);
            if (status == key_status::found && !options.confirm) {
                return status;
            }
            if (status == key_status::found) {
                secret again;
                bool again_overflow = false;
                const bool again_typed =
                    platform::read_hidden_line(options.again_prompt, again.bytes_, secret::capacity,
                                               &again.size_, &again_overflow);
                if (platform::interrupted()) {
                    platform::end_interrupted();
                }
                if (!again_typed || again.size_ == 0) {
                    error = "no key was typed";
                    return key_status::unusable;
                }
                if (again_overflow) {
                    again.size_ = secret::capacity - 1;
                }
                const key_status again_status = check(options, again, "the key typed", error);
                if (again_status == key_status::found && again.size_ == key.size_ &&
                    std::memcmp(again.bytes_, key.bytes_, key.size_) == 0) {
                    return key_status::found;
                }
                error = "the two keys typed differ";
            }
            if (round == prompt_rounds) {
                return key_status::unusable;
            }
            report(error + "; type it again");
        }
    }

private:
    static key_status check(const key_options& options, secret& key, const std::string& source,
                            std::string& error)
    {
        if (options.encoding != nullptr &&
            !encode_key(*options.encoding, key.bytes_, key.size_, error)) {
            error = source + ": " + error;
            return key_status::unusable;
        }
        secure_wipe(key.bytes_ + key.size_, secret::capacity - key.size_);
        std::size_t spaces = 0, tabs = 0;
        for (std::size_t at = key.size_;
             at > 0 && (key.bytes_[at - 1] == ' ' || key.bytes_[at - 1] == '\t'); --at) {
            (key.bytes_[at - 1] == ' ' ? spaces : tabs) += 1;
        }
        if (spaces + tabs > 0) {
            const bool many = spaces + tabs > 1;
            key.doubt_ = source + " ends in " + blanks(spaces, tabs) + ", which " +
                         (many ? "are" : "is") + " part of the key";
        }
        // The library would stop at a zero byte and encrypt under a shorter key.
        if (std::memchr(key.bytes_, 0, key.size_) != nullptr) {
            error = source + " holds a zero byte, which no key may hold";
            return key_status::unusable;
        }
        if (key.size_ > secret::longest) {
            error = source + " is " +
                    (key.size_ >= secret::capacity - 1 ? "over " + std::to_string(key.size_)
                                                       : std::to_string(key.size_)) +
                    " bytes long; a key is 1 to 56 bytes (bytes, not characters: outside ASCII "
                    "a character takes several)";
            return key_status::unusable;
        }
        return key_status::found;
    }
};

key_status obtain_key(const key_options& options, secret& key,
                      std::optional<safe_place::file_id>& key_file, std::string& error)
{
    if (!options.key_file.empty()) {
        return key_reader::from_file(options, options.key_file, "", key, key_file, error);
    }
    if (options.file_variable != nullptr) {
        const auto named = platform::environment(options.file_variable);
        if (named && !named->empty()) {
            return key_reader::from_file(options, *named,
                                         std::string(" (") + options.file_variable + ")", key,
                                         key_file, error);
        }
    }
    key_status status;
    if (key_reader::from_environment(options, key, status, error)) {
        return status;
    }
    if (options.may_prompt && platform::is_terminal(platform::stream::input)) {
        return key_reader::from_prompt(options, key, error);
    }
    error = std::string("no key given: ") + (options.help != nullptr ? options.help : key_help);
    if (!options.may_prompt) {
        error += " (standard input carries the data here, so no prompt can read it)";
    }
    return key_status::none_given;
}

} // namespace varnelcrypt
