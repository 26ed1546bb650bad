#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace companion {

// Both ends of an accepted IPv4 connection. Addresses in network order,
// ports as numbers.
struct ConnectionEnds {
    std::array<std::uint8_t, 4> peerAddress{};
    std::uint16_t peerPort = 0;
    std::array<std::uint8_t, 4> localAddress{};
    std::uint16_t localPort = 0;
    // When it was accepted: a look at the system's tables made after that
    // moment shows it as well as one made now. Unknown: only a fresh look will do.
    std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::time_point::max();
};

// Who runs a program, in the terms of one platform: a uid on Linux, a user
// SID on Windows.
struct ProgramOwner {
    std::string user;
    // Windows session; unset where the platform has none.
    std::optional<std::uint32_t> session;
    // Linux root, which may drive any user's desktop anyway.
    bool superuser = false;
};

// The owners of both ends of a connection, told in the same terms.
struct ConnectionOwners {
    ProgramOwner peer;
    ProgramOwner self;
};

enum class PeerVerdict { serve, otherUser, unknownOwner };

// Only this user's programs (and root) are served. A peer whose owner cannot
// be told is refused: on a shared PC it may be anybody.
PeerVerdict decidePeer(const std::optional<ConnectionOwners>& owners);

// Counts refused connections and says so in at most one log line per second.
class RefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RefusalLog(Clock clock = [] { return std::chrono::steady_clock::now(); })
        : clock_(std::move(clock)) {}

    // Counts one refused connection; returns a line when one is due.
    std::optional<std::string> refused(PeerVerdict verdict);
    // The refusals not told yet, once their second is over.
    std::optional<std::string> due();

private:
    std::optional<std::string> take();

    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> lastLine_;
    std::uint64_t otherUser_ = 0;
    std::uint64_t unknown_ = 0;
};

// The check made on each accepted connection before a byte is read. Called
// from the accept loop only.
class PeerGate {
public:
    using Lookup = std::function<std::optional<ConnectionOwners>(const ConnectionEnds&)>;
    using Sink = std::function<void(std::string_view)>;

    PeerGate(
        Lookup lookup, Sink log, RefusalLog::Clock clock = [] { return std::chrono::steady_clock::now(); })
        : lookup_(std::move(lookup)), log_(std::move(log)), refusals_(std::move(clock)) {}

    // Whether the connection is served; a refused one is logged (rate-limited).
    bool admit(const std::optional<ConnectionEnds>& ends);

private:
    Lookup lookup_;
    Sink log_;
    RefusalLog refusals_;
};

// The platform's lookup: the owners of the program at the peer's end of a
// loopback connection and of this program, or nothing when it cannot be told.
std::optional<ConnectionOwners> connectionOwners(const ConnectionEnds& ends);

// /proc/net/tcp's owner of the peer's end and of this end, for the platforms
// that can only read that table. A socket no program holds any more (closed
// but not yet gone) has no owner: its table row shows uid 0.
std::optional<ConnectionOwners> ownersFromProcNetTcp(std::string_view table, const ConnectionEnds& ends);

// The accept loop's entry point: whether a just-accepted connection is served.
// A refused one is to be closed at once, unread.
bool admitPeer(const boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point acceptedAt);

}  // namespace companion
