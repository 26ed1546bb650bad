#include "http_server.h"

#include "log.h"
#include "peer_owner.h"
#include "system.h"
#include "text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace companion {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string_view skipSpace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

std::string_view trimSpace(std::string_view s) {
    s = skipSpace(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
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

std::string formatDelay(std::chrono::milliseconds delay) {
    if (delay.count() >= 1000 && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

// Parses a request head (request line and header lines, without the empty
// line that ends it). Values are kept as sent, blanks around them removed.
std::optional<Request> parseHead(std::string_view head) {
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);

    Request request;
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!isToken(method) || target.empty()) return std::nullopt;
    for (char c : target) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return std::nullopt;
    }
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return std::nullopt;
    request.method = method;
    request.target = target;
    request.version = version[7] == '0' ? 10 : 11;

    while (!rest.empty()) {
        lineEnd = rest.find("\r\n");
        line = rest.substr(0, lineEnd);
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
        std::size_t colon = line.find(':');
        // No colon, an empty name, blanks before the colon or a folded line.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return std::nullopt;
        std::string_view value = trimSpace(line.substr(colon + 1));
        for (char c : value) {
            auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F) return std::nullopt;
        }
        request.headers.add(line.substr(0, colon), value);
    }
    return request;
}

// How the request's body is delimited.
struct Framing {
    bool chunked = false;
    std::uint64_t length = 0;
};

