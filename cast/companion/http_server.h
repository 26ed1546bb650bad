#pragma once

#include "websocket.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace companion {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request's header fields in arrival order, kept in one block of text: a
// head of many tiny fields costs about its own size, not a pair of strings
// for every field.
class HeaderList {
public:
    using Field = std::pair<std::string_view, std::string_view>;

    HeaderList() = default;
    // Implicit, so that a list of pairs can stand for one.
    HeaderList(const Headers& fields) {
        for (const auto& [name, value] : fields)
            add(name, value);
    }

    void add(std::string_view name, std::string_view value) {
        appendPart(name);
        appendPart(value);
    }

    class Iterator {
    public:
        explicit Iterator(const char* at) : at_(at) {}
        Field operator*() const {
            std::string_view name = part(at_);
            return {name, part(at_ + kLength + name.size())};
        }
        Iterator& operator++() {
            Field field = **this;
            at_ += 2 * kLength + field.first.size() + field.second.size();
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

    private:
        const char* at_;
    };
    Iterator begin() const { return Iterator(block_.data()); }
    Iterator end() const { return Iterator(block_.data() + block_.size()); }

private:
    static constexpr std::size_t kLength = sizeof(std::uint32_t);

    // Each part is its length in four bytes, then its bytes.
    void appendPart(std::string_view text) {
        auto length = static_cast<std::uint32_t>(text.size());
        block_.append(reinterpret_cast<const char*>(&length), kLength);
        block_.append(text);
    }
    static std::string_view part(const char* at) {
        std::uint32_t length = 0;
        std::memcpy(&length, at, kLength);
        return {at + kLength, length};
    }

    std::string block_;
};

// One request head as it arrived: names and values are the peer's bytes, with
// only the blanks around a value removed. Nothing here interprets a value.
struct Request {
    std::string method;
    std::string target;
    int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
    HeaderList headers;  // in arrival order

    // The first value of the header, the name compared without ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Whether any header of that name lists the token (comma lists, blanks and tabs
// around items, ASCII case ignored; reading a value stops at an item that is
// not a single token).
bool headerHasToken(const Request& request, std::string_view name, std::string_view token);
// HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with "Connection: keep-alive".
bool keepsAlive(const Request& request);

// One connection as a handler sees it.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;

    // Writes a reply to request; for HEAD only the head. A failed write, or a
    // request that does not keep the connection alive, ends the connection
    // after the handler returns.
    virtual void reply(const Request& request, int status, const Headers& headers, std::string_view body,
                       bool close = false) = 0;

    // The server's bare error reply ("400 Bad Request"), after which the
    // connection ends.
    virtual void fail(int status) = 0;

    // The handler owns the connection from now on: HTTP serving stops and the
    // connection is closed when the handler returns.
    virtual void takeOver() = 0;

    // Whether the peer sent bytes beyond the request being handled.
    virtual bool hasUnreadBytes() const = 0;

    // The connection's byte stream, for a handler that took it over.
    virtual WebSocketTransport& transport() = 0;
};

using Handler = std::function<void(HttpConnection&, const Request&)>;

// The standard reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

// The HTTP server's own replies.
void replyNotFound(HttpConnection& connection, const Request& request);
void replyMovedPermanently(HttpConnection& connection, const Request& request, std::string_view location);

// What a connection is doing, for choosing which connection to give up when
// descriptors, threads or connection slots run out.
enum class Activity {
    WaitingForRequest,  // between requests, or reading a request head or body
    Handling,           // a handler is answering a request
    Channel,            // a handler took the connection over (a WebSocket)
};

// The byte stream under one HTTP connection.
class ConnectionStream : public WebSocketTransport {
public:
    virtual void setActivity(Activity) {}
    // How many bytes the connection's request buffer holds now.
    virtual void setBuffered(std::size_t) {}
};

// Serves one connection's requests one after another until the peer leaves,
// asks to close, breaks the framing, or a handler takes the connection over.
// Request heads are bounded by the 1 MiB header limit (431 beyond it), bodies
// are read and dropped in bounded pieces, chunk-size lines and trailers have
// limits of their own (400 beyond them).
void serveConnection(ConnectionStream& stream, const Handler& handler);

inline constexpr std::size_t kHeaderLimit = 1 << 20;
inline constexpr std::size_t kChunkLineLimit = 4096;
inline constexpr std::size_t kTrailerLimit = 64 * 1024;

// The listener on 127.0.0.1 and its accept loop; each connection is served on
// a thread of its own, behind a barrier that keeps whatever escapes from it
// inside that connection.
class HttpServer {
public:
    HttpServer();
    ~HttpServer();

    // Opens the listener (port 0: any free port). Returns the error text when
    // it cannot be opened.
    std::optional<std::string> listen(unsigned short port);
    unsigned short port() const;

    // Accepts connections until accepting fails for good; returns that
    // error's text. Transient failures (thread creation included) are logged
    // and retried after 5 ms, doubling up to 1 s. When connections, threads or
    // descriptors run out, the connection that has waited longest for a
    // request (else the quietest taken-over one) is closed to make room, so
    // that idle connections can never lock out a new client.
    std::string serve(Handler handler);

    // At most this many connections are open at once (default 2048), and
    // their unfinished request heads hold at most this many bytes together
    // (default 128 MiB): beyond either, connections are closed as above.
    void setLimits(std::size_t connections, std::size_t bufferedBytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace companion
