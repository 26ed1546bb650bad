#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Who may connect: the policy, in terms of no socket library and no table
// format, so that every layer may include it.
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

// What a lookup saw at the peer's end of a connection.
struct PeerLookup {
    enum class Seen {
        // A program holds the peer's socket: owners tells whose.
        alive,
        // The peer's socket is closed or no longer there: nothing is left to
        // serve and nobody to refuse.
        gone,
        // The owner cannot be read.
        unreadable,
    };
    Seen seen = Seen::unreadable;
    ConnectionOwners owners;
    // Why owners cannot be read at all on this system; empty when only this
    // connection's owner could not be told.
    std::string why;
};

PeerLookup peerAlive(ConnectionOwners owners);
PeerLookup peerGone();
PeerLookup peerUnreadable(std::string why = {});

enum class PeerVerdict { serve, gone, otherUser, unknownOwner };

// Only this user's programs (and root) are served. A peer whose owner cannot
// be told is refused: on a shared PC it may be anybody. A peer already gone is
// closed without a word.
PeerVerdict decidePeer(const PeerLookup& lookup);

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
    using Lookup = std::function<PeerLookup(const ConnectionEnds&)>;
    using Sink = std::function<void(std::string_view)>;

    PeerGate(
        Lookup lookup, Sink log, RefusalLog::Clock clock = [] { return std::chrono::steady_clock::now(); })
        : lookup_(std::move(lookup)), log_(std::move(log)), refusals_(std::move(clock)) {}

    // Whether the connection is served; a refused one is logged (rate-limited).
    // No ends: the connection has no peer any more.
    // peerHasLeft is asked only when no owner could be read: a peer that has
    // already closed (a quick connect-close under load) is gone, not refused.
    bool admit(const std::optional<ConnectionEnds>& ends, const std::function<bool()>& peerHasLeft = {});

private:
    Lookup lookup_;
    Sink log_;
    RefusalLog refusals_;
    bool toldWhy_ = false;
};

}  // namespace companion
