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

void waitWritable(std::uintptr_t socket, int milliseconds) {
    struct pollfd entry {};
    entry.fd = static_cast<int>(socket);
    entry.events = POLLOUT;
    ::poll(&entry, 1, milliseconds);
}

}  // namespace companion
