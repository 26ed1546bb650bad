#pragma once

#include "http/peer_policy.h"
#include "http/tcp_records.h"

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

// Which table a socket is asked for in: an IPv4 socket's, or the IPv6
// one, where a dual-stack program's IPv4 connection sits under IPv4-mapped
// addresses (::ffff:a.b.c.d).
enum class DiagFamily { ipv4, ipv4Mapped };

// Asks about the socket whose own end is (address, port) and whose other end
// is (remoteAddress, remotePort). A record's addresses are IPv4 either way.
using DiagSource =
    std::function<DiagAnswer(DiagFamily family, const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                             const std::array<std::uint8_t, 4>& remoteAddress, std::uint16_t remotePort)>;
// The owners from the kernel's TCP tables (/proc/net/tcp and tcp6).
using TableSource = std::function<PeerLookup(const ConnectionEnds& ends)>;

// The owner of the peer's end from socket diagnostics, asked in both
// families; where they cannot be used, from the TCP tables. `diagnosticsWork`:
// they have described a socket before.
PeerLookup lookupPeer(const ConnectionEnds& ends, std::uint32_t selfUid, const DiagSource& diag,
                      const TableSource& table, bool diagnosticsWork = false);

}  // namespace companion
