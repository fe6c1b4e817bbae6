#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The little the tool needs from the operating system, with 8-bit paths throughout: the
// library opens files by 8-bit path too, so both see the same names.
namespace varnelcrypt::platform {

// The folder of the running program, with a trailing separator.
std::string executable_folder();

bool file_exists(const std::string& path);

// The size of a regular file, or -1 for anything else or nothing.
std::int64_t file_size(const std::string& path);

// Whether both paths name one existing file (another spelling, a link).
bool same_file(const std::string& first, const std::string& second);

// The reason the last system call failed, as text.
std::string last_error_text();

enum class stream { input, error };
bool is_terminal(stream which);

// Windows would turn each line feed written into carriage return and line feed.
void set_binary(std::FILE* file);

// Creates a new, empty file with a unique name in target's folder and returns its name; on
// an existing target, the new file gets target's permissions. Empty on failure (see
// last_error_text).
std::string create_temporary_beside(const std::string& target);

// Renames from to to, replacing an existing to in one step.
bool replace_file(const std::string& from, const std::string& to);

bool remove_file(const std::string& path);

// A file that an interrupt (Ctrl-C, SIGTERM) removes before the process ends; one at a time.
void remove_on_interrupt(const std::string& path);
void keep_on_interrupt();

// Reads one line from the terminal on standard input without showing it, after showing
// prompt on standard error. The line ending is not stored. Returns false at end of input.
// At most capacity - 1 bytes are stored; *overflow tells whether more were typed.
bool read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t* length,
                      bool* overflow);

} // namespace varnelcrypt::platform
