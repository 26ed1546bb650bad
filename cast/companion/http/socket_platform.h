#pragma once

#include <cstdint>
#include <vector>

// What the HTTP layer asks of the platform's sockets; each platform defines
// these beside its other hooks (see base/platform.h).

namespace companion {

// Waits until a socket in non-blocking mode can take more bytes, at most the
// given time.
void waitWritable(std::uintptr_t socket, int milliseconds);

// Waits until at least one of the sockets has bytes to read, has reached its
// end or failed, at most the given time (-1: no limit), and marks those in
// `ready` (resized to match). Where the wait itself fails, marks none.
void waitReadable(const std::vector<std::uintptr_t>& sockets, std::vector<char>& ready, int milliseconds);

// Wakes a thread blocked reading or waiting on the socket from another
// thread, after the socket has been shut down. Where a shutdown already
// does that, nothing is done.
void interruptSocket(std::uintptr_t socket);

// Whether a listening socket on 127.0.0.1:port is still listening: false
// only when the system surely closed it (an administrator's kill), not when
// it merely failed an accept.
bool stillListening(std::uintptr_t socket, unsigned short port);

// Whether the peer of a connected socket has already closed or reset it,
// without waiting and without taking any byte it sent.
bool peerHasLeft(std::uintptr_t socket);

// The send buffer each helper connection asks for, in bytes; 0 leaves the
// system's own. Replies are small, and a peer that does not read then pins
// little memory and shows as blocked soon.
int connectionSendBuffer();

// Whether the helper's listener sets SO_REUSEADDR: on POSIX it only allows a
// quick restart, on Windows it would let another program steal the port.
bool listenerReuseAddress();

}  // namespace companion
