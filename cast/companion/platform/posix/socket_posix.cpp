#include "http/socket_platform.h"

#include <poll.h>
#include <sys/socket.h>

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

void waitWritable(std::uintptr_t socket, int milliseconds) {
    struct pollfd entry {};
    entry.fd = static_cast<int>(socket);
    entry.events = POLLOUT;
    ::poll(&entry, 1, milliseconds);
}

}  // namespace companion
