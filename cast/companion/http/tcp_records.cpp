#include "http/tcp_records.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

namespace companion {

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

namespace {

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

std::optional<std::string> mappedRowAsIpv4(std::string_view row) {
    // "   N: " then two ends of 32 hex digits and a port each; the kernel
    // prints an address as four 32-bit words, each in host order, so
    // ::ffff:a.b.c.d reads 0000000000000000FFFF0000 and then the IPv4 word.
    static constexpr std::string_view kMapped = "0000000000000000FFFF0000";
    const std::size_t colon = row.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::size_t local = colon + 2;
    const std::size_t remote = local + 38;
    if (row.size() < remote + 37 || row[local + 32] != ':' || row[local + 37] != ' ' || row[remote + 32] != ':')
        return std::nullopt;
    if (row.substr(local, 24) != kMapped || row.substr(remote, 24) != kMapped) return std::nullopt;
    std::string out(row.substr(0, local));
    out.append(row.substr(local + 24, 13)).push_back(' ');
    out.append(row.substr(remote + 24));
    return out;
}

namespace {

// "LLLLLLLL:PPPP RRRRRRRR:PPPP" as the kernel prints a row's two ends.
std::string rowKey(const std::array<std::uint8_t, 4>& local, std::uint16_t localPort,
                   const std::array<std::uint8_t, 4>& remote, std::uint16_t remotePort) {
    auto end = [](const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
        std::uint32_t value = std::uint32_t{address[0]} | std::uint32_t{address[1]} << 8 |
                              std::uint32_t{address[2]} << 16 | std::uint32_t{address[3]} << 24;
        char text[16];
        std::snprintf(text, sizeof(text), "%08X:%04X", static_cast<unsigned>(value), static_cast<unsigned>(port));
        return std::string(text);
    };
    return end(local, localPort) + " " + end(remote, remotePort);
}

constexpr std::size_t kKeyLength = 27;

}  // namespace

PeerLookup TcpTableCache::owners(const ConnectionEnds& ends) {
    std::lock_guard lock(mutex_);
    // Rows read before the connection was accepted may show an earlier
    // connection of the same four addresses and ports, not this one.
    if (!readAt_ || *readAt_ < ends.acceptedAt || port_ != ends.localPort) {
        if (auto failure = refresh(ends.localPort)) return peerUnreadable(*failure);
    }
    // Both ends' rows, in table order, are all the parser needs to see,
    // under the table's line of column titles as the kernel writes it.
    std::string rows = "  sl  local_address rem_address   st\n";
    for (const auto& key : {rowKey(ends.peerAddress, ends.peerPort, ends.localAddress, ends.localPort),
                            rowKey(ends.localAddress, ends.localPort, ends.peerAddress, ends.peerPort)}) {
        auto found = index_.equal_range(key);
        std::vector<std::size_t> order;
        for (auto it = found.first; it != found.second; ++it)
            order.push_back(it->second);
        std::sort(order.begin(), order.end());
        for (std::size_t i : order)
            rows.append(rows_[i]).push_back('\n');
    }
    return ownersFromProcNetTcp(rows, ends);
}

std::optional<bool> TcpTableCache::listening(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    if (refresh(port)) return std::nullopt;
    char row[32];
    std::snprintf(row, sizeof(row), "0100007F:%04X 00000000:0000 0A", static_cast<unsigned>(port));
    return std::any_of(rows_.begin(), rows_.end(),
                       [&](const std::string& kept) { return kept.find(row) != std::string::npos; });
}

std::uint64_t TcpTableCache::readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
}

std::optional<std::string> TcpTableCache::refresh(std::uint16_t port) {
    readAt_.reset();
    index_.clear();
    rows_.clear();
    partial_.clear();
    const auto startedAt = std::chrono::steady_clock::now();
    char portText[8];
    std::snprintf(portText, sizeof(portText), ":%04X", static_cast<unsigned>(port));
    portText_ = portText;
    ++readings_;
    std::optional<std::string> failure = read_([this](std::string_view piece) {
        partial_.append(piece);
        std::size_t begin = 0;
        for (std::size_t end; (end = partial_.find('\n', begin)) != std::string::npos; begin = end + 1)
            keep(std::string_view(partial_).substr(begin, end - begin));
        partial_.erase(0, begin);
    });
    if (failure) {
        rows_.clear();
        return failure;
    }
    keep(partial_);
    partial_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        std::string_view line = rows_[i];
        std::size_t ends = line.find(": ");
        index_.emplace(std::string(line.substr(ends + 2, kKeyLength)), i);
    }
    readAt_ = startedAt;
    port_ = port;
    return std::nullopt;
}

// A row with the port at its local or remote end ("   N: LLLLLLLL:PPPP RRRRRRRR:PPPP ..."),
// or a /proc/net/tcp6 row of IPv4-mapped ends, rewritten as such a row.
void TcpTableCache::keep(std::string_view line) {
    std::size_t ends = line.find(": ");
    if (ends == std::string_view::npos || ends + 2 + kKeyLength > line.size()) return;
    std::optional<std::string> mapped;
    if (line[ends + 2 + 8] != ':') {
        mapped = mappedRowAsIpv4(line);
        if (!mapped) return;
        line = *mapped;
        ends = line.find(": ");
    }
    std::string_view local = line.substr(ends + 2 + 8, 5), remote = line.substr(ends + 2 + 22, 5);
    if (local == portText_ || remote == portText_) rows_.emplace_back(line);
}

}  // namespace companion
