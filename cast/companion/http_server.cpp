#include "http_server.h"

#include "log.h"
#include "system.h"
#include "text.h"
#include "websocket.h"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <thread>

namespace companion {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view skipSpace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// An error as "op tcp local->remote: syscall: message", lower-case like the
// network layer's other messages.
std::string networkErrorText(const std::string& what, const boost::system::error_code& error) {
    std::string message = error.message();
    if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z' &&
        !(message.size() > 1 && message[1] >= 'A' && message[1] <= 'Z'))
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    return what + ": " + message;
}

constexpr std::size_t kHeaderLimit = 1 << 20;

// Which accept failures are worth waiting out rather than ending the service.
bool isTransientAcceptError(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == asio::error::connection_aborted ||
           error == asio::error::connection_reset || error == asio::error::interrupted ||
           error == asio::error::try_again || error == errc::too_many_files_open_in_system ||
           error == asio::error::timed_out;
}

// A request that cannot be parsed, as opposed to a peer that went away.
bool isParseError(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_target).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

std::string formatDelay(std::chrono::milliseconds delay) {
    if (delay.count() >= 1000 && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

class SocketConnection final : public HttpConnection, public WebSocketTransport {
public:
    explicit SocketConnection(tcp::socket socket) : socket_(std::move(socket)) {}

    void reply(const Request& request, int status, const Headers& headers, std::string_view body,
               bool close) override {
        bool keepAlive = keepsAlive(request) && !close;
        std::string head = request.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
        head += std::to_string(status);
        head += ' ';
        head += statusText(status);
        head += "\r\n";
        for (const auto& [name, value] : headers) {
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (request.version >= 11 && !keepAlive) head += "Connection: close\r\n";
        if (request.version < 11 && keepAlive) head += "Connection: keep-alive\r\n";
        head += "\r\n";
        if (request.method != "HEAD") head += body;
        boost::system::error_code error;
        asio::write(socket_, asio::buffer(head), error);
        if (error || !keepAlive) closeAfterReply_ = true;
    }

    void fail(int status) override {
        std::string statusLine = std::to_string(status) + " " + std::string(statusText(status));
        std::string reply = "HTTP/1.1 " + statusLine +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                            statusLine;
        boost::system::error_code ignored;
        asio::write(socket_, asio::buffer(reply), ignored);
        closeAfterReply_ = true;
    }

    void takeOver() override { takenOver_ = true; }
    bool hasUnreadBytes() const override { return buffer_.size() > 0; }
    WebSocketTransport& transport() override { return *this; }

    std::size_t readSome(char* data, std::size_t size, std::optional<std::string>& error) override {
        boost::system::error_code ec;
        std::size_t n = socket_.read_some(asio::buffer(data, size), ec);
        if (ec == asio::error::eof) return 0;
        if (ec) {
            error = networkErrorText("read " + addresses() + ": read", ec);
            return 0;
        }
        return n;
    }

    std::optional<WriteFailure> write(std::string_view bytes, bool control) override {
        boost::system::error_code ec;
        if (!control) {
            asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        } else {
            // Control answers must not hang on a client that stopped reading.
            ec = writeWithin(bytes, std::chrono::seconds(1));
        }
        if (!ec) return std::nullopt;
        bool transient = ec == asio::error::timed_out || ec == asio::error::connection_reset ||
                         ec == asio::error::connection_aborted;
        std::string text = ec == asio::error::timed_out
                               ? "write " + addresses() + ": i/o timeout"
                               : networkErrorText("write " + addresses() + ": write", ec);
        return WriteFailure{text, transient};
    }

    // Serves requests one after another until the peer leaves or asks to close.
    void serve(const Handler& handler) {
        std::array<char, 16384> scratch;
        while (!takenOver_ && !closeAfterReply_) {
            http::request_parser<http::buffer_body> parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(boost::none);
            boost::system::error_code error;
            http::read_header(socket_, buffer_, parser, error);
            if (error == http::error::header_limit) {
                fail(431);
                break;
            }
            if (error == http::error::end_of_stream || error == asio::error::eof ||
                error == asio::error::connection_reset) {
                break;
            }
            if (error) {
                if (isParseError(error)) fail(400);
                break;
            }
            // Handlers see the request once its body (never used) has been drained.
            while (!parser.is_done()) {
                parser.get().body().data = scratch.data();
                parser.get().body().size = scratch.size();
                http::read(socket_, buffer_, parser, error);
                if (error == http::error::need_buffer) error = {};
                if (error) break;
            }
            if (error) {
                if (isParseError(error)) fail(400);
                break;
            }
            const auto& head = parser.get();
            Request request;
            request.method = std::string(head.method_string());
            request.target = std::string(head.target());
            request.version = static_cast<int>(head.version());
            for (const auto& field : head)
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            handler(*this, request);
        }
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    boost::system::error_code writeWithin(std::string_view bytes, std::chrono::milliseconds limit) {
        // Non-blocking writes and a bounded wait for room in the send buffer:
        // the thread never blocks past the limit, and no other thread is involved.
        auto deadline = std::chrono::steady_clock::now() + limit;
        boost::system::error_code error;
        socket_.non_blocking(true, error);
        while (!error && !bytes.empty()) {
            std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
            bytes.remove_prefix(n);
            if (error != asio::error::would_block && error != asio::error::try_again) continue;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                error = asio::error::timed_out;
                break;
            }
            asio::detail::socket_ops::poll_write(socket_.native_handle(), 0, static_cast<int>(left.count()),
                                                 error);
        }
        boost::system::error_code ignored;
        socket_.non_blocking(false, ignored);
        return error;
    }

    std::string addresses() {
        boost::system::error_code ec;
        auto local = socket_.local_endpoint(ec);
        auto remote = socket_.remote_endpoint(ec);
        return "tcp " + local.address().to_string() + ":" + std::to_string(local.port()) + "->" +
               remote.address().to_string() + ":" + std::to_string(remote.port());
    }

    tcp::socket socket_;
    beast::flat_buffer buffer_;
    bool takenOver_ = false;
    bool closeAfterReply_ = false;
};

}  // namespace

const std::string* Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalFoldAscii(key, name)) return &value;
    return nullptr;
}

