#pragma once

#include "http/byte_stream.h"
#include "http/http_request.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace companion {

// A reply with its whole body; for HEAD only the head is written. The
// connection decides whether it stays open: it ends after a reply with
// `close`, a "Connection: close" among the headers, a request that does not
// keep the connection alive, or a failed write.
struct Reply {
    int status = 200;
    Headers headers;
    std::string body;
    bool close = false;
};

// The same with a body of `size` bytes that `next` appends to its argument a
// piece at a time, returning false after the last piece: a body much larger
// than what it is made from never stands whole in memory.
struct StreamedReply {
    int status = 200;
    Headers headers;
    std::size_t size = 0;
    std::function<bool(std::string&)> next;
    bool close = false;
};

// The server's bare error reply ("400 Bad Request"), after which the
// connection ends.
struct Refusal {
    int status = 400;
};

// A connection as a handler that took it over has it.
struct TakenConnection {
    ByteStream& stream;
    ConnectionAccount& account;
    bool unreadBytes;  // whether the peer sent bytes beyond the request
};

// The handler owns the connection from now on: HTTP serving stops, `run` is
// given the connection, and the connection is closed when `run` returns.
struct Takeover {
    std::function<void(TakenConnection)> run;
    // The channel is among the last to be closed for room.
    bool keepLongest = false;
};

using Response = std::variant<Reply, StreamedReply, Refusal, Takeover>;

// Answers one request; the connection writes what it returns.
using Handler = std::function<Response(const Request&)>;

// What a connection is doing, for choosing which connection to give up when
// descriptors, threads, connection slots or memory run out.
enum class Activity {
    WaitingForRequest,  // between requests, or reading a request head or body
    Handling,           // a handler is answering a request
    HandlingPipelined,  // the same for a request that had arrived before the reply to the one before
                        // was written: its peer does not wait for replies, so it is no busier than idle
    Channel,            // a handler took the connection over (a WebSocket)
    KeptChannel,        // the same, asked to be kept longest
};

// The byte stream under one HTTP connection, told what the connection does
// and what it holds.
class ConnectionStream : public ByteStream, public ConnectionAccount {
public:
    virtual void setActivity(Activity) {}
    // How many bytes the connection's request buffer holds now.
    virtual void setBuffered(std::size_t) {}
    // How many bytes of a reply wait to be written now.
    virtual void setQueued(std::size_t) {}
    // Whether its peer has sent nothing that is not read yet (after a short
    // wait at most): a wait for the next request may then be left to the
    // server.
    virtual bool nothingToRead() { return false; }
};

struct ServeOptions {
    std::size_t headerLimit = kHeaderLimit;
};

// Serves one connection's requests one after another until the peer leaves,
// asks to close, breaks the framing, or a handler takes the connection over.
// Request heads are bounded by the header limit (431 beyond it), bodies are
// read and dropped in bounded pieces, chunk-size lines and trailers have
// limits of their own (400 beyond them).
void serveConnection(ConnectionStream& stream, const Handler& handler, const ServeOptions& options = {});

// The same in turns, for a server that watches idle connections itself: a
// turn ends with the connection, or when it waits for its next request with
// none of it here and the stream says nothing is to be read. Its buffer is
// given back then, and the next turn, on any thread, reads on.
class HttpConnection {
public:
    enum class Turn { Ended, Idle };

    HttpConnection(ConnectionStream& stream, const ServeOptions& options);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    Turn serve(const Handler& handler);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The text of the server's own refusal of a request head.
std::string errorReply(const HeadError& error);

}  // namespace companion
