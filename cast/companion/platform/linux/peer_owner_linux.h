#pragma once

#include "http/peer_owner.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace companion {

// What socket diagnostics answered about one socket.
struct DiagAnswer {
    enum class Kind {
        record,
        // The kernel knows no such socket.
        noSocket,
        // Diagnostics cannot be used: no socket for them, or an error answer.
        failed,
    };
    Kind kind = Kind::failed;
    SocketRecord record;
    std::string why;
};

// Asks about the socket whose own end is (address, port) and whose other end
// is (remoteAddress, remotePort).
using DiagSource =
    std::function<DiagAnswer(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                             const std::array<std::uint8_t, 4>& remoteAddress, std::uint16_t remotePort)>;
// The text of /proc/net/tcp, or nothing with why it cannot be read.
using TableSource = std::function<std::optional<std::string>(std::string& why)>;

// The owner of the peer's end from socket diagnostics; where they cannot be
// used, from /proc/net/tcp.
PeerLookup lookupPeer(const ConnectionEnds& ends, std::uint32_t selfUid, const DiagSource& diag,
                      const TableSource& table);

}  // namespace companion
