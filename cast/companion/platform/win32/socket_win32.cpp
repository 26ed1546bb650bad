#include "http/socket_platform.h"
#include "platform/win32/win32.h"

// Before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

namespace companion {

// SO_REUSEADDR on Windows would let another program bind the same port and
// take its connections, so the listener goes without it.
// Wine stalls connections whose send buffer was made small; Windows tunes
// its own buffers to what the peer takes.
int connectionSendBuffer() {
    return 0;
}

bool listenerReuseAddress() {
    return false;
}

void interruptSocket(std::uintptr_t socket) {
    // A shutdown makes later reads fail at once but does not end one already
    // waiting (under wine not even a poll); cancelling the socket's pending
    // I/O does, whichever thread started it.
    CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

bool stillListening(std::uintptr_t socket, unsigned short port) {
    BOOL listening = FALSE;
    int size = sizeof(listening);
    if (getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ACCEPTCONN,
                   reinterpret_cast<char*>(&listening), &size) != 0)
        return true;
    if (!listening) return false;
    // Under wine the socket's own state is wine's, not the host's: a listener
    // the host closed still says it listens, and the host's table tells.
    if (!win32::underWine()) return true;
    return win32::hostListens(port).value_or(true);
}

bool peerHasLeft(std::uintptr_t socket) {
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(socket);
    entry.events = POLLRDNORM;
    if (WSAPoll(&entry, 1, 0) <= 0) return false;
    if ((entry.revents & (POLLHUP | POLLERR)) != 0) return true;
    char byte = 0;
    // Readable with nothing to peek: the peer closed its end.
    const int n = recv(static_cast<SOCKET>(socket), &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

void waitReadable(const std::vector<std::uintptr_t>& sockets, std::vector<char>& ready, int milliseconds) {
    std::vector<WSAPOLLFD> entries(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        entries[i].fd = static_cast<SOCKET>(sockets[i]);
        entries[i].events = POLLRDNORM;
    }
    ready.assign(sockets.size(), 0);
    if (WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), milliseconds) <= 0) return;
    for (std::size_t i = 0; i < sockets.size(); ++i)
        ready[i] = (entries[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void waitWritable(std::uintptr_t socket, int milliseconds) {
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(socket);
    entry.events = POLLWRNORM;
    WSAPoll(&entry, 1, milliseconds);
}

}  // namespace companion
