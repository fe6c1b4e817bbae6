#pragma once

#include <cstddef>
#include <string>

namespace varnelcrypt {

// A key held in fixed storage that is wiped when it goes: no reallocation leaves copies.
class secret {
public:
    secret() = default;
    ~secret();
    secret(const secret&) = delete;
    secret& operator=(const secret&) = delete;

    const char* c_str() const { return bytes_; }
    std::size_t size() const { return size_; }

    // More bytes than any key holds still tell "too long": the library then says so.
    static constexpr std::size_t capacity = 1024;

private:
    friend class key_reader;
    char bytes_[capacity] = {};
    std::size_t size_ = 0;
};

enum class key_status { found, none_given, unusable };

struct key_options {
    std::string key_file; // empty: not given
    bool confirm = false; // a prompt asks twice: a mistyped encryption key loses the program
};

// Takes the key from, in this order: the key file, VARNELCRYPT_KEY when set and not empty,
// a prompt when standard input is a terminal. On unusable, error says why (never the key).
key_status obtain_key(const key_options& options, secret& key, std::string& error);

// How to give a key; for the message when none was given.
extern const char* const key_help;

} // namespace varnelcrypt
