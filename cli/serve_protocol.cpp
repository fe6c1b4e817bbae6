#include "serve_protocol.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace varnelcrypt::serve_protocol {

const char* const request = "decrypt 1";
const char* const ok = "ok";
const char* const error_prefix = "error: ";

namespace {

// Room for more descriptors than any message carries, so that extra ones are seen and closed.
constexpr std::size_t descriptor_room = 8;

} // namespace

bool send(int socket, const std::string& bytes, int fd)
{
    msghdr header = {};
    iovec part = {const_cast<char*>(bytes.data()), bytes.size()};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* attached = CMSG_FIRSTHDR(&header);
        attached->cmsg_level = SOL_SOCKET;
        attached->cmsg_type = SCM_RIGHTS;
        attached->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(attached), &fd, sizeof fd);
    }
    for (;;) {
        const ssize_t sent = sendmsg(socket, &header, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return sent == static_cast<ssize_t>(bytes.size());
    }
}

bool receive(int socket, std::size_t room, message& got)
{
    got = message();
    std::string bytes(room, '\0');
    msghdr header = {};
    iovec part = {&bytes[0], bytes.size()};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * descriptor_room)] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t size;
    do {
        size = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    } while (size < 0 && errno == EINTR);
    if (size <= 0) {
        if (size == 0) {
            errno = 0;
        }
        return false;
    }
    for (cmsghdr* attached = CMSG_FIRSTHDR(&header); attached != nullptr;
         attached = CMSG_NXTHDR(&header, attached)) {
        if (attached->cmsg_level != SOL_SOCKET || attached->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (attached->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(attached) + i * sizeof(int), sizeof fd);
            got.descriptors.push_back(fd);
        }
    }
    got.bytes.assign(bytes.data(), static_cast<std::size_t>(size));
    got.too_large = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    return true;
}

void close_all(message& got)
{
    for (const int fd : got.descriptors) {
        ::close(fd);
    }
    got.descriptors.clear();
}

} // namespace varnelcrypt::serve_protocol
