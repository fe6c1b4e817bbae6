#include "key_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace varnelcrypt {

namespace {

void wipe(char* bytes, std::size_t size)
{
    volatile char* p = bytes;
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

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
    static key_status from_file(const std::string& path, secret& key, std::string& error)
    {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            error = "cannot open the key file '" + path + "': " + platform::last_error_text();
            return key_status::unusable;
        }
        // Unbuffered: no stdio buffer keeps a copy of the key.
        std::setvbuf(file, nullptr, _IONBF, 0);
        const std::size_t size = std::fread(key.bytes_, 1, secret::capacity - 1, file);
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) {
            error = "cannot read the key file '" + path + "'";
            return key_status::unusable;
        }
        key.size_ = size;
        // One line ending belongs to the file, not to the key.
        if (key.size_ > 0 && key.bytes_[key.size_ - 1] == '\n') {
            --key.size_;
            if (key.size_ > 0 && key.bytes_[key.size_ - 1] == '\r') {
                --key.size_;
            }
        }
        return check(key, "the key file '" + path + "'", error);
    }

    static key_status from_text(const char* text, secret& key, std::string& error)
    {
        const std::size_t size = std::strlen(text);
        key.size_ = size < secret::capacity ? size : secret::capacity - 1;
        std::memcpy(key.bytes_, text, key.size_);
        return check(key, "VARNELCRYPT_KEY", error);
    }

    static key_status from_prompt(bool confirm, secret& key, std::string& error)
    {
        bool overflow = false;
        if (!platform::read_hidden_line("Key: ", key.bytes_, secret::capacity, &key.size_,
                                        &overflow)) {
            error = "no key was typed";
            return key_status::unusable;
        }
        if (overflow) {
            key.size_ = secret::capacity - 1;
        }
        if (confirm) {
            secret again;
            bool again_overflow = false;
            const bool typed = platform::read_hidden_line(
                "Same key again: ", again.bytes_, secret::capacity, &again.size_, &again_overflow);
            if (!typed || again_overflow != overflow || again.size_ != key.size_ ||
                std::memcmp(again.bytes_, key.bytes_, key.size_) != 0) {
                error = "the two keys typed differ";
                return key_status::unusable;
            }
        }
        return check(key, "the key typed", error);
    }

private:
    static key_status check(secret& key, const std::string& source, std::string& error)
    {
        // The library would stop at a zero byte and encrypt under a shorter key.
        if (std::memchr(key.bytes_, 0, key.size_) != nullptr) {
            error = source + " holds a zero byte, which no key may hold";
            return key_status::unusable;
        }
        wipe(key.bytes_ + key.size_, secret::capacity - key.size_);
        return key_status::found;
    }
};

key_status obtain_key(const key_options& options, secret& key, std::string& error)
{
    if (!options.key_file.empty()) {
        return key_reader::from_file(options.key_file, key, error);
    }
    const char* variable = std::getenv("VARNELCRYPT_KEY");
    if (variable != nullptr && variable[0] != '\0') {
        return key_reader::from_text(variable, key, error);
    }
    if (platform::is_terminal(platform::stream::input)) {
        return key_reader::from_prompt(options.confirm, key, error);
    }
    error = std::string("no key given: ") + key_help;
    return key_status::none_given;
}

} // namespace varnelcrypt
