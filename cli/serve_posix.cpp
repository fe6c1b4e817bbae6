#include "serve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "key_source.h"
#include "library.h"
#include "platform.h"
#include "report.h"
#include "safe_place.h"
#include "sealed_program.h"
#include "serve_protocol.h"
#include "text.h"

namespace varnelcrypt {

namespace {

namespace protocol = serve_protocol;
using text::quoted;

// Connections served at once; one more is told that the service is busy.
constexpr int most_connections = 16;
// How long a client may take to send its request, and to take its answer.
constexpr int client_seconds = 10;

struct allowed_user {
    std::string name;
    uid_t uid;
};

std::string system_error(const std::string& doing)
{
    return doing + ": " + std::strerror(errno);
}

// The socket's access list: its owner and the allowed users may connect (connecting takes write
// permission), no one else. By name: the socket's folder passed the rule, so nothing else can be
// at the name.
bool grant_access(const std::string& path, const std::vector<allowed_user>& users,
                  std::string& error)
{
    if (chmod(path.c_str(), 0600) != 0) {
        error = system_error("cannot set the mode of " + quoted(path));
        return false;
    }
    // The kernel's form of an access list: a version, then entries ordered by tag and id, all
    // little-endian.
    std::vector<unsigned char> list;
    const auto put = [&list](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            list.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
    };
    const auto entry = [&put](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    };
    constexpr std::uint32_t no_id = 0xFFFFFFFF;
    constexpr std::uint16_t read_write = 6;
    std::vector<uid_t> uids;
    for (const auto& user : users) {
        uids.push_back(user.uid);
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    put(2, 4);
    entry(0x01, read_write, no_id); // the owner
    for (const uid_t uid : uids) {
        entry(0x02, read_write, uid);
    }
    entry(0x04, 0, no_id);          // the owning group
    entry(0x10, read_write, no_id); // the mask
    entry(0x20, 0, no_id);          // others
    if (lsetxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
        error = errno == EOPNOTSUPP
                    ? "the file system of " + quoted(path) +
                          " keeps no access lists, which let only the allowed users connect"
                    : system_error("cannot let the allowed users reach " + quoted(path));
        return false;
    }
    return true;
}

bool socket_address(const std::string& path, sockaddr_un& address, std::string& error)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "the socket's name " + quoted(path) + " is " + std::to_string(path.size()) +
                " bytes long; a Unix socket's is " + std::to_string(sizeof address.sun_path - 1) +
                " at most";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int option_of(int fd, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    return getsockopt(fd, SOL_SOCKET, name, &value, &size) == 0 ? value : -1;
}

// The socket systemd passed (socket activation), checked to be the one the unit and --socket
// name; -1 with error, or -2 when none was passed to this process.
int passed_socket(const std::string& path, std::string& error)
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr || std::to_string(getpid()) != pid) {
        return -2;
    }
    const std::string passed = count;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (passed != "1") {
        error = "systemd passed " + quoted(passed) +
                " sockets; the service takes one (its unit's ListenSequentialPacket)";
        return -1;
    }
    constexpr int fd = 3; // SD_LISTEN_FDS_START
    sockaddr_un address = {};
    socklen_t size = sizeof address;
    if (option_of(fd, SO_DOMAIN) != AF_UNIX || option_of(fd, SO_TYPE) != SOCK_SEQPACKET ||
        option_of(fd, SO_ACCEPTCONN) != 1 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = "systemd passed what is not a listening Unix socket of type SOCK_SEQPACKET";
        return -1;
    }
    const std::size_t name_size =
        size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
    const std::string name(address.sun_path, strnlen(address.sun_path, name_size));
    if (name != path) {
        error = "systemd passed the socket " + quoted(name) + ", not --socket's " + quoted(path);
        return -1;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        error = system_error("cannot keep systemd's socket to the service");
        return -1;
    }
    return fd;
}

// The listening socket: the one systemd passed, or one made at path. Either way its place
// passed the rule and only the allowed users may connect. made: the service made it.
int listening_socket(const std::string& path, const std::vector<allowed_user>& users, bool& made,
                     std::string& error)
{
    sockaddr_un address;
    if (!socket_address(path, address, error)) {
        return -1;
    }
    bool present = false;
    std::string why;
    if (!safe_place::check_socket_place(path, present, why)) {
        error = "the socket " + quoted(path) + ": " + why;
        return -1;
    }
    const int passed = passed_socket(path, error);
    made = passed == -2;
    if (passed == -1) {
        return -1;
    }
    if (!made) {
        if (!present) {
            error = "systemd's socket " + quoted(path) + " is gone from its folder";
            ::close(passed);
            return -1;
        }
        if (!grant_access(path, users, error)) {
            ::close(passed);
            return -1;
        }
        return passed;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error("cannot make a socket");
        return -1;
    }
    const auto fail = [&](const std::string& why_not) {
        error = why_not;
        ::close(fd);
        return -1;
    };
    if (present) {
        // One left by an earlier run is replaced; one that answers is another service's.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fail("another key service listens at " + quoted(path));
        }
        if (errno != ECONNREFUSED || unlink(path.c_str()) != 0) {
            return fail(system_error("cannot replace the socket " + quoted(path)));
        }
        ::close(fd);
        return listening_socket(path, users, made, error);
    }
    // Its owner's alone from the first moment, until the access list names the allowed users.
    const mode_t mask = umask(0177);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(mask);
    if (!bound) {
        return fail(system_error("cannot listen at " + quoted(path)));
    }
    if (!grant_access(path, users, error)) {
        unlink(path.c_str());
        ::close(fd);
        return -1;
    }
    if (listen(fd, 64) != 0) {
        unlink(path.c_str());
        return fail(system_error("cannot listen at " + quoted(path)));
    }
    return fd;
}

