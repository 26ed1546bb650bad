#include "http/socket_platform.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace companion {

int connectionSendBuffer() {
    return 64 * 1024;
}

bool listenerReuseAddress() {
    return true;
}

void interruptSocket(std::uintptr_t) {
    // A shutdown ends blocked reads and polls at once.
}

bool stillListening(std::uintptr_t socket, unsigned short) {
    int listening = 0;
    socklen_t size = sizeof(listening);
    if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return true;
    return listening != 0;
}

bool peerHasLeft(std::uintptr_t socket) {
    struct pollfd entry {};
    entry.fd = static_cast<int>(socket);
    entry.events = POLLIN;
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte = 0;
    const ssize_t n = ::recv(entry.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void waitReadable(const std::vector<std::uintptr_t>& sockets, std::vector<char>& ready, int milliseconds) {
    std::vector<struct pollfd> entries(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        entries[i].fd = static_cast<int>(sockets[i]);
        entries[i].events = POLLIN;
    }
    ready.assign(sockets.size(), 0);
    if (::poll(entries.data(), entries.size(), milliseconds) <= 0) return;
    for (std::size_t i = 0; i < sockets.size(); ++i)
        ready[i] = (entries[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void waitWritable(std::uintptr_t socket, int milliseconds) {
    struct pollfd entry {};
    entry.fd = static_cast<int>(socket);
    entry.events = POLLOUT;
    ::poll(&entry, 1, milliseconds);
}

}  // namespace companion
