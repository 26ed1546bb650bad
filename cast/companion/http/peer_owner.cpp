#include "http/peer_owner.h"
#include "base/platform.h"

#include "base/log.h"

#include <charconv>
#include <utility>
#include <vector>

namespace companion {

PeerLookup peerAlive(ConnectionOwners owners) {
    PeerLookup lookup;
    lookup.seen = PeerLookup::Seen::alive;
    lookup.owners = std::move(owners);
    return lookup;
}

PeerLookup peerGone() {
    PeerLookup lookup;
    lookup.seen = PeerLookup::Seen::gone;
    return lookup;
}

PeerLookup peerUnreadable(std::string why) {
    PeerLookup lookup;
    lookup.why = std::move(why);
    return lookup;
}

PeerVerdict decidePeer(const PeerLookup& lookup) {
    if (lookup.seen == PeerLookup::Seen::gone) return PeerVerdict::gone;
    if (lookup.seen != PeerLookup::Seen::alive) return PeerVerdict::unknownOwner;
    const ProgramOwner& peer = lookup.owners.peer;
    const ProgramOwner& self = lookup.owners.self;
    if (peer.user.empty() || self.user.empty()) return PeerVerdict::unknownOwner;
    if (peer.superuser) return PeerVerdict::serve;
    if (peer.user != self.user || peer.session != self.session) return PeerVerdict::otherUser;
    return PeerVerdict::serve;
}

SocketMatch matchSocket(const SocketRecord& record, const std::array<std::uint8_t, 4>& address,
                        std::uint16_t port, const std::array<std::uint8_t, 4>& remoteAddress,
                        std::uint16_t remotePort) {
    if (record.localAddress != address || record.localPort != port || record.remoteAddress != remoteAddress ||
        record.remotePort != remotePort)
        return SocketMatch::other;
    switch (static_cast<TcpState>(record.state)) {
        case TcpState::established:
        case TcpState::finWait1:
        case TcpState::finWait2:
        case TcpState::closeWait:
        case TcpState::lastAck:
        case TcpState::closing:
            return record.inode != 0 ? SocketMatch::held : SocketMatch::gone;
        case TcpState::timeWait:
        case TcpState::close:
            return SocketMatch::gone;
        default:
            return SocketMatch::other;
    }
}

std::optional<std::string> RefusalLog::refused(PeerVerdict verdict) {
    if (verdict == PeerVerdict::unknownOwner)
        ++unknown_;
    else if (verdict == PeerVerdict::otherUser)
        ++otherUser_;
    return due();
}

std::optional<std::string> RefusalLog::due() {
    if (otherUser_ + unknown_ == 0) return std::nullopt;
    auto now = clock_();
    if (lastLine_ && now - *lastLine_ < std::chrono::seconds(1)) return std::nullopt;
    lastLine_ = now;
    return take();
}

std::optional<std::string> RefusalLog::take() {
    std::string line = "http: refused ";
    if (otherUser_ != 0)
        line += std::to_string(otherUser_) + " connection(s) made by another user's programs";
    if (otherUser_ != 0 && unknown_ != 0)
        line += " and " + std::to_string(unknown_);
    else if (unknown_ != 0)
        line += std::to_string(unknown_) + " connection(s)";
    if (unknown_ != 0) line += " whose owner could not be read";
    otherUser_ = 0;
    unknown_ = 0;
    return line;
}

bool PeerGate::admit(const std::optional<ConnectionEnds>& ends) {
    PeerLookup lookup = ends ? lookup_(*ends) : peerGone();
    PeerVerdict verdict = decidePeer(lookup);
    bool counted = verdict == PeerVerdict::otherUser || verdict == PeerVerdict::unknownOwner;
    // Why no owner can be read is told once, with the first refusal it causes.
    if (verdict == PeerVerdict::unknownOwner && !lookup.why.empty() && !toldWhy_) {
        toldWhy_ = true;
        log_("http: cannot tell who owns connections (" + lookup.why + "); they are refused");
    }
    auto line = counted ? refusals_.refused(verdict) : refusals_.due();
    if (line) log_(*line);
    return verdict == PeerVerdict::serve;
}

namespace {

std::optional<ConnectionEnds> endsOf(const boost::asio::ip::tcp::socket& socket,
                                     std::chrono::steady_clock::time_point acceptedAt) {
    boost::system::error_code error;
    auto peer = socket.remote_endpoint(error);
    if (error) return std::nullopt;
    auto local = socket.local_endpoint(error);
    // No peer address: the peer reset the connection before it was looked at.
    // The listener is IPv4 only, so no other family is ever seen.
    if (error || !peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
    ConnectionEnds ends;
    ends.peerAddress = peer.address().to_v4().to_bytes();
    ends.peerPort = peer.port();
    ends.localAddress = local.address().to_v4().to_bytes();
    ends.localPort = local.port();
    ends.acceptedAt = acceptedAt;
    return ends;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <typename T>
std::optional<T> number(std::string_view text, int base) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The kernel prints an IPv4 endpoint as the address's 32 bits read in host
// order (little-endian on every host wine runs on) and the port as a number.
std::optional<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>> endpoint(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon != 8) return std::nullopt;
    auto value = number<std::uint32_t>(text.substr(0, colon), 16);
    auto port = number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!value || !port) return std::nullopt;
    std::array<std::uint8_t, 4> address{
        static_cast<std::uint8_t>(*value), static_cast<std::uint8_t>(*value >> 8),
        static_cast<std::uint8_t>(*value >> 16), static_cast<std::uint8_t>(*value >> 24)};
    return std::pair{address, *port};
}

bool sameEndpoint(std::string_view text, const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    auto found = endpoint(text);
    return found && found->first == address && found->second == port;
}

// Reads one row into record; false when the row is not one of the table's.
bool parseRow(std::string_view line, SocketRecord& record) {
    auto f = fields(line);
    // sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode
    if (f.size() < 10) return false;
    auto local = endpoint(f[1]);
    auto remote = endpoint(f[2]);
    auto state = number<std::uint8_t>(f[3], 16);
    auto uid = number<std::uint32_t>(f[7], 10);
    auto inode = number<std::uint64_t>(f[9], 10);
    if (!local || !remote || !state || !uid || !inode) return false;
    record.localAddress = local->first;
    record.localPort = local->second;
    record.remoteAddress = remote->first;
    record.remotePort = remote->second;
    record.state = *state;
    record.uid = *uid;
    record.inode = *inode;
    return true;
}

enum class RowFound { held, gone, unreadable };

// The row of the socket at (address, port) connected to (remoteAddress,
// remotePort). No such row: the socket is gone.
RowFound findRow(std::string_view table, const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                 const std::array<std::uint8_t, 4>& remoteAddress, std::uint16_t remotePort,
                 std::uint32_t& uid) {
    bool first = true;
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (std::exchange(first, false)) continue;  // the column titles
        SocketRecord record;
        if (!parseRow(line, record)) {
            // A row of this connection that cannot be read leaves its owner untold.
            auto f = fields(line);
            if (f.size() >= 3 && sameEndpoint(f[1], address, port) &&
                sameEndpoint(f[2], remoteAddress, remotePort))
                return RowFound::unreadable;
            continue;
        }
        switch (matchSocket(record, address, port, remoteAddress, remotePort)) {
            case SocketMatch::held:
                uid = record.uid;
                return RowFound::held;
            case SocketMatch::gone:
                return RowFound::gone;
            case SocketMatch::other:
                break;
        }
    }
    return RowFound::gone;
}

}  // namespace

PeerLookup ownersFromProcNetTcp(std::string_view table, const ConnectionEnds& ends) {
    if (table.empty()) return peerUnreadable();
    std::uint32_t peerUid = 0;
    std::uint32_t selfUid = 0;
    auto peer = findRow(table, ends.peerAddress, ends.peerPort, ends.localAddress, ends.localPort, peerUid);
    auto self = findRow(table, ends.localAddress, ends.localPort, ends.peerAddress, ends.peerPort, selfUid);
    if (peer == RowFound::unreadable || self == RowFound::unreadable) return peerUnreadable();
    if (peer == RowFound::gone || self == RowFound::gone) return peerGone();
    return peerAlive(ConnectionOwners{{std::to_string(peerUid), std::nullopt, peerUid == 0},
                                      {std::to_string(selfUid), std::nullopt, false}});
}

bool admitPeer(const boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point acceptedAt) {
    static PeerGate gate(connectionOwners, logLine);
    return gate.admit(endsOf(socket, acceptedAt));
}

}  // namespace companion