class service {
public:
    service(const library& exports, const secret& key, std::vector<allowed_user> users)
        : exports_(exports), key_(key), users_(std::move(users))
    {
    }

    [[noreturn]] void run(int listening)
    {
        for (;;) {
            const int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno != EINTR && errno != ECONNABORTED) {
                    report(system_error("serve: cannot take a connection"));
                    // Out of descriptors, say: the clients that hold them end in time.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            take(connection);
        }
    }

private:
    const allowed_user* allowed(uid_t uid) const
    {
        for (const auto& user : users_) {
            if (user.uid == uid) {
                return &user;
            }
        }
        return nullptr;
    }

    void take(int connection)
    {
        ucred peer = {};
        socklen_t size = sizeof peer;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            report(system_error("serve: cannot tell who connected"));
            ::close(connection);
            return;
        }
        const allowed_user* user = allowed(peer.uid);
        if (user == nullptr) {
            report("serve: refused uid " + std::to_string(peer.uid) + " (process " +
                   std::to_string(peer.pid) + "): not a user of --allow-user");
            ::close(connection);
            return;
        }
        const std::string who =
            "serve: " + quoted(user->name) + " (process " + std::to_string(peer.pid) + ")";
        if (active_.fetch_add(1) >= most_connections) {
            active_.fetch_sub(1);
            protocol::send(connection,
                           std::string(protocol::error_prefix) +
                               "cannot be decrypted now: the key service is busy with " +
                               std::to_string(most_connections) + " requests; try again",
                           -1);
            report(who + ": refused, " + std::to_string(most_connections) +
                   " requests being served");
            ::close(connection);
            return;
        }
        try {
            std::thread([this, connection, who] {
                answer(connection, who);
                active_.fetch_sub(1);
            }).detach();
        } catch (const std::system_error&) {
            active_.fetch_sub(1);
            report(who + ": refused, no thread to serve it");
            ::close(connection);
        }
    }

    // What the request asks, or why it is not answered with plaintext.
    int decrypt(const protocol::message& request, std::string& why) const
    {
        if (request.too_large) {
            why = "came in a request larger than any of this service's";
            return -1;
        }
        if (request.bytes != protocol::request) {
            why = "came in what is not a request of this service's";
            return -1;
        }
        if (request.descriptors.size() != 1) {
            why = "came with " + std::to_string(request.descriptors.size()) +
                  " descriptors; a request carries one, the encrypted file's";
            return -1;
        }
        const int encrypted = request.descriptors[0];
        const int flags = fcntl(encrypted, F_GETFL);
        if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_WRONLY) {
            why = "is not open for reading";
            return -1;
        }
        struct stat info;
        if (fstat(encrypted, &info) != 0 || !S_ISREG(info.st_mode)) {
            why = "is not a regular file";
            return -1;
        }
        // The library opens the file anew, as this process's user.
        const int reopened =
            open(sealed::descriptor_name(encrypted).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (reopened < 0) {
            if (errno != EACCES) {
                why = system_error("cannot be read");
                return -1;
            }
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            why = std::string("cannot be read by the key service's user (mode ") + mode +
                  "); an encrypted program must be readable by it";
            return -1;
        }
        ::close(reopened);
        return sealed::decrypt_program(exports_.decode_cnc_file, key_.c_str(), encrypted, why);
    }

    void answer(int connection, const std::string& who) const
    {
        const timeval timeout = {client_seconds, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        protocol::message request;
        if (!protocol::receive(connection, protocol::request_room, request)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                report(who + ": no request within " + std::to_string(client_seconds) + " s");
            }
            ::close(connection);
            return;
        }
        std::string why;
        const int plaintext = decrypt(request, why);
        protocol::close_all(request);
        const bool sent = protocol::send(
            connection, plaintext >= 0 ? std::string(protocol::ok) : protocol::error_prefix + why,
            plaintext);
        if (!why.empty()) {
            report(who + ": the file sent " + why);
        } else if (!sent) {
            report(system_error(who + ": cannot answer"));
        }
        if (plaintext >= 0) {
            ::close(plaintext);
        }
        ::close(connection);
    }

    const library& exports_;
    const secret& key_;
    const std::vector<allowed_user> users_;
    std::atomic<int> active_{0};
};

} // namespace

