#include "http/peer_owner.h"

#include "base/log.h"

#include <charconv>
#include <vector>

namespace companion {

PeerVerdict decidePeer(const std::optional<ConnectionOwners>& owners) {
    if (!owners) return PeerVerdict::unknownOwner;
    const ProgramOwner& peer = owners->peer;
    const ProgramOwner& self = owners->self;
    if (peer.user.empty() || self.user.empty()) return PeerVerdict::unknownOwner;
    if (peer.superuser) return PeerVerdict::serve;
    if (peer.user != self.user || peer.session != self.session) return PeerVerdict::otherUser;
    return PeerVerdict::serve;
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
    std::string line = "http: refused " + std::to_string(otherUser_ + unknown_) +
                       " connection(s) not made by this user's programs";
    if (unknown_ != 0) line += " (" + std::to_string(unknown_) + " of unknown owner)";
    otherUser_ = 0;
    unknown_ = 0;
    return line;
}

bool PeerGate::admit(const std::optional<ConnectionEnds>& ends) {
    PeerVerdict verdict = ends ? decidePeer(lookup_(*ends)) : PeerVerdict::unknownOwner;
    auto line = verdict == PeerVerdict::serve ? refusals_.due() : refusals_.refused(verdict);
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
bool sameEndpoint(std::string_view text, const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    std::size_t colon = text.find(':');
    if (colon != 8) return false;
    auto value = number<std::uint32_t>(text.substr(0, colon), 16);
    auto number16 = number<std::uint16_t>(text.substr(colon + 1), 16);
    std::uint32_t expected = std::uint32_t{address[0]} | std::uint32_t{address[1]} << 8 |
                             std::uint32_t{address[2]} << 16 | std::uint32_t{address[3]} << 24;
    return value && number16 && *value == expected && *number16 == port;
}

struct TableRow {
    std::string uid;
    bool held = false;
};

// The row whose local end is (address, port) and remote end (peerAddress, peerPort).
std::optional<TableRow> findRow(std::string_view table, const std::array<std::uint8_t, 4>& address,
                                std::uint16_t port, const std::array<std::uint8_t, 4>& peerAddress,
                                std::uint16_t peerPort) {
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        auto f = fields(line);
        // sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode
        if (f.size() < 10 || !sameEndpoint(f[1], address, port) || !sameEndpoint(f[2], peerAddress, peerPort))
            continue;
        auto uid = number<std::uint32_t>(f[7], 10);
        auto inode = number<std::uint64_t>(f[9], 10);
        if (!uid || !inode) return std::nullopt;
        return TableRow{std::to_string(*uid), *inode != 0};
    }
    return std::nullopt;
}

}  // namespace

std::optional<ConnectionOwners> ownersFromProcNetTcp(std::string_view table, const ConnectionEnds& ends) {
    auto peer = findRow(table, ends.peerAddress, ends.peerPort, ends.localAddress, ends.localPort);
    auto self = findRow(table, ends.localAddress, ends.localPort, ends.peerAddress, ends.peerPort);
    if (!peer || !self || !peer->held || !self->held) return std::nullopt;
    return ConnectionOwners{{peer->uid, std::nullopt, peer->uid == "0"}, {self->uid, std::nullopt, false}};
}

bool admitPeer(const boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point acceptedAt) {
    static PeerGate gate(connectionOwners, logLine);
    return gate.admit(endsOf(socket, acceptedAt));
}

}  // namespace companion
