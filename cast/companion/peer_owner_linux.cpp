#include "peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace companion {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

std::uint32_t networkOrder(const std::array<std::uint8_t, 4>& address) {
    std::uint32_t value = 0;
    std::memcpy(&value, address.data(), sizeof(value));
    return value;
}

// The kernel's socket record for the exact four-tuple of the peer's socket:
// source is the peer's end, destination ours.
std::optional<inet_diag_msg> peerSocket(const ConnectionEnds& ends) {
    Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0) return std::nullopt;
    // The kernel answers at once; the limit only guards against the unforeseen.
    timeval limit{1, 0};
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    DiagRequest request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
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
    if (::sendto(netlink.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) != static_cast<ssize_t>(sizeof(request)))
        return std::nullopt;

    alignas(nlmsghdr) char reply[8192];
    ssize_t n = 0;
    do {
        n = ::recv(netlink.get(), reply, sizeof(reply), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    auto size = static_cast<std::size_t>(n);
    if (size < sizeof(nlmsghdr)) return std::nullopt;
    nlmsghdr header;
    std::memcpy(&header, reply, sizeof(header));
    // An error record (ENOENT: no such socket) or a reply cut short.
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > size ||
        header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    inet_diag_msg record;
    std::memcpy(&record, reply + NLMSG_HDRLEN, sizeof(record));
    return record;
}

}  // namespace

std::optional<ConnectionOwners> connectionOwners(const ConnectionEnds& ends) {
    auto record = peerSocket(ends);
    // A socket no program holds any more (closed, waiting out its last
    // packets) has no inode, and the kernel reports uid 0 for it: it must not
    // pass for root.
    if (!record || record->idiag_inode == 0) return std::nullopt;
    std::string self = std::to_string(::geteuid());
    std::string peer = std::to_string(record->idiag_uid);
    return ConnectionOwners{{peer, std::nullopt, record->idiag_uid == 0}, {self, std::nullopt, false}};
}

}  // namespace companion