int serve(const serve_options& options, const std::function<int(const std::string&)>& usage_error)
{
    if (options.key_file.empty()) {
        return usage_error("--key-file FILE is missing: the service's key comes from a file "
                           "that its own user alone may read");
    }
    if (options.socket.empty()) {
        return usage_error("--socket PATH is missing");
    }
    if (options.allowed_users.empty()) {
        return usage_error("--allow-user NAME is missing: no user could ask the service");
    }
    const uid_t self = geteuid();
    if (self == 0) {
        return usage_error("the service runs as a system user of its own (such as varnelkey), "
                           "never as root: its key file is that user's alone");
    }
    std::vector<allowed_user> users;
    for (const auto& name : options.allowed_users) {
        const passwd* entry = getpwnam(name.c_str());
        if (entry == nullptr) {
            return usage_error("--allow-user: there is no user " + quoted(name));
        }
        if (entry->pw_uid == self) {
            return usage_error("--allow-user: " + quoted(name) +
                               " is the service's own user, who can read its key");
        }
        users.push_back({name, entry->pw_uid});
    }

    secret key;
    key_options from;
    from.key_file = options.key_file;
    from.may_prompt = false;
    from.private_file = true;
    std::optional<safe_place::file_id> key_file;
    std::string error;
    if (obtain_key(from, key, key_file, error) != key_status::found) {
        report("serve: " + error);
        return exit_usage;
    }
    library exports;
    if (!load_library(exports, error)) {
        report(error);
        return exit_failure;
    }
    if (exports.decode_cnc_file == nullptr) {
        report("serve: " + missing_export(exports, "decode_cnc_file"));
        return exit_failure;
    }

    bool made = false;
    const int listening = listening_socket(options.socket, users, made, error);
    if (listening < 0) {
        report("serve: " + error);
        return exit_failure;
    }
    if (made) {
        // A signal that ends the service takes the socket with it; systemd's stays systemd's.
        const std::size_t slash = options.socket.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : options.socket.substr(0, slash);
        const int held = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (held >= 0) {
            platform::remember_temporary(held, options.socket.substr(slash + 1));
        }
    }
    std::string names;
    for (const auto& user : users) {
        names += (names.empty() ? "" : ", ") + quoted(user.name);
    }
    report("serve: listening at " + quoted(options.socket) + " for " + names);
    service(exports, key, std::move(users)).run(listening);
}

} // namespace varnelcrypt