std::optional<Framing> bodyFraming(const Request& request) {
    Framing framing;
    bool hasLength = false;
    bool hasCoding = false;
    for (const auto& [name, value] : request.headers) {
        if (equalFoldAscii(name, "Content-Length")) {
            if (value.empty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            std::uint64_t length = 0;
            for (char c : value)
                length = length * 10 + static_cast<std::uint64_t>(c - '0');
            if (hasLength && length != framing.length) return std::nullopt;
            framing.length = length;
            hasLength = true;
        } else if (equalFoldAscii(name, "Transfer-Encoding")) {
            // Only "chunked" is understood; anything else cannot be framed.
            if (hasCoding || !equalFoldAscii(value, "chunked")) return std::nullopt;
            hasCoding = true;
        }
    }
    // Both at once is how requests are smuggled past a proxy.
    if (hasLength && hasCoding) return std::nullopt;
    framing.chunked = hasCoding;
    return framing;
}

// Reads requests from a stream with bounded buffers.
class Connection final : public HttpConnection {
public:
    explicit Connection(ConnectionStream& stream) : stream_(stream) {}

    void serve(const Handler& handler) {
        while (!takenOver_ && !closeAfterReply_) {
            stream_.setActivity(Activity::WaitingForRequest);
            std::string head;
            switch (readHead(head)) {
                case Read::Ok:
                    break;
                case Read::Closed:
                    return;
                case Read::TooLarge:
                    fail(431);
                    return;
                case Read::Bad:
                    fail(400);
                    return;
            }
            std::optional<Request> request = parseHead(head);
            std::optional<Framing> framing = request ? bodyFraming(*request) : std::nullopt;
            if (!framing) {
                fail(400);
                return;
            }
            head = std::string();
            releaseLargeBuffer();
            const bool hasBody = framing->chunked || framing->length > 0;
            // A client that waits for "100 Continue" gets its reply at once:
            // no handler reads a body, so none is asked for. Whether the body
            // follows the reply or not is the client's choice, so the
            // connection ends after it rather than guess.
            const bool awaitsContinue =
                hasBody && request->version >= 11 && headerHasToken(*request, "Expect", "100-continue");
            if (hasBody && !awaitsContinue) {
                Read drained = framing->chunked ? drainChunked() : drain(framing->length);
                if (drained == Read::Closed) return;
                if (drained != Read::Ok) {
                    fail(400);
                    return;
                }
            }
            stream_.setActivity(Activity::Handling);
            handler(*this, *request);
            if (awaitsContinue) closeAfterReply_ = true;
        }
    }

    void reply(const Request& request, int status, const Headers& headers, std::string_view body,
               bool close) override {
        const bool keepAlive = keepsAlive(request) && !close;
        std::string out = request.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
        out += std::to_string(status);
        out += ' ';
        out += statusText(status);
        out += "\r\n";
        for (const auto& [name, value] : headers) {
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (request.version >= 11 && !keepAlive) out += "Connection: close\r\n";
        if (request.version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
        out += "\r\n";
        if (request.method != "HEAD") out += body;
        if (stream_.write(out, false) || !keepAlive) closeAfterReply_ = true;
    }

    void fail(int status) override {
        std::string statusLine = std::to_string(status) + " " + std::string(statusText(status));
        stream_.write("HTTP/1.1 " + statusLine +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                          statusLine,
                      false);
        closeAfterReply_ = true;
    }

    void takeOver() override {
        takenOver_ = true;
        stream_.setActivity(Activity::Channel);
    }
    bool hasUnreadBytes() const override { return start_ < buffer_.size(); }
    WebSocketTransport& transport() override { return stream_; }

private:
    enum class Read { Ok, Closed, TooLarge, Bad };

    std::size_t buffered() const { return buffer_.size() - start_; }

    // Reads more bytes, at most `most`; false at the end of the stream.
    bool readMore(std::size_t most) {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        std::size_t old = buffer_.size();
        // Grown by hand so that a full header block costs the limit, not
        // twice the limit as geometric growth would.
        if (old + most > buffer_.capacity()) {
            buffer_.reserve(
                std::max(old + most, std::min(2 * buffer_.capacity(), kHeaderLimit + kReadPiece)));
            stream_.setBuffered(buffer_.capacity());
        }
        buffer_.resize(old + most);
        std::optional<std::string> error;
        std::size_t n = stream_.readSome(buffer_.data() + old, most, error);
        buffer_.resize(old + n);
        return n > 0;
    }

    // A buffer that grew for a large head is given back once that head is read.
    void releaseLargeBuffer() {
        if (buffer_.capacity() <= 2 * kReadPiece) return;
        std::string rest(buffer_, start_);
        rest.shrink_to_fit();
        buffer_.swap(rest);
        start_ = 0;
        stream_.setBuffered(buffer_.capacity());
    }

    // The request head up to, not including, its empty line. Blank lines
    // before a request are skipped, as RFC 9112 asks.
    Read readHead(std::string& head) {
        while (true) {
            while (buffered() >= 2 && buffer_.compare(start_, 2, "\r\n") == 0)
                start_ += 2;
            if (buffered() >= 2) break;
            if (!readMore(kReadPiece)) return Read::Closed;
        }
        return readUntil("\r\n\r\n", kHeaderLimit, Read::TooLarge, head);
    }

    // Drops count bytes of body.
    Read drain(std::uint64_t count) {
        while (count > 0) {
            if (buffered() == 0 && !readMore(kReadPiece)) return Read::Closed;
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffered()));
            start_ += n;
            count -= n;
        }
        return Read::Ok;
    }

    // The bytes up to the terminator, which is dropped; `over` when they and
    // the terminator would pass the limit.
    Read readUntil(std::string_view terminator, std::size_t limit, Read over, std::string& out) {
        std::size_t scanned = 0;
        while (true) {
            std::string_view data(buffer_.data() + start_, buffered());
            std::size_t end = data.find(terminator, scanned);
            if (end != std::string_view::npos) {
                if (end + terminator.size() > limit) return over;
                out.assign(data.substr(0, end));
                start_ += end + terminator.size();
                return Read::Ok;
            }
            if (data.size() >= limit) return over;
            // A terminator may straddle what has arrived and what comes next.
            scanned = data.size() >= terminator.size() ? data.size() - (terminator.size() - 1) : 0;
            if (!readMore(std::min(kReadPiece, limit - data.size()))) return Read::Closed;
        }
    }

    // One line of at most limit bytes, CRLF included; the CRLF is dropped.
    Read readLine(std::string& line, std::size_t limit) { return readUntil("\r\n", limit, Read::Bad, line); }

    Read drainChunked() {
        std::string line;
        while (true) {
            if (Read r = readLine(line, kChunkLineLimit); r != Read::Ok) return r;
            // The size in hex, then optional extensions after ";", ignored.
            std::string_view size = trimSpace(std::string_view(line).substr(0, line.find(';')));
            if (size.empty() || size.size() > 15) return Read::Bad;
            std::uint64_t length = 0;
            for (char c : size) {
                int digit = hexValue(c);
                if (digit < 0) return Read::Bad;
                length = length * 16 + static_cast<std::uint64_t>(digit);
            }
            if (length == 0) break;
            if (Read r = drain(length); r != Read::Ok) return r;
            if (Read r = readLine(line, 2); r != Read::Ok) return r;
        }
        // Trailer fields until the empty line, all of them within one limit.
        std::size_t left = kTrailerLimit;
        while (true) {
            if (Read r = readLine(line, left); r != Read::Ok) return r;
            if (line.empty()) return Read::Ok;
            left -= line.size() + 2;
        }
    }

    static constexpr std::size_t kReadPiece = 16 * 1024;

    ConnectionStream& stream_;
    // Received bytes not yet consumed are buffer_[start_, end).
    std::string buffer_;
    std::size_t start_ = 0;
    bool takenOver_ = false;
    bool closeAfterReply_ = false;
};

// Open connections, for making room when something runs out.
class ConnectionTable;

// One accepted socket, served on its own thread with blocking I/O.
class SocketStream final : public ConnectionStream {
public:
    SocketStream(tcp::socket socket, ConnectionTable& table);
    ~SocketStream() override;

    std::size_t readSome(char* data, std::size_t size, std::optional<std::string>& error) override {
        boost::system::error_code ec;
        std::size_t n = socket_.read_some(asio::buffer(data, size), ec);
        if (ec == asio::error::eof) return 0;
        if (ec) {
            error = networkErrorText("read " + addresses() + ": read", ec);
            return 0;
        }
        lastRead_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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

    void setActivity(Activity activity) override;
    void setBuffered(std::size_t bytes) override;

    // Since when the connection has been worth closing first: a wait for a
    // request counts from its start, however slowly its bytes trickle in; a
    // taken-over connection counts from the last bytes it received.
    Activity activity() const { return activity_.load(std::memory_order_relaxed); }
    Clock::rep idleSince() const {
        return activity() == Activity::Channel ? lastRead_.load(std::memory_order_relaxed)
                                               : waitingSince_.load(std::memory_order_relaxed);
    }

    // Ends the connection from another thread: its blocked read returns.
    void cut() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }

    std::string remote() {
        boost::system::error_code ec;
        auto endpoint = socket_.remote_endpoint(ec);
        return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }

private:
    boost::system::error_code writeWithin(std::string_view bytes, std::chrono::milliseconds limit) {
        // Non-blocking writes and a bounded wait for room in the send buffer:
        // the thread never blocks past the limit, and no other thread is involved.
        auto deadline = Clock::now() + limit;
        boost::system::error_code error;
        socket_.non_blocking(true, error);
        while (!error && !bytes.empty()) {
            std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
            bytes.remove_prefix(n);
            if (error != asio::error::would_block && error != asio::error::try_again) continue;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                error = asio::error::timed_out;
                break;
            }
            error = {};
            waitWritable(static_cast<std::uintptr_t>(socket_.native_handle()),
                         static_cast<int>(left.count()));
        }
        boost::system::error_code ignored;
        socket_.non_blocking(false, ignored);
        return error;
    }

    std::string addresses() {
        boost::system::error_code ec;
        auto local = socket_.local_endpoint(ec);
        auto remoteEnd = socket_.remote_endpoint(ec);
        return "tcp " + local.address().to_string() + ":" + std::to_string(local.port()) + "->" +
               remoteEnd.address().to_string() + ":" + std::to_string(remoteEnd.port());
    }

    tcp::socket socket_;
    ConnectionTable& table_;
    std::atomic<Activity> activity_{Activity::WaitingForRequest};
    std::size_t buffered_ = 0;
    std::atomic<Clock::rep> waitingSince_{Clock::now().time_since_epoch().count()};
    std::atomic<Clock::rep> lastRead_{Clock::now().time_since_epoch().count()};
};

