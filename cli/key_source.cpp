#include "key_source.h"

#include <cstdio>
#include <cstring>

#include "platform.h"
#include "report.h"
#include "text.h"

namespace varnelcrypt {

namespace {

using platform::wipe;

constexpr int prompt_rounds = 3;

} // namespace

const char* const key_help =
    "the key is never taken from the command line, where other users can read it; give it "
    "with --key-file FILE, in the environment variable VARNELCRYPT_KEY, or type it at the "
    "prompt when standard input is a terminal";

secret::~secret()
{
    wipe(bytes_, sizeof bytes_);
}

class key_reader {
public:
    static key_status from_file(const key_options& options, secret& key,
                                std::optional<safe_place::file_id>& key_file, std::string& error)
    {
        const std::string& path = options.key_file;
        const std::string name = "the key file " + text::quoted(path);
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
        return check(options, key, name, error);
    }

    // False when the variable is unset or empty.
    static bool from_environment(const key_options& options, secret& key, key_status& status,
                                 std::string& error)
    {
        bool overflow = false;
        if (!platform::take_environment_secret("VARNELCRYPT_KEY", key.bytes_, secret::capacity,
                                               key.size_, overflow)) {
            return false;
        }
        status = check(options, key, "VARNELCRYPT_KEY", error);
        return true;
    }

    static key_status from_prompt(const key_options& options, secret& key, std::string& error)
    {
        for (int round = 1;; ++round) {
            bool overflow = false;
            const bool typed = platform::read_hidden_line("Key (typing is not shown): ", key.bytes_,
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
                    platform::read_hidden_line("Same key again: ", again.bytes_, secret::capacity,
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
        wipe(key.bytes_ + key.size_, secret::capacity - key.size_);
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
        return key_reader::from_file(options, key, key_file, error);
    }
    key_status status;
    if (key_reader::from_environment(options, key, status, error)) {
        return status;
    }
    if (options.may_prompt && platform::is_terminal(platform::stream::input)) {
        return key_reader::from_prompt(options, key, error);
    }
    error = std::string("no key given: ") + key_help;
    if (!options.may_prompt) {
        error += " (standard input carries the data here, so no prompt can read it)";
    }
    return key_status::none_given;
}

} // namespace varnelcrypt
