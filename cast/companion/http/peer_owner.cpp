#include "http/peer_owner.h"
#include "base/platform.h"

#include "base/log.h"
#include "http/socket_platform.h"

namespace companion {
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

}  // namespace

bool admitPeer(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point acceptedAt) {
    static PeerGate gate(connectionOwners, logLine);
    return gate.admit(endsOf(socket, acceptedAt),
                      [&socket] { return peerHasLeft(static_cast<std::uintptr_t>(socket.native_handle())); });
}

}  // namespace companion
