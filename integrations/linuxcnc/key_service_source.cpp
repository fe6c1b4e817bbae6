// SPDX-License-Identifier: GPL-2.0-or-later
#include "plaintext_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform.h"
#include "sealed_program.h"
#include "serve_protocol.h"

namespace varnel_linuxcnc {

namespace {

namespace protocol = varnelcrypt::serve_protocol;

// How long the interpreter waits for an answer: the service decrypts some 50 MB a second.
constexpr int answer_seconds = 60;

// The first uid of a person's account (login.defs' UID_MIN); system users are below it.
uid_t first_person_uid()
{
    std::ifstream defs("/etc/login.defs");
    std::string line;
    while (std::getline(defs, line)) {
        std::istringstream words(line);
        std::string name;
        unsigned long value = 0;
        if (words >> name && name == "UID_MIN" && words >> value) {
            return static_cast<uid_t>(value);
        }
    }
    return 1000;
}

class key_service_client final : public plaintext_source {
public:
    explicit key_service_client(std::string socket)
        : socket_(std::move(socket)), first_person_uid_(first_person_uid())
    {
    }

    int decrypt(int encrypted, const std::string& name, std::string& error) override
    {
        const auto fail = [&](const std::string& why) {
            error =
                "'" + name + "' cannot be decrypted: the key service at '" + socket_ + "' " + why;
            return -1;
        };
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (socket_.size() >= sizeof address.sun_path) {
            return fail("has a name longer than a socket's");
        }
        std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
        const varnelcrypt::platform::file service(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0),
                                                  true);
        if (!service.is_open() ||
            connect(service.native(), reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) != 0) {
            return fail(std::string("cannot be reached: ") + std::strerror(errno));
        }
        std::string why;
        if (!trusted(service.native(), why)) {
            return fail(why);
        }
        const timeval timeout = {answer_seconds, 0};
        setsockopt(service.native(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(service.native(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (!protocol::send(service.native(), protocol::request, encrypted)) {
            return fail(std::string("cannot be asked: ") + std::strerror(errno));
        }
        protocol::message answer;
        if (!protocol::receive(service.native(), protocol::answer_room, answer)) {
            if (errno == 0) {
                return fail("closed the connection without an answer (does it serve this user? "
                            "its log says)");
            }
            return fail(errno == EAGAIN
                            ? "gave no answer within " + std::to_string(answer_seconds) + " s"
                            : std::string("cannot be heard: ") + std::strerror(errno));
        }
        const std::string prefix = protocol::error_prefix;
        if (!answer.too_large && answer.descriptors.empty() &&
            answer.bytes.compare(0, prefix.size(), prefix) == 0) {
            error = "'" + name + "' " + answer.bytes.substr(prefix.size());
            return -1;
        }
        if (answer.too_large || answer.bytes != protocol::ok || answer.descriptors.size() != 1 ||
            !varnelcrypt::sealed::is_sealed_program(answer.descriptors[0])) {
            protocol::close_all(answer);
            return fail("answered with what is not a sealed program");
        }
        return answer.descriptors[0];
    }

private:
    // A program from anyone else could be a fake service's: the peer must be root (systemd,
    // which made a socket it passes on) or the owner of the socket file, and that owner root or
    // a system user, never this process's own user.
    bool trusted(int service, std::string& why) const
    {
        ucred peer = {};
        socklen_t size = sizeof peer;
        struct stat socket_file;
        if (getsockopt(service, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            stat(socket_.c_str(), &socket_file) != 0) {
            why = std::string("cannot be told apart from a fake: ") + std::strerror(errno);
            return false;
        }
        const uid_t owner = socket_file.st_uid;
        if (owner != 0 && owner == geteuid()) {
            why = "is a socket of this process's own user (uid " + std::to_string(owner) +
                  "); the service runs as a system user of its own";
            return false;
        }
        if (owner >= first_person_uid_) {
            why = "is a socket of uid " + std::to_string(owner) +
                  ", a person's account; the service runs as a system user of its own";
            return false;
        }
        if (peer.uid != 0 && peer.uid != owner) {
            why = "is answered by uid " + std::to_string(peer.uid) + ", not by root or the " +
                  "socket's owner (uid " + std::to_string(owner) + ")";
            return false;
        }
        return true;
    }

    std::string socket_;
    uid_t first_person_uid_;
};

} // namespace

std::unique_ptr<plaintext_source> key_service_source(const std::string& socket)
{
    return std::make_unique<key_service_client>(socket);
}

} // namespace varnel_linuxcnc
