#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What the key service (varnelcrypt serve) and LinuxCNC's interpreter plugin say to each other
// over a Unix socket of type SOCK_SEQPACKET, one request and one answer per connection:
//   request  "decrypt 1" with one descriptor, the encrypted file open for reading;
//   answer   "ok" with one descriptor, a sealed memfd of the checked plaintext,
//            or "error: " and why, said of the file as after its name ("does not decrypt to a
//            program under the machine's key: wrong key?"), with none.
namespace varnelcrypt::serve_protocol {

extern const char* const request;
extern const char* const ok;
extern const char* const error_prefix;

// Room for a request (more is refused) and for an answer.
constexpr std::size_t request_room = 64;
constexpr std::size_t answer_room = 1024;

// Sends bytes as one message, with fd when fd >= 0, never raising SIGPIPE. False with errno.
bool send(int socket, const std::string& bytes, int fd);

struct message {
    std::string bytes;
    std::vector<int> descriptors; // close-on-exec; the receiver's to close
    bool too_large = false;       // the bytes or the descriptors did not fit, and were cut
};

// One message of at most room bytes and the descriptors that came with it. False at the end
// of the connection (errno 0) or on a failure (errno: EAGAIN when a timeout passed).
bool receive(int socket, std::size_t room, message& got);

void close_all(message& got);

} // namespace varnelcrypt::serve_protocol
