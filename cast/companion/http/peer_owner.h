#pragma once

#include "http/peer_policy.h"

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

// The server's own glue between an accepted Asio socket and the policy of
// who may connect. Only the listener includes it.
namespace companion {

// The accept loop's entry point: whether a just-accepted connection is served.
// A refused one is to be closed at once, unread.
bool admitPeer(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point acceptedAt);

}  // namespace companion
