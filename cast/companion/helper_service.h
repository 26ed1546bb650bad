#pragma once

#include "monitors.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace companion {

class Desktop;

// The process-wide state of the helper service. The mutex is held only to copy
// a value in or out.
struct HelperState {
    std::mutex mutex;
    Monitor activeMonitor;
    bool remoteAllowed = true;

    Monitor getActiveMonitor();
    void setActiveMonitor(const Monitor& monitor);
    bool getRemoteAllowed();
    void setRemoteAllowed(bool allowed);
};

using Request = boost::beast::http::request_header<>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One accepted TCP connection, served on its own thread with blocking I/O.
class HttpConnection {
public:
    explicit HttpConnection(boost::asio::ip::tcp::socket socket);

    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Writes all bytes, giving up after the limit.
    boost::system::error_code writeWithin(std::string_view bytes, std::chrono::milliseconds limit);
    // Bytes received beyond the request being handled.
    boost::beast::flat_buffer& buffer() { return buffer_; }

    // Writes a reply to request; for HEAD only the headers. A failed write is
    // remembered and ends the connection after the handler returns.
    void reply(const Request& request, boost::beast::http::status status, const Headers& headers,
               const std::string& body, bool close = false);

    // The handler owns the connection from now on: HTTP serving stops and the
    // socket is closed when the handler returns.
    void takeOver() { takenOver_ = true; }

    // Serves requests one after another until the peer leaves or asks to close.
    void serve(const std::function<void(HttpConnection&, const Request&)>& route);

private:
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    bool takenOver_ = false;
    bool closeAfterReply_ = false;
};

using Handler = std::function<void(HttpConnection&, const Request&)>;

class HelperService {
public:
    HelperService(Desktop& desktop, HelperState& state) : desktop_(desktop), state_(state) {}

    Desktop& desktop() { return desktop_; }
    HelperState& state() { return state_; }

    void setServerURL(std::string url) { serverURL_ = std::move(url); }
    const std::string& serverURL() const { return serverURL_; }

    // Routes are exact paths; neither method nor host takes part.
    void handle(std::string path, Handler handler);

    // Opens the listener on 127.0.0.1 (port 0: any free port). Returns the
    // error text when it cannot be opened.
    std::optional<std::string> listen(unsigned short port);
    unsigned short port() const;

    // Accepts connections, each served on a thread of its own, until accepting
    // fails for good; returns that error's text.
    std::string serve();

    // The router: a registered handler, or the HTTP server's own replies.
    void route(HttpConnection& connection, const Request& request);

private:
    Desktop& desktop_;
    HelperState& state_;
    std::string serverURL_;
    std::map<std::string, Handler, std::less<>> routes_;
    // Owns every socket; connections use blocking calls on their own threads,
    // so nothing ever runs it.
    boost::asio::io_context context_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
};

// Listens on 127.0.0.1:8086 and serves for the rest of the process; a listener
// that cannot be opened or fails ends the process with status 1.
void runHelperServer(HelperService& service);

void handleHealth(HelperService& service, HttpConnection& connection, const Request& request);
std::string healthBody(const std::vector<Monitor>& monitors, bool remoteAllowed);

// Whether any header of that name lists the token (comma lists, blanks and tabs
// around items, ASCII case ignored).
bool headerHasToken(const Request& request, std::string_view name, std::string_view token);
// HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with "Connection: keep-alive".
bool keepsAlive(const Request& request);

// The path as the router sees it: "." and ".." resolved, doubled slashes
// collapsed, a trailing slash kept.
std::string cleanPath(std::string_view path);

// An error as "op tcp local->remote: syscall: message", lower-case like the
// network layer's other messages.
std::string networkErrorText(const std::string& what, const boost::system::error_code& error);

}  // namespace companion
