/*
 * Checks over a loopback connection that a time-limited write succeeds while the socket buffers
 * can take the data and times out once they are full.
 */
#include "helper_service.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>

#include <chrono>

using namespace companion;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A peer that stops reading must not hold a time-limited write forever.
TEST(HttpConnection, WriteWithinGivesUpOnAPeerThatDoesNotRead) {
    asio::io_context context;

    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(context);
    client.open(tcp::v4());
    // Set before connecting, so the small receive window holds from the start.
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(acceptor.local_endpoint());
    // One thread suffices: the connect above completes from the listen backlog, before accept
    // runs.
    HttpConnection connection(acceptor.accept());

    EXPECT_FALSE(connection.writeWithin("small", std::chrono::milliseconds(1000)));

    // 32 MiB, far beyond what the socket buffers take unread.
    std::string big(32 << 20, 'x');
    auto start = std::chrono::steady_clock::now();
    auto error = connection.writeWithin(big, std::chrono::milliseconds(300));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, asio::error::timed_out);
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}
