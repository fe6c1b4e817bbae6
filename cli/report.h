#pragma once

#include <string>

namespace varnelcrypt {

enum exit_code : int { exit_success = 0, exit_failure = 1, exit_usage = 2 };

// "varnelcrypt: <text>" and a line feed on standard error, as valid UTF-8.
void report(const std::string& text);

} // namespace varnelcrypt
