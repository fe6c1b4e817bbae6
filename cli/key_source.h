#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "key_encoding.h"
#include "safe_place.h"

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
    // What may make it another key than the one meant, for the message when a file does not
    // decrypt under it: "the key file 'k' ends in 2 spaces, which are part of the key". Empty
    // when nothing does.
    const std::string& doubt() const { return doubt_; }

    // Room for a key file's line well past any key, so that its length can still be told.
    static constexpr std::size_t capacity = 1024;
    static constexpr std::size_t longest = 56;

private:
    friend class key_reader;
    char bytes_[capacity] = {};
    std::size_t size_ = 0;
    std::string doubt_;
};

enum class key_status { found, none_given, unusable };

struct key_options {
    std::string key_file;   // empty: not given
    bool confirm = false;   // a prompt asks twice: a mistyped encryption key loses the program
    bool may_prompt = true; // false when standard input carries the data
    const code_page* encoding = nullptr; // null: UTF-8, the bytes as they are
    // Where else the key may come from: a variable naming a key file (null: none), a variable
    // holding the key, and the prompts.
    const char* file_variable = "VARNELCRYPT_KEY_FILE";
    const char* variable = "VARNELCRYPT_KEY";
    const char* prompt = "Key (typing is not shown): ";
    const char* again_prompt = "Same key again: ";
    const char* help = nullptr; // how to give it, when none was given (null: key_help)
    // A key file that others may read is refused, not warned of: a service's key, kept from
    // the users it serves.
    bool private_file = false;
};

// Takes the key from, in this order: the key file, the key file that file_variable names when
// set and not empty, variable when set and not empty (its copy in the environment is wiped), a
// prompt when standard input is a terminal. A key is text, UTF-8 unless options.encoding names
// a code page; the same key gives the same bytes on every platform. The key file must pass
// safe_place's rule for a key; one that others may read is warned of on standard error, one
// in UTF-16 is refused with the advice to save it as UTF-8. key_file is the file the key came
// from, never to be written over. On unusable, error says why (never the key).
key_status obtain_key(const key_options& options, secret& key,
                      std::optional<safe_place::file_id>& key_file, std::string& error);

// How to give a key; for the message when none was given.
extern const char* const key_help;

} // namespace varnelcrypt
