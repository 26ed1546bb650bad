#pragma once

#include "http/byte_stream.h"
#include "http/http_request.h"

#include <cstddef>
#include <functional>
#include <string_view>

namespace companion {

// One connection as a handler sees it.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;

    // Writes a reply to request; for HEAD only the head. A failed write, a
    // request that does not keep the connection alive, or a "Connection:
    // close" among the headers ends the connection after the handler returns.
    virtual void reply(const Request& request, int status, const Headers& headers, std::string_view body,
                       bool close = false) = 0;

    // The same with a body of `size` bytes that `next` appends to its
    // argument a piece at a time, returning false after the last piece: a
    // body much larger than what it is made from never stands whole in memory.
    virtual void replyInPieces(const Request& request, int status, const Headers& headers, std::size_t size,
                               const std::function<bool(std::string&)>& next, bool close = false) = 0;

    // The server's bare error reply ("400 Bad Request"), after which the
    // connection ends.
    virtual void fail(int status) = 0;

    // The handler owns the connection from now on: HTTP serving stops and the
    // connection is closed when the handler returns.
    virtual void takeOver() = 0;

    // Whether the peer sent bytes beyond the request being handled.
    virtual bool hasUnreadBytes() const = 0;

    // The connection's byte stream, for a handler that took it over.
    virtual ByteStream& transport() = 0;
};

using Handler = std::function<void(HttpConnection&, const Request&)>;

// What a connection is doing, for choosing which connection to give up when
// descriptors, threads, connection slots or memory run out.
enum class Activity {
    WaitingForRequest,  // between requests, or reading a request head or body
    Handling,           // a handler is answering a request
    HandlingPipelined,  // the same for a request that had arrived before the reply to the one before
                        // was written: its peer does not wait for replies, so it is no busier than idle
    Channel,            // a handler took the connection over (a WebSocket)
    WebClientChannel,   // the same, opened by the web client's own origin
};

// The byte stream under one HTTP connection, told what the connection does
// and what it holds.
class ConnectionStream : public ByteStream {
public:
    virtual void setActivity(Activity) {}
    // How many bytes the connection's request buffer holds now.
    virtual void setBuffered(std::size_t) {}
    // How many bytes of a reply wait to be written now.
    virtual void setQueued(std::size_t) {}
};

struct ServeOptions {
    std::size_t headerLimit = kHeaderLimit;
    // Whether a request whose handler takes the connection over comes from
    // the web client itself: its channel is the last to be closed for room.
    std::function<bool(const Request&)> isWebClient;
};

// Serves one connection's requests one after another until the peer leaves,
// asks to close, breaks the framing, or a handler takes the connection over.
// Request heads are bounded by the header limit (431 beyond it), bodies are
// read and dropped in bounded pieces, chunk-size lines and trailers have
// limits of their own (400 beyond them).
void serveConnection(ConnectionStream& stream, const Handler& handler, const ServeOptions& options = {});

// The text of the server's own refusal of a request head.
std::string errorReply(const HeadError& error);

}  // namespace companion