bool headerHasToken(const Request& request, std::string_view name, std::string_view token) {
    for (const auto& [key, value] : request.headers) {
        if (!equalFoldAscii(key, name)) continue;
        std::string_view s = value;
        while (true) {
            s = skipSpace(s);
            std::size_t n = 0;
            while (n < s.size() && isTokenChar(s[n]))
                ++n;
            std::string_view item = s.substr(0, n);
            if (item.empty()) break;
            s = skipSpace(s.substr(n));
            if (!s.empty() && s[0] != ',') break;
            if (equalFoldAscii(item, token)) return true;
            if (s.empty()) break;
            s.remove_prefix(1);
        }
    }
    return false;
}

bool keepsAlive(const Request& request) {
    if (request.version >= 11) return !headerHasToken(request, "Connection", "close");
    return headerHasToken(request, "Connection", "keep-alive");
}

std::string_view statusText(int status) {
    return http::obsolete_reason(static_cast<http::status>(status));
}

void replyNotFound(HttpConnection& connection, const Request& request) {
    connection.reply(request, 404,
                     {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                     "404 page not found\n");
}

void replyMovedPermanently(HttpConnection& connection, const Request& request, std::string_view location) {
    Headers headers{{"Location", std::string(location)}};
    std::string body;
    if (request.method == "GET" || request.method == "HEAD") {
        headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    connection.reply(request, 301, headers, body);
}

struct HttpServer::Impl {
    // Owns every socket; connections use blocking calls on their own threads,
    // so nothing ever runs it.
    asio::io_context context;
    std::optional<tcp::acceptor> acceptor;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::listen(unsigned short port) {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code error;
    tcp::acceptor acceptor(impl_->context);
    std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
    if (acceptor.open(endpoint.protocol(), error); error) return networkErrorText(where + ": socket", error);
    if (listenerReuseAddress()) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (acceptor.bind(endpoint, error); error) return networkErrorText(where + ": bind", error);
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
        return networkErrorText(where + ": listen", error);
    impl_->acceptor.emplace(std::move(acceptor));
    return std::nullopt;
}

unsigned short HttpServer::port() const {
    boost::system::error_code error;
    return impl_->acceptor ? impl_->acceptor->local_endpoint(error).port() : 0;
}

std::string HttpServer::serve(Handler handler) {
    using namespace std::chrono_literals;
    std::chrono::milliseconds delay{0};
    auto backOff = [&](const std::string& text) {
        delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
        std::this_thread::sleep_for(delay);
    };
    while (true) {
        boost::system::error_code error;
        tcp::socket socket = impl_->acceptor->accept(error);
        if (error) {
            std::string text = networkErrorText("accept tcp 127.0.0.1:" + std::to_string(port()), error);
            if (!isTransientAcceptError(error)) return text;
            backOff(text);
            continue;
        }
        try {
            std::thread([handler, socket = std::move(socket)]() mutable {
                SocketConnection connection(std::move(socket));
                connection.serve(handler);
            }).detach();
        } catch (const std::exception& failure) {
            // The socket moved into the lambda dies with it: the connection is closed.
            backOff(std::string("accept tcp 127.0.0.1:") + std::to_string(port()) + ": " + failure.what());
            continue;
        }
        delay = 0ms;
    }
}

}  // namespace companion
