#include "http_server.h"
#include "memory_stream.h"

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

namespace {

struct Served {
    std::vector<Request> requests;
    std::string output;
    std::size_t consumed = 0;
    std::size_t mostBuffered = 0;
};

// Serves input with a handler that answers every request "200 ok".
Served serve(const std::string& input, std::size_t piece = 4096) {
    MemoryStream stream(input, piece);
    Served served;
    serveConnection(stream, [&](HttpConnection& connection, const Request& request) {
        served.requests.push_back(request);
        connection.reply(request, 200, {}, "ok");
    });
    served.output = stream.output;
    served.consumed = stream.consumed();
    served.mostBuffered = stream.mostBuffered;
    return served;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const std::string kBad = "HTTP/1.1 400 Bad Request\r\n";
const std::string kTooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
const std::string kOk = " 200 OK\r\n";

}  // namespace

TEST(RequestReader, RepliesAsTheFramingRulesSay) {
    struct Case {
        std::string name;
        std::string input;
        int served;          // requests that reached the handler
        std::string ending;  // the server's own reply after them, if any
    };
    const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<Case> cases = {
        {"pipelined", get + get + get, 3, ""},
        {"blank lines before a request", "\r\n\r\n" + get, 1, ""},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 1, ""},
        {"unknown version", "GET / HTTP/2.0\r\n\r\n", 0, kBad},
        {"no version", "GET /\r\n\r\n", 0, kBad},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 0, ""},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 0, kBad},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 0, kBad},
        {"control byte in value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), 0, kBad},
        {"space in target", "GET /a b HTTP/1.1\r\n\r\n", 0, kBad},
        {"body dropped", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + get, 2, ""},
        {"equal lengths twice", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx" + get, 2,
         ""},
        {"different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", 0, kBad},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0, kBad},
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         0, kBad},
        {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 0, kBad},
        {"chunked",
         "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;a=b\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: "
         "1\r\n\r\n" +
             get,
         2, ""},
        {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, kBad},
        {"chunk without its CRLF",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", 0, kBad},
        {"chunk line at its limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0;" + std::string(kChunkLineLimit - 4, 'e') +
             "\r\n\r\n" + get,
         2, ""},
        {"chunk line over its limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0;" + std::string(kChunkLineLimit - 3, 'e') +
             "\r\n\r\n",
         0, kBad},
        {"trailer over its limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(kTrailerLimit, 't') +
             "\r\n\r\n",
         0, kBad},
        {"stream ends inside a body", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", 0, ""},
        {"stream ends inside a head", "GET / HTTP/1.1\r\nHost:", 0, ""},
        {"Connection: close ends the loop", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n" + get, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            Served served = serve(c.input, piece);
            EXPECT_EQ(static_cast<int>(served.requests.size()), c.served) << piece;
            EXPECT_EQ(count(served.output, kOk), c.served) << piece;
            if (c.ending.empty()) {
                EXPECT_EQ(served.output.find("HTTP/1.1 4"), std::string::npos) << served.output;
            } else {
                EXPECT_NE(served.output.find(c.ending), std::string::npos) << served.output;
            }
        }
    }
}

TEST(RequestReader, HeaderBlockLimitIsTheWholeBlockNotOneLine) {
    auto blockOf = [](std::size_t size) {
        std::string head = "GET / HTTP/1.1\r\nX: ";
        head += std::string(size - head.size() - 4, 'v');
        return head + "\r\n\r\n";
    };
    Served fits = serve(blockOf(kHeaderLimit));
    ASSERT_EQ(fits.requests.size(), 1u);
    EXPECT_EQ((*fits.requests[0].headers.begin()).second.size(), kHeaderLimit - 23);
    // A block that fits costs about the limit, not twice it.
    EXPECT_LT(fits.mostBuffered, kHeaderLimit + 64 * 1024);

    Served over = serve(blockOf(kHeaderLimit + 1));
    EXPECT_TRUE(over.requests.empty());
    EXPECT_EQ(over.output.rfind(kTooLarge, 0), 0u) << over.output.substr(0, 80);
    // Refused at the limit, not after reading whatever follows.
    Served endless = serve("GET / HTTP/1.1\r\nX: " + std::string(8 * kHeaderLimit, 'v'));
    EXPECT_EQ(endless.output.rfind(kTooLarge, 0), 0u);
    EXPECT_LT(endless.consumed, kHeaderLimit + 64 * 1024);
}

TEST(RequestReader, ValuesReachHandlersUninterpreted) {
    Served served = serve(
        "GET /ws HTTP/1.1\r\nConnection: keep-alive, foo bar, Upgrade\r\nUpgrade:\twebsocket "
        "\r\nX-Empty:\r\n\r\n");
    ASSERT_EQ(served.requests.size(), 1u);
    const Request& r = served.requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/ws");
    EXPECT_EQ(*r.header("connection"), "keep-alive, foo bar, Upgrade");
    EXPECT_EQ(*r.header("UPGRADE"), "websocket");
    EXPECT_EQ(*r.header("X-Empty"), "");
    EXPECT_FALSE(r.header("Origin"));
    // The list stops at "foo bar", so the token after it does not count.
    EXPECT_FALSE(headerHasToken(r, "Connection", "upgrade"));
    EXPECT_TRUE(headerHasToken(r, "Connection", "keep-alive"));
}

TEST(RequestReader, ExpectContinueIsAnsweredWithoutTheBody) {
    // The body never comes: the reply must not wait for it, and the
    // connection ends after it.
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n";
    Served served = serve(head + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(served.requests.size(), 1u);
    EXPECT_EQ(count(served.output, kOk), 1);
    EXPECT_EQ(served.output.find("100 Continue"), std::string::npos);
}

TEST(HttpServer, TimeLimitedWritesGiveUpOnAPeerThatDoesNotRead) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // The server runs until the process ends, like the real one.
    auto* server = new HttpServer;
    ASSERT_FALSE(server->listen(0));
    auto outcome = std::make_shared<std::promise<std::pair<std::chrono::milliseconds, bool>>>();
    std::thread([server, outcome] {
        server->serve([outcome](HttpConnection& connection, const Request&) {
            connection.takeOver();
            std::string big(32 << 20, 'x');
            auto start = std::chrono::steady_clock::now();
            auto failure = connection.transport().write(big, true);
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            outcome->set_value({elapsed, failure && failure->transient &&
                                             failure->text.find("i/o timeout") != std::string::npos});
        });
    }).detach();

    asio::io_context context;
    tcp::socket client(context);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->port()));
    asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    auto future = outcome->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [elapsed, timedOut] = future.get();
    EXPECT_TRUE(timedOut);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(HttpServer, AFailureInsideOneConnectionEndsThatConnectionOnly) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    auto* server = new HttpServer;
    ASSERT_FALSE(server->listen(0));
    std::thread([server] {
        server->serve([](HttpConnection& connection, const Request& request) {
            if (request.target == "/boom") throw std::length_error("field value too large");
            connection.reply(request, 200, {}, "fine");
        });
    }).detach();

    auto exchange = [&](const std::string& target) {
        asio::io_context context;
        tcp::socket client(context);
        client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->port()));
        asio::write(client, asio::buffer("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
        std::string reply;
        boost::system::error_code ec;
        char chunk[4096];
        while (!ec)
            reply.append(chunk, client.read_some(asio::buffer(chunk), ec));
        return reply;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(exchange("/boom"), "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(": field value too large\n"), std::string::npos) << log;
    EXPECT_NE(exchange("/fine").find("\r\n\r\nfine"), std::string::npos);
}
