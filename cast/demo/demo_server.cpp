// rezura-demo-server: a stand-in for the Rezura Rode cast server, for trying
// the desktop companion on one machine. It answers the rooms API that the
// companion probes and serves the demo web client, on loopback only.

#include "demo_assets.h"
#include "base/text.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr unsigned short kDefaultPort = 8085;
// These two limits bound what one request may make the server hold; a larger one fails in the read
// and is answered with 400.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

constexpr std::string_view kRooms = R"([{"id":"living-room","name":"Living room","status":"idle"},)"
                                    R"({"id":"meeting-room","name":"Meeting room","status":"idle"}])"
                                    "\n";

// The page talks to the companion's helper service and to nothing else.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; connect-src 'self' http://127.0.0.1:8086 ws://127.0.0.1:8086; "
    "img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// Holds views, not copies, so the text behind them must outlive the reply. route fills it from
// literals, constants and compiled-in assets, never from its decoded path, which is gone once it
// returns.
struct Reply {
    http::status status = http::status::ok;
    Headers headers;
    std::string_view body;
};

Reply textReply(http::status status, std::string_view body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, body};
}

// Files come only from the table compiled into the binary: a request path is
// a key to look up, never a file-system path, so nothing outside the web
// client's own files can be reached.
Reply route(const http::request<http::string_body>& request) {
    std::string_view target = request.target();
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path. With
    // neither mark present, find_first_of gives npos and substr keeps the whole target.
    target = target.substr(0, target.find_first_of("?#"));
    auto path = companion::percentDecode(target);
    // Refuses broken escapes and targets that do not begin with a slash, such as "*" or a full
    // URL.
    if (!path || path->empty() || (*path)[0] != '/')
        return textReply(http::status::bad_request, "400 bad request\n");
    if (*path == "/") *path = "/index.html";

    // The method is judged only once a path has matched: a POST to an unknown path gets 404, while
    // one to /api/rooms gets 405 with an Allow header.
    const bool readOnly = request.method() == http::verb::get || request.method() == http::verb::head;
    auto methodNotAllowed = [] {
        Reply reply = textReply(http::status::method_not_allowed, "405 method not allowed\n");
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return reply;
    };

    if (*path == "/api/rooms") {
        if (!readOnly) return methodNotAllowed();
        return {http::status::ok, {{"Content-Type", "application/json"}}, kRooms};
    }
    for (const auto& asset : demo::assets()) {
        if (asset.path != *path) continue;
        if (!readOnly) return methodNotAllowed();
        Reply reply{http::status::ok, {{"Content-Type", asset.contentType}}, asset.data};
        if (asset.path == "/index.html") reply.headers.emplace_back("Content-Security-Policy", kPagePolicy);
        return reply;
    }
    return textReply(http::status::not_found, "404 page not found\n");
}

// Sets everything but the body, for both the empty and the string response. The length comes from
// the reply, so a HEAD answer announces the size GET would send without carrying the bytes.
template <class Response>
void fill(Response& response, const Reply& reply, bool keepAlive) {
    for (const auto& [name, value] : reply.headers)
        response.set(name, value);
    // A rebuilt server shows its new page without a forced reload.
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.content_length(reply.body.size());
    response.keep_alive(keepAlive);
}

void serveConnection(tcp::socket socket) {
    // Kept across requests, because a read may already take in the start of the next one and those
    // bytes are needed on the next pass. The parser handles a single message, so each pass makes a
    // new one.
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        boost::system::error_code error;
        http::read(socket, buffer, parser, error);
        // The client has closed or dropped the connection, so there is no one to answer.
        if (error == http::error::end_of_stream || error == asio::error::eof ||
            error == asio::error::connection_reset)
            break;
        if (error) {
            // The request could not be read whole: answer once and hang up.
            http::response<http::string_body> response{http::status::bad_request, 11};
            Reply reply = textReply(http::status::bad_request, "400 bad request\n");
            // After a failed read it is unknown where the next request would begin, so the
            // connection is not kept.
            fill(response, reply, false);
            response.body() = reply.body;
            http::write(socket, response, error);
            break;
        }
        const auto& request = parser.get();
        Reply reply = route(request);
        // Follows the request's version and Connection header: HTTP/1.1 stays open unless the
        // client asks to close, and HTTP/1.0 closes unless it asks to stay.
        const bool keepAlive = request.keep_alive();
        if (request.method() == http::verb::head) {
            http::response<http::empty_body> response{reply.status, request.version()};
            fill(response, reply, keepAlive);
            http::write(socket, response, error);
        } else {
            http::response<http::string_body> response{reply.status, request.version()};
            fill(response, reply, keepAlive);
            response.body() = reply.body;
            http::write(socket, response, error);
        }
        if (error || !keepAlive) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void usage(std::ostream& out) {
    out << "Usage: rezura-demo-server [--port N]\n"
           "  --port N   port on 127.0.0.1 to listen on (default "
        << kDefaultPort << ")\n";
}

std::optional<unsigned short> parsePort(std::string_view text) {
    // At most five digits keeps value at 99999 or below, so the sum cannot overflow, and the range
    // check then refuses 0 and anything above 65535. Leading zeros pass: "00080" gives 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(std::cout);
            return 0;
        }
        // Stays empty for an unknown argument or a final --port with nothing after it, and both
        // are then reported as bad. When the option is repeated, the last one wins.
        std::optional<std::string_view> value;
        if (arg == "--port" && i + 1 < argc)
            value = argv[++i];
        else if (arg.substr(0, 7) == "--port=")
            value = arg.substr(7);
        auto parsed = value ? parsePort(*value) : std::nullopt;
        if (!parsed) {
            std::cerr << "rezura-demo-server: bad argument " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
        port = *parsed;
    }

    asio::io_context context;
    tcp::acceptor acceptor(context);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code error;
    // Each later step runs only if those before it succeeded, so error still holds the first
    // failure for the message below. The reuse option must be set before bind to have an effect on
    // it.
    acceptor.open(endpoint.protocol(), error);
    // Lets a restarted server take its port back while old connections linger.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        std::cerr << "rezura-demo-server: cannot listen on 127.0.0.1:" << port << ": " << error.message()
                  << "\n";
        return 1;
    }
    std::cout << "Rezura Rode demo cast server on http://localhost:" << port << "/" << std::endl;

    // Doubles with each failure in a row, from 5 ms through 640 ms to a ceiling of 1000 ms, and
    // returns to 5 ms after a successful accept.
    auto pause = std::chrono::milliseconds(5);
    while (true) {
        tcp::socket socket(context);
        acceptor.accept(socket, error);
        if (error) {
            // Running out of descriptors passes; wait a little and go on.
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
            continue;
        }
        pause = std::chrono::milliseconds(5);
        // One blocking thread per connection, so a client that keeps its connection open does not
        // hold up the others. The thread owns the socket, and the context it depends on stays
        // alive because this loop has no exit.
        std::thread(serveConnection, std::move(socket)).detach();
    }
}
