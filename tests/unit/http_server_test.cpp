/*
 * Runs real HttpServer objects on loopback ports and talks to them through plain client sockets.
 * Each test starts serve on a detached thread with a handler that either returns a Reply or takes
 * the connection over and writes to it directly. What happens inside a takeover reaches the test
 * through a shared promise, and what the server logs is read from captured stderr. The cases are
 * peers that stop reading, a handler that throws, and a full connection table.
 */
#include "base/console.h"
#include "http/http_server.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace companion;

TEST(HttpServer, TimeLimitedWritesGiveUpOnAPeerThatDoesNotRead) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // The server runs until the process ends, like the real one.
    auto* server = new HttpServer;
    // listen returns a failure, so false means success. Port 0 lets the system pick a free port,
    // which port() then reports to the clients.
    ASSERT_FALSE(server->listen(0));
    // A promise cannot be copied, so the nested lambdas share one through the pointer. It also
    // stays alive on the detached thread if the test returns early.
    auto outcome = std::make_shared<std::promise<std::pair<std::chrono::milliseconds, bool>>>();
    std::thread([server, outcome] {
        server->serve([outcome](const Request&) -> Response {
            return Takeover{[outcome](TakenConnection connection) {
                // 32 MiB is meant to be far more than the socket buffers on both sides take up, so
                // the write cannot finish while the client reads nothing.
                std::string big(32 << 20, 'x');
                auto start = std::chrono::steady_clock::now();
                // The argument true asks for the time-limited write. The test about making room
                // passes false instead.
                auto failure = connection.stream.write(big, true);
                auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                outcome->set_value({elapsed, failure && failure->transient &&
                                                 failure->text.find("i/o timeout") != std::string::npos});
            }};
        });
    }).detach();

    asio::io_context context;
    tcp::socket client(context);
    client.open(tcp::v4());
    // Set after open, because the option needs an open socket, and before connect, so that the
    // small receive window applies from the start and the writer is stuck sooner.
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->port()));
    asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    auto future = outcome->get_future();
    // Waits with a limit before get, which would otherwise block the test run forever if the write
    // never returned.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [elapsed, timedOut] = future.get();
    EXPECT_TRUE(timedOut);
    // The lower bound shows that the write waited for the peer and did not fail at once; the upper
    // bound shows that it did give up.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(HttpServer, AFailureInsideOneConnectionEndsThatConnectionOnly) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    auto* server = new HttpServer;
    ASSERT_FALSE(server->listen(0));
    std::thread([server] {
        server->serve([](const Request& request) -> Response {
            // The exception leaves the handler on purpose. It must end up in the log and close
            // this connection, while the server goes on to answer "/fine".
            if (request.target == "/boom") throw std::length_error("field value too large");
            return Reply{200, {}, "fine"};
        });
    }).detach();

    // Sends one request on a new connection and returns everything received until the read fails
    // or the peer closes. "Connection: close" is needed so that the server ends the connection
    // after its reply; otherwise the loop would keep waiting. A connection closed without a reply
    // gives an empty string.
    auto exchange = [&](const std::string& target) {
        asio::io_context context;
        tcp::socket client(context);
        client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->port()));
        asio::write(client, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        std::string reply;
        boost::system::error_code ec;
        char chunk[4096];
        while (!ec)
            reply.append(chunk, client.read_some(asio::buffer(chunk), ec));
        return reply;
    };
    // Pending console lines are flushed before the capture starts, so that output from earlier
    // tests does not get into the log.
    drainConsole();
    testing::internal::CaptureStderr();
    EXPECT_EQ(exchange("/boom"), "");
    // The comma operator fixes the order: the console is drained first, and then the captured text
    // is taken.
    std::string log = (drainConsole(), testing::internal::GetCapturedStderr());
    // The text stops at the colon because the client's port differs from run to run.
    EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(": field value too large\n"), std::string::npos) << log;
    EXPECT_NE(exchange("/fine").find("\r\n\r\nfine"), std::string::npos);
}

TEST(HttpServer, AWriterBlockedByAPeerThatDoesNotReadIsClosedToMakeRoom) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // Room for three connections. The other limit is set to 2^30, far above what is sent here, so
    // that the number of connections alone decides.
    auto* server = new HttpServer(AdmissionLimits{3, std::size_t{1} << 30});
    ASSERT_FALSE(server->listen(0));
    auto failure = std::make_shared<std::promise<std::string>>();
    std::thread([server, failure] {
        server->serve([failure](const Request& request) -> Response {
            if (request.target != "/big") return Reply{200, {}, "fine"};
            return Takeover{[failure](TakenConnection connection) {
                // Without a time limit, this write ends only when the connection is closed under
                // it. "written" would mean that it went through, and the last check would fail.
                auto result = connection.stream.write(std::string(32 << 20, 'x'), false);
                failure->set_value(result ? result->text : "written");
            }};
        });
    }).detach();

    asio::io_context context;
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), server->port());
    tcp::socket reader(context);
    reader.open(tcp::v4());
    reader.set_option(asio::socket_base::receive_buffer_size(4096));
    reader.connect(where);
    asio::write(reader, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Until the writer is stuck: what waits for the reader stops growing.
    for (std::size_t queued = 0, tries = 0; tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t now = reader.available();
        // Two equal readings 50 ms apart, and not zero, mean that no more bytes arrive. Zero is
        // excluded because nothing may have been sent yet. The loop gives up after 200 tries,
        // about ten seconds.
        if (now > 0 && now == queued) break;
        queued = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Two more fill the table; both began to wait after the writer last got anywhere.
    std::vector<tcp::socket> idle;
    // These connect and send nothing. Together with the blocked writer they make three, the limit
    // set above.
    for (int i = 0; i < 2; ++i) {
        idle.emplace_back(context);
        idle.back().connect(where);
    }
    // Gives the server time to take in both idle connections before the next one arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    tcp::socket client(context);
    // The fourth connection can be served only if one of the three goes. The writer has been
    // without progress the longest, so it is the one expected to be closed.
    client.connect(where);
    asio::write(client, asio::buffer(std::string("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string reply(256, '\0');
    reply.resize(client.read_some(asio::buffer(reply)));
    EXPECT_NE(reply.find("\r\n\r\nfine"), std::string::npos) << reply;
    auto future = failure->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(future.get().find(": connection closed by the helper to make room for other connections"),
              std::string::npos);
}
