#include "http/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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

// One netlink socket for the whole run: a lookup must not need a descriptor
// of its own, or at the descriptor limit every new connection would be
// refused instead of the connection table making room.
class DiagSocket {
public:
    // The kernel's record of the socket with the exact four-tuple of the
    // peer's end: source is the peer's end, destination ours.
    std::optional<inet_diag_msg> peerSocket(const ConnectionEnds& ends) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) open();
        if (fd_ < 0) return std::nullopt;
        auto record = query(ends);
        if (!record && broken_) {
            ::close(fd_);
            fd_ = -1;
        }
        return record;
    }

private:
    void open() {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return;
        // The kernel answers while the request is sent; the limit only guards
        // against the unforeseen.
        timeval limit{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        broken_ = false;
    }

    std::optional<inet_diag_msg> query(const ConnectionEnds& ends) {
        DiagRequest request{};
        request.header.nlmsg_len = sizeof(request);
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST;
        request.header.nlmsg_seq = ++sequence_;
        request.body.sdiag_family = AF_INET;
        request.body.sdiag_protocol = IPPROTO_TCP;
        request.body.idiag_states = ~0u;
        request.body.id.idiag_sport = htons(ends.peerPort);
        request.body.id.idiag_dport = htons(ends.localPort);
        request.body.id.idiag_src[0] = networkOrder(ends.peerAddress);
        request.body.id.idiag_dst[0] = networkOrder(ends.localAddress);
        request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
            broken_ = true;
            return std::nullopt;
        }
        // A late answer to an earlier request that gave up waiting is skipped.
        while (true) {
            ssize_t n = ::recv(fd_, reply_, sizeof(reply_), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
                broken_ = true;
                return std::nullopt;
            }
            nlmsghdr header;
            std::memcpy(&header, reply_, sizeof(header));
            if (header.nlmsg_seq != sequence_) continue;
            // An error record (ENOENT: no such socket) or a reply cut short.
            if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > static_cast<std::size_t>(n) ||
                header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;
            inet_diag_msg record;
            std::memcpy(&record, reply_ + NLMSG_HDRLEN, sizeof(record));
            return record;
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    bool broken_ = false;
    std::uint32_t sequence_ = 0;
    alignas(nlmsghdr) char reply_[8192];
};

}  // namespace

std::optional<ConnectionOwners> connectionOwners(const ConnectionEnds& ends) {
    static DiagSocket diag;
    auto record = diag.peerSocket(ends);
    // A socket no program holds any more (closed, waiting out its last
    // packets) has no inode, and the kernel reports uid 0 for it: it must not
    // pass for root.
    if (!record || record->idiag_inode == 0) return std::nullopt;
    std::string self = std::to_string(::geteuid());
    std::string peer = std::to_string(record->idiag_uid);
    return ConnectionOwners{{peer, std::nullopt, record->idiag_uid == 0}, {self, std::nullopt, false}};
}

}  // namespace companion
