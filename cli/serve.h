#pragma once

#include <functional>
#include <string>
#include <vector>

namespace varnelcrypt {

struct serve_options {
    std::string key_file;
    std::string socket;
    std::vector<std::string> allowed_users; // names, each given with --allow-user
};

// varnelcrypt serve: the key service that LinuxCNC's interpreter plugin asks for plaintext
// (serve_protocol.h), holding a key that the users it serves cannot read (Linux only). Runs
// until a signal ends it; returns the exit status when it cannot start, after usage_error
// (which reports bad usage and gives its status) or a report of why.
int serve(const serve_options& options, const std::function<int(const std::string&)>& usage_error);

} // namespace varnelcrypt
