#include "platform/linux/peer_owner_linux.h"
#include "base/platform.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

namespace companion {
namespace {

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

std::uint32_t networkOrder(const std::array<std::uint8_t, 4>& address) {
    std::uint32_t value = 0;
    std::memcpy(&value, address.data(), sizeof(value));
    return value;
}

std::array<std::uint8_t, 4> addressBytes(std::uint32_t networkOrderValue) {
    std::array<std::uint8_t, 4> address{};
    std::memcpy(address.data(), &networkOrderValue, sizeof(networkOrderValue));
    return address;
}

// One netlink socket for the whole run: a lookup must not need a descriptor
// of its own, or at the descriptor limit every new connection would be
// refused instead of the connection table making room.
class DiagSocket {
public:
    DiagAnswer socketAt(DiagFamily family, const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                        const std::array<std::uint8_t, 4>& remoteAddress, std::uint16_t remotePort) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) open();
        if (fd_ < 0) return failed("cannot open socket diagnostics: " + std::string(std::strerror(errno)));
        DiagAnswer answer = query(family, address, port, remoteAddress, remotePort);
        if (answer.kind == DiagAnswer::Kind::failed) {
            ::close(fd_);
            fd_ = -1;
        }
        return answer;
    }

private:
    static DiagAnswer failed(std::string why) {
        DiagAnswer answer;
        answer.why = std::move(why);
        return answer;
    }

