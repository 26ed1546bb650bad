#include "helper_service.h"

#include "defaults.h"
#include "desktop.h"
#include "json.h"
#include "log.h"
#include "system.h"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <thread>

namespace companion {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Monitor HelperState::getActiveMonitor() {
    std::lock_guard lock(mutex);
    return activeMonitor;
}

void HelperState::setActiveMonitor(const Monitor& monitor) {
    std::lock_guard lock(mutex);
    activeMonitor = monitor;
}

bool HelperState::getRemoteAllowed() {
    std::lock_guard lock(mutex);
    return remoteAllowed;
}

void HelperState::setRemoteAllowed(bool allowed) {
    std::lock_guard lock(mutex);
    remoteAllowed = allowed;
}

std::string networkErrorText(const std::string& what, const boost::system::error_code& error) {
    std::string message = error.message();
    if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z' &&
        !(message.size() > 1 && message[1] >= 'A' && message[1] <= 'Z'))
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    return what + ": " + message;
}

namespace {

bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view skipSpace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

constexpr std::size_t kHeaderLimit = 1 << 20;

// The fixed replies of a request that never reached the router.
void writeRawError(tcp::socket& socket, std::string_view statusLine) {
    std::string reply = "HTTP/1.1 ";
    reply += statusLine;
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    reply += statusLine;
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(reply), ignored);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Escapes a path for a Location header: letters, digits and the characters
// that may stand in a path stay, every other byte becomes %XX.
std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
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

}  // namespace

bool headerHasToken(const Request& request, std::string_view name, std::string_view token) {
    auto range = request.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view s = it->value();
        while (true) {
            s = skipSpace(s);
            std::size_t n = 0;
            while (n < s.size() && isTokenChar(s[n]))
                ++n;
            std::string_view item = s.substr(0, n);
            if (item.empty()) break;
            s = skipSpace(s.substr(n));
            if (!s.empty() && s[0] != ',') break;
            if (equalFold(item, token)) return true;
            if (s.empty()) break;
            s.remove_prefix(1);
        }
    }
    return false;
}

bool keepsAlive(const Request& request) {
    if (request.version() >= 11) return !headerHasToken(request, "Connection", "close");
    return headerHasToken(request, "Connection", "keep-alive");
}

std::string cleanPath(std::string_view path) {
    std::string rooted = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
    std::vector<std::string_view> segments;
    std::string_view rest(rooted);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string cleaned;
    for (auto segment : segments) {
        cleaned += '/';
        cleaned += segment;
    }
    if (cleaned.empty()) cleaned = "/";
    if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
    return cleaned;
}

HttpConnection::HttpConnection(tcp::socket socket) : socket_(std::move(socket)) {}

