#pragma once

#include "http/peer_policy.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The kernel's TCP tables (/proc/net/tcp and /proc/net/tcp6) as records.
namespace companion {

// The kernel's numbering of TCP states, the same in /proc/net/tcp and in
// socket diagnostics.
enum class TcpState {
    established = 1,
    synSent = 2,
    synReceived = 3,
    finWait1 = 4,
    finWait2 = 5,
    timeWait = 6,
    close = 7,
    closeWait = 8,
    lastAck = 9,
    listen = 10,
    closing = 11,
};

// One socket as a system table describes it.
struct SocketRecord {
    std::array<std::uint8_t, 4> localAddress{};
    std::uint16_t localPort = 0;
    std::array<std::uint8_t, 4> remoteAddress{};
    std::uint16_t remotePort = 0;
    int state = 0;
    std::uint32_t uid = 0;
    // Zero when no program holds the socket any more.
    std::uint64_t inode = 0;
};

enum class SocketMatch {
    // Exactly this end of this connection, connected or closing, and held.
    held,
    // Exactly this end, but closed: waiting out its last packets, or
    // released by its program.
    gone,
    // Another socket: a listener, another port or address.
    other,
};

// Whether record is the socket at (address, port) connected to (remoteAddress,
// remotePort), all four compared.
SocketMatch matchSocket(const SocketRecord& record, const std::array<std::uint8_t, 4>& address,
                        std::uint16_t port, const std::array<std::uint8_t, 4>& remoteAddress,
                        std::uint16_t remotePort);

// /proc/net/tcp's owner of the peer's end and of this end. Only the rows of
// exactly this connection count; a socket no program holds any more (closed
// but not yet gone) has no owner: its row shows uid 0 and no inode.
PeerLookup ownersFromProcNetTcp(std::string_view table, const ConnectionEnds& ends);

// A /proc/net/tcp6 row whose two ends are IPv4-mapped addresses (a
// dual-stack program's IPv4 connection), rewritten as the /proc/net/tcp row
// it stands for; nothing for any other row.
std::optional<std::string> mappedRowAsIpv4(std::string_view row);

// The rows of one port from the kernel's TCP tables, read once for every
// connection accepted before the reading began: reading costs time in
// proportion to the rows (about 4 us each, and 60,000 rows of closed
// connections are easily made), so reading per connection would let a
// flood of another user's connections starve this user's.
class TcpTableCache {
public:
    // Appends the text of one table ("/proc/net/tcp", then "/proc/net/tcp6")
    // to `text` piece by piece through `take`; what failed, if anything.
    using ReadTables = std::function<std::optional<std::string>(const std::function<void(std::string_view)>& take)>;

    explicit TcpTableCache(ReadTables read) : read_(std::move(read)) {}

    PeerLookup owners(const ConnectionEnds& ends);
    // Whether 127.0.0.1:port has a listening row, from a fresh reading;
    // nothing when the tables cannot be read.
    std::optional<bool> listening(std::uint16_t port);
    // Readings made so far.
    std::uint64_t readings() const;

private:
    std::optional<std::string> refresh(std::uint16_t port);
    void keep(std::string_view line);

    ReadTables read_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> readAt_;
    std::uint16_t port_ = 0;
    std::string portText_;
    std::string partial_;
    std::vector<std::string> rows_;
    std::unordered_multimap<std::string, std::size_t> index_;
    std::uint64_t readings_ = 0;
};

}  // namespace companion