class ConnectionTable {
public:
    std::atomic<std::size_t> limit{2048};
    std::size_t bufferLimit = 128u << 20;
    std::atomic<std::size_t> buffered{0};
    // Connections whose thread still runs, cut ones included.
    std::atomic<std::size_t> alive{0};

    // A descriptor or a thread could not be had with this many connections
    // alive: that is as many as fit from now on.
    void learnLimit() {
        std::size_t fits = std::max<std::size_t>(alive, 16);
        if (fits < limit) limit = fits;
    }

    // At the limit, the longest wait ends and its thread is given a moment
    // to go, so that the new connection gets its descriptor and thread.
    void makeRoom() {
        if (alive < limit) return;
        cutOne();
        auto deadline = Clock::now() + std::chrono::milliseconds(250);
        while (alive >= limit && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void add(SocketStream* stream) {
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
    }
    void remove(SocketStream* stream) {
        std::lock_guard lock(mutex_);
        streams_.remove(stream);
    }

    // Cuts the connection that has waited longest for a request, else the
    // quietest taken-over one; a connection whose request is being handled
    // is never cut. Returns false when there is none.
    bool cutOne() {
        std::lock_guard lock(mutex_);
        SocketStream* victim = nullptr;
        for (Activity wanted : {Activity::WaitingForRequest, Activity::Channel}) {
            for (SocketStream* s : streams_) {
                if (s->activity() != wanted) continue;
                if (victim == nullptr || s->idleSince() < victim->idleSince()) victim = s;
            }
            if (victim != nullptr) break;
        }
        if (victim == nullptr) return false;
        victim->cut();
        // Cut once: it leaves the table now, though its thread ends a moment later.
        streams_.remove(victim);
        return true;
    }

private:
    std::mutex mutex_;
    std::list<SocketStream*> streams_;
};

SocketStream::SocketStream(tcp::socket socket, ConnectionTable& table)
    : socket_(std::move(socket)), table_(table) {
    ++table_.alive;
    table_.add(this);
}

SocketStream::~SocketStream() {
    setBuffered(0);
    table_.remove(this);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    --table_.alive;
}

void SocketStream::setBuffered(std::size_t bytes) {
    if (bytes >= buffered_) {
        std::size_t total = table_.buffered += bytes - buffered_;
        buffered_ = bytes;
        // Too much held in unfinished requests: the longest wait ends, which
        // may be this very connection.
        if (total > table_.bufferLimit) table_.cutOne();
    } else {
        table_.buffered -= buffered_ - bytes;
        buffered_ = bytes;
    }
}

void SocketStream::setActivity(Activity activity) {
    if (activity == Activity::WaitingForRequest && activity_ != Activity::WaitingForRequest)
        waitingSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    activity_.store(activity, std::memory_order_relaxed);
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalFoldAscii(key, name)) return value;
    return std::nullopt;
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
    namespace http = boost::beast::http;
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

void serveConnection(ConnectionStream& stream, const Handler& handler) {
    Connection(stream).serve(handler);
}

struct HttpServer::Impl {
    // Owns every socket; connections use blocking calls on their own threads,
    // so nothing ever runs it.
    asio::io_context context;
    std::optional<tcp::acceptor> acceptor;
    // Never destroyed while a connection thread may still use it: the server
    // lives until the process ends.
    ConnectionTable connections;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;

void HttpServer::setLimits(std::size_t connections, std::size_t bufferedBytes) {
    impl_->connections.limit = connections;
    impl_->connections.bufferLimit = bufferedBytes;
}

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

namespace {

// Which accept failures are worth waiting out rather than ending the service.
bool isTransientAcceptError(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == asio::error::connection_aborted ||
           error == asio::error::connection_reset || error == asio::error::interrupted ||
           error == asio::error::try_again || error == errc::too_many_files_open_in_system ||
           error == asio::error::timed_out;
}

// Whatever escapes the serving of one connection ends that connection only.
void serveBehindBarrier(SocketStream& stream, const Handler& handler) {
    try {
        serveConnection(stream, handler);
    } catch (const std::exception& failure) {
        logLine("http: panic serving " + stream.remote() + ": " + failure.what());
    } catch (...) {
        logLine("http: panic serving " + stream.remote() + ": unknown failure");
    }
}

}  // namespace

std::string HttpServer::serve(Handler handler) {
    using namespace std::chrono_literals;
    ConnectionTable& connections = impl_->connections;
    const std::string where = "accept tcp 127.0.0.1:" + std::to_string(port());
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
            std::string text = networkErrorText(where, error);
            if (!isTransientAcceptError(error)) return text;
            // Out of descriptors: the longest-waiting connection makes room.
            if (error == asio::error::no_descriptors) connections.learnLimit();
            connections.cutOne();
            backOff(text);
            continue;
        }
        // Another user's program is closed before a byte is read.
        if (!admitPeer(socket)) continue;
        connections.makeRoom();
        try {
            auto stream = std::make_unique<SocketStream>(std::move(socket), connections);
            std::thread([stream = std::move(stream), handler]() mutable {
                serveBehindBarrier(*stream, handler);
            }).detach();
        } catch (const std::exception& failure) {
            // The stream, with its socket, died with the lambda: that
            // connection is closed, and the longest-waiting one makes room.
            connections.learnLimit();
            connections.cutOne();
            backOff(where + ": " + failure.what());
            continue;
        }
        delay = 0ms;
    }
}

}  // namespace companion