boost::system::error_code HttpConnection::writeWithin(std::string_view bytes,
                                                      std::chrono::milliseconds limit) {
    // Non-blocking writes and a bounded wait for room in the send buffer: the
    // thread never blocks past the limit, and no other thread is involved.
    auto deadline = std::chrono::steady_clock::now() + limit;
    boost::system::error_code error;
    socket_.non_blocking(true, error);
    while (!error && !bytes.empty()) {
        std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(n);
        if (error != asio::error::would_block && error != asio::error::try_again) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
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

void HttpConnection::reply(const Request& request, http::status status, const Headers& headers,
                           const std::string& body, bool close) {
    boost::system::error_code error;
    bool keepAlive = keepsAlive(request) && !close;
    auto fill = [&](auto& response) {
        response.version(request.version());
        for (const auto& [name, value] : headers)
            response.insert(name, value);
        response.content_length(body.size());
        response.keep_alive(keepAlive);
    };
    if (request.method() == http::verb::head) {
        http::response<http::empty_body> response{status, request.version()};
        fill(response);
        http::write(socket_, response, error);
    } else {
        http::response<http::string_body> response{status, request.version()};
        fill(response);
        response.body() = body;
        http::write(socket_, response, error);
    }
    if (error || !keepAlive) closeAfterReply_ = true;
}

void HttpConnection::serve(const Handler& route) {
    std::array<char, 16384> scratch;
    while (!takenOver_ && !closeAfterReply_) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        boost::system::error_code error;
        http::read_header(socket_, buffer_, parser, error);
        if (error == http::error::header_limit) {
            writeRawError(socket_, "431 Request Header Fields Too Large");
            break;
        }
        if (error == http::error::end_of_stream || error == asio::error::eof ||
            error == asio::error::connection_reset) {
            break;
        }
        if (error) {
            if (isParseError(error)) writeRawError(socket_, "400 Bad Request");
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
            if (isParseError(error)) writeRawError(socket_, "400 Bad Request");
            break;
        }
        route(*this, parser.get().base());
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void HelperService::handle(std::string path, Handler handler) {
    routes_[std::move(path)] = std::move(handler);
}

void HelperService::route(HttpConnection& connection, const Request& request) {
    std::string_view target = request.target();
    const bool http11 = request.version() >= 11;

    if (target == "*") {
        if (request.method() == http::verb::options) {
            connection.reply(request, http::status::ok, {}, "");
        } else {
            Headers headers;
            if (http11) headers.emplace_back("Connection", "close");
            connection.reply(request, http::status::bad_request, headers, "", http11);
        }
        return;
    }

    // Absolute-form targets ("http://host/path?query") are routed by their path.
    if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
        std::size_t authority = target.find("//") + 2;
        std::size_t end = target.find_first_of("/?", authority);
        // An empty path is the root.
        target =
            end == std::string_view::npos || target[end] == '?' ? std::string_view("/") : target.substr(end);
    }
    std::size_t questionMark = target.find('?');
    std::string_view rawPath = target.substr(0, questionMark);
    std::string_view query =
        questionMark == std::string_view::npos ? std::string_view() : target.substr(questionMark + 1);
    auto path = percentDecode(rawPath);
    if (!path || path->empty() || (*path)[0] != '/') {
        writeRawError(connection.socket(), "400 Bad Request");
        connection.takeOver();
        return;
    }

    std::string cleaned = cleanPath(*path);
    if (cleaned != *path) {
        std::string location = escapePath(cleaned);
        if (questionMark != std::string_view::npos && !query.empty()) {
            location += '?';
            location += query;
        }
        Headers headers{{"Location", location}};
        std::string body;
        if (request.method() == http::verb::get || request.method() == http::verb::head) {
            headers.emplace_back("Content-Type", "text/html; charset=utf-8");
            body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
        }
        connection.reply(request, http::status::moved_permanently, headers, body);
        return;
    }

    if (auto it = routes_.find(cleaned); it != routes_.end()) {
        it->second(connection, request);
        return;
    }
    connection.reply(request, http::status::not_found,
                     {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                     "404 page not found\n");
}

std::optional<std::string> HelperService::listen(unsigned short port) {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code error;
    tcp::acceptor acceptor(context_);
    std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
    if (acceptor.open(endpoint.protocol(), error); error) return networkErrorText(where + ": socket", error);
    if (listenerReuseAddress()) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (acceptor.bind(endpoint, error); error) return networkErrorText(where + ": bind", error);
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
        return networkErrorText(where + ": listen", error);
    acceptor_.emplace(std::move(acceptor));
    return std::nullopt;
}

unsigned short HelperService::port() const {
    boost::system::error_code error;
    return acceptor_ ? acceptor_->local_endpoint(error).port() : 0;
}

std::string HelperService::serve() {
    using namespace std::chrono_literals;
    std::chrono::milliseconds delay{0};
    while (true) {
        boost::system::error_code error;
        tcp::socket socket = acceptor_->accept(error);
        if (error) {
            if (!isTransientAcceptError(error))
                return networkErrorText("accept tcp 127.0.0.1:" + std::to_string(port()), error);
            delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
            logLine("http: Accept error: " +
                    networkErrorText("accept tcp 127.0.0.1:" + std::to_string(port()), error) +
                    "; retrying in " + formatDelay(delay));
            std::this_thread::sleep_for(delay);
            continue;
        }
        delay = 0ms;
        std::thread([this, socket = std::move(socket)]() mutable {
            HttpConnection connection(std::move(socket));
            connection.serve([this](HttpConnection& c, const Request& r) { route(c, r); });
        }).detach();
    }
}

void runHelperServer(HelperService& service) {
    auto failure = service.listen(kHelperPort);
    std::string text = failure ? *failure : service.serve();
    logLine("Helper server failed: " + text);
    exitNow(1);
}

std::string healthBody(const std::vector<Monitor>& monitors, bool remoteAllowed) {
    std::string body;
    std::string list;
    appendMonitorListJson(list, monitors);
    JsonObjectWriter(body)
        .string("app", kAppName)
        .raw("monitors", list)
        .boolean("remote_allowed", remoteAllowed)
        .string("status", "ready")
        .string("version", kAppVersion)
        .close();
    body += '\n';
    return body;
}

void handleHealth(HelperService& service, HttpConnection& connection, const Request& request) {
    Headers headers{{"Access-Control-Allow-Origin", "*"},
                    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                    {"Access-Control-Allow-Headers", "*"},
                    {"Access-Control-Allow-Private-Network", "true"}};
    // Only the exact method "OPTIONS" is a preflight; "options" gets the JSON.
    if (request.method_string() == "OPTIONS") {
        connection.reply(request, http::status::ok, headers, "");
        return;
    }
    headers.emplace_back("Content-Type", "application/json");
    std::vector<Monitor> monitors = GetMonitors(service.desktop());
    bool remoteAllowed = service.state().getRemoteAllowed();
    connection.reply(request, http::status::ok, headers, healthBody(monitors, remoteAllowed));
}

}  // namespace companion