    void open() {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return;
        // The kernel answers while the request is sent; the limit only guards
        // against the unforeseen.
        timeval limit{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    DiagAnswer query(DiagFamily family, const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                     const std::array<std::uint8_t, 4>& remoteAddress, std::uint16_t remotePort) {
        DiagRequest request{};
        request.header.nlmsg_len = sizeof(request);
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST;
        request.header.nlmsg_seq = ++sequence_;
        request.body.sdiag_protocol = IPPROTO_TCP;
        request.body.idiag_states = ~0u;
        request.body.id.idiag_sport = htons(port);
        request.body.id.idiag_dport = htons(remotePort);
        if (family == DiagFamily::ipv4) {
            request.body.sdiag_family = AF_INET;
            request.body.id.idiag_src[0] = networkOrder(address);
            request.body.id.idiag_dst[0] = networkOrder(remoteAddress);
        } else {
            request.body.sdiag_family = AF_INET6;
            request.body.id.idiag_src[2] = htonl(0xFFFF);
            request.body.id.idiag_src[3] = networkOrder(address);
            request.body.id.idiag_dst[2] = htonl(0xFFFF);
            request.body.id.idiag_dst[3] = networkOrder(remoteAddress);
        }
        request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof(kernel)) != static_cast<ssize_t>(sizeof(request)))
            return failed("socket diagnostics: " + std::string(std::strerror(errno)));
        // A late answer to an earlier request that gave up waiting is skipped.
        while (true) {
            ssize_t n = ::recv(fd_, reply_, sizeof(reply_), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed("socket diagnostics: " + std::string(std::strerror(errno)));
            if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return failed("socket diagnostics: short answer");
            nlmsghdr header;
            std::memcpy(&header, reply_, sizeof(header));
            if (header.nlmsg_seq != sequence_) continue;
            if (header.nlmsg_len > static_cast<std::size_t>(n))
                return failed("socket diagnostics: answer cut short");
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error{};
                if (header.nlmsg_len < NLMSG_LENGTH(sizeof(error)))
                    return failed("socket diagnostics: answer cut short");
                std::memcpy(&error, reply_ + NLMSG_HDRLEN, sizeof(error));
                DiagAnswer answer;
                if (error.error == -ENOENT) {
                    answer.kind = DiagAnswer::Kind::noSocket;
                    return answer;
                }
                return failed("socket diagnostics: " + std::string(std::strerror(-error.error)));
            }
            if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return failed("socket diagnostics: unexpected answer");
            inet_diag_msg message;
            std::memcpy(&message, reply_ + NLMSG_HDRLEN, sizeof(message));
            DiagAnswer answer;
            answer.kind = DiagAnswer::Kind::record;
            // Mapped addresses hold the IPv4 word last; anything else in the
            // IPv6 table is no match for an IPv4 connection.
            const bool v4 = message.idiag_family == AF_INET;
            const bool mapped = !v4 && message.id.idiag_src[0] == 0 && message.id.idiag_src[1] == 0 &&
                                message.id.idiag_src[2] == htonl(0xFFFF) && message.id.idiag_dst[0] == 0 &&
                                message.id.idiag_dst[1] == 0 && message.id.idiag_dst[2] == htonl(0xFFFF);
            if (!v4 && !mapped) return answer;
            answer.record.localAddress = addressBytes(message.id.idiag_src[v4 ? 0 : 3]);
            answer.record.localPort = ntohs(message.id.idiag_sport);
            answer.record.remoteAddress = addressBytes(message.id.idiag_dst[v4 ? 0 : 3]);
            answer.record.remotePort = ntohs(message.id.idiag_dport);
            answer.record.state = message.idiag_state;
            answer.record.uid = message.idiag_uid;
            answer.record.inode = message.idiag_inode;
            return answer;
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
    alignas(nlmsghdr) char reply_[8192];
};

// One open file read again from its start each time, so that a reading
// needs no descriptor of its own at the descriptor limit.
class KernelTable {
public:
    explicit KernelTable(const char* path) : path_(path) { fd_ = ::open(path_, O_RDONLY | O_CLOEXEC); }

    std::optional<std::string> read(const std::function<void(std::string_view)>& take) {
        if (fd_ < 0) fd_ = ::open(path_, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return std::string(std::strerror(errno));
        if (::lseek(fd_, 0, SEEK_SET) != 0) return fail();
        while (true) {
            ssize_t n = ::read(fd_, chunk_, sizeof(chunk_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail();
            if (n == 0) return std::nullopt;
            take(std::string_view(chunk_, static_cast<std::size_t>(n)));
        }
    }

private:
    std::optional<std::string> fail() {
        std::string why = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return why;
    }

    const char* path_;
    int fd_ = -1;
    char chunk_[65536];
};

}  // namespace

PeerLookup lookupPeer(const ConnectionEnds& ends, std::uint32_t selfUid, const DiagSource& diag,
                      const TableSource& table, bool diagnosticsWork) {
    DiagAnswer peer = diag(DiagFamily::ipv4, ends.peerAddress, ends.peerPort, ends.localAddress, ends.localPort);
    // A dual-stack program's end (Java's and .NET's default) is an IPv6 socket.
    if (peer.kind == DiagAnswer::Kind::noSocket)
        peer = diag(DiagFamily::ipv4Mapped, ends.peerAddress, ends.peerPort, ends.localAddress, ends.localPort);
    if (peer.kind == DiagAnswer::Kind::record) {
        // The kernel answers a tuple it has no connection for with a listener
        // on the peer's address and port, if there is one: that listener's
        // owner says nothing about who made this connection.
        switch (
            matchSocket(peer.record, ends.peerAddress, ends.peerPort, ends.localAddress, ends.localPort)) {
            case SocketMatch::held:
                return peerAlive(
                    ConnectionOwners{{std::to_string(peer.record.uid), std::nullopt, peer.record.uid == 0},
                                     {std::to_string(selfUid), std::nullopt, false}});
            case SocketMatch::gone:
                return peerGone();
            case SocketMatch::other:
                return peerUnreadable();
        }
    }
    if (peer.kind == DiagAnswer::Kind::noSocket) {
        // Without the kernel's TCP diagnostics every question gets this
        // answer; our own end, which we hold, tells whether they work.
        DiagAnswer self =
            diag(DiagFamily::ipv4, ends.localAddress, ends.localPort, ends.peerAddress, ends.peerPort);
        if (self.kind == DiagAnswer::Kind::record) return peerGone();
        // Diagnostics that answered before know no socket at either end: a
        // reset took both, and there is nobody to serve or refuse.
        if (self.kind == DiagAnswer::Kind::noSocket && diagnosticsWork) return peerGone();
        if (self.kind == DiagAnswer::Kind::noSocket)
            peer.why = "socket diagnostics know no TCP socket";
        else
            peer.why = self.why;
    }
    PeerLookup fromTables = table(ends);
    if (fromTables.seen == PeerLookup::Seen::unreadable && !fromTables.why.empty())
        fromTables.why = peer.why + "; " + fromTables.why;
    return fromTables;
}

PeerLookup connectionOwners(const ConnectionEnds& ends) {
    static DiagSocket diag;
    // Opened now, not when first needed: that may be at the descriptor limit.
    static KernelTable tcp("/proc/net/tcp");
    static KernelTable tcp6("/proc/net/tcp6");
    static std::atomic<bool> diagnosticsWork{false};
    static TcpTableCache tables([](const std::function<void(std::string_view)>& take) -> std::optional<std::string> {
        if (auto failure = tcp.read(take)) return "/proc/net/tcp: " + *failure;
        // A system without IPv6 has no such table, and no dual-stack peers.
        (void)tcp6.read(take);
        return std::nullopt;
    });
    return lookupPeer(
        ends, ::geteuid(),
        [](DiagFamily family, const std::array<std::uint8_t, 4>& address, std::uint16_t port,
           const std::array<std::uint8_t, 4>& remoteAddress, std::uint16_t remotePort) {
            DiagAnswer answer = diag.socketAt(family, address, port, remoteAddress, remotePort);
            if (answer.kind == DiagAnswer::Kind::record) diagnosticsWork = true;
            return answer;
        },
        [](const ConnectionEnds& of) { return tables.owners(of); }, diagnosticsWork);
}

}  // namespace companion
