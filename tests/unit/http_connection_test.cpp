/*
 * Tests the connection loop from end to end: raw HTTP bytes go in through an in-memory stream, a
 * handler lambda returns a Response, and the bytes written are compared with the exact expected
 * text. Many cases run through serve, which wraps serveConnection and copies the stream's counters
 * out afterwards. Many inputs end with a second kGet, so the output also tells whether the
 * connection went on and found the next request at the right byte. The last test drives
 * HttpConnection directly, one serve call per arrival, over a stream that it refills between
 * turns.
 */
#include "http/http_connection.h"
#include "memory_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace companion;

namespace {

// What is left to check once serve has returned: its MemoryStream is local, so the requests, the
// output and the counters are copied here first.
struct Served {
    std::vector<Request> requests;
    std::string output;
    // Compared with kHeaderLimit to show that an oversized header block is refused without
    // draining the rest of the input.
    std::size_t consumed = 0;
    std::size_t mostBuffered = 0;
    std::size_t mostQueued = 0;
    // Read after serveConnection has returned. It must be 0 however the connection ended, also
    // after a refusal or an input cut short.
    std::size_t queuedAtEnd = 0;
};

// Serves input with a handler that answers every request "200 ok".
Served serve(const std::string& input, std::size_t piece = 4096) {
    MemoryStream stream(input, piece);
    Served served;
    serveConnection(stream, [&](const Request& request) -> Response {
        // Counted as well as kept: an empty vector after a refusal proves that the handler was
        // never called.
        served.requests.push_back(request);
        return Reply{200, {}, "ok"};
    });
    served.output = stream.output;
    served.consumed = stream.consumed();
    served.mostBuffered = stream.mostBuffered;
    served.mostQueued = stream.mostQueued;
    served.queuedAtEnd = stream.queued;
    return served;
}

// Expected bytes of a refusal. There is no Content-Length, so only the close marks the end of the
// body. Status and body are separate arguments because the body may add a reason or, as with 501,
// differ altogether.
std::string refusal(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// HTTP/1.1 needs the Host header, and without a Connection header the connection stays open. That
// makes this request usable as a probe after another one.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
// Content-Length is 2 for the body "ok" that serve's handler returns; a change to that body must
// be made here too.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kBad = refusal("400 Bad Request", "400 Bad Request");

}  // namespace

// Each refusal is the whole output: the pipelined request after it is never served.
TEST(HttpConnection, AnswersEachRequestAsTheServerDoes) {
    struct Case {
        std::string name;
        std::string input;
        std::string output;
    };
    // An expected kOk + kOk means that the first request was framed exactly. In "chunked", the 3
    // bytes of "abc", the zero chunk and the trailer "T: 1" must all be consumed, or the kGet
    // behind them would be parsed from the wrong byte. The control byte case passes its length
    // because the literal holds a NUL that would otherwise end the string after "A: b": 16 + 9 + 6
    // + 4 = 35, to be recounted when the text changes. Input that ends inside a request expects no
    // output at all.
    const std::vector<Case> cases = {
        {"pipelined", kGet + kGet, kOk + kOk},
        {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n" + kGet, kOk + kOk},
        {"blank lines before a request", "\r\n\n" + kGet, kOk},
        {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n" + kGet, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGet,
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok" + kOk},
        {"no Host", "GET / HTTP/1.1\r\n\r\n" + kGet,
         refusal("400 Bad Request", "400 Bad Request: missing required Host header")},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n" + kGet,
         refusal("400 Bad Request", "400 Bad Request: too many Host headers")},
        {"bad Host", "GET / HTTP/1.1\r\nHost: <a>\r\n\r\n" + kGet,
         refusal("400 Bad Request", "400 Bad Request: malformed Host header")},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n" + kGet,
         refusal("505 HTTP Version Not Supported", "505 HTTP Version Not Supported: unsupported protocol version")},
        {"gzip, chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + kGet,
         refusal("501 Not Implemented", "Unsupported transfer encoding")},
        {"Expect other than 100-continue", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n" + kGet,
         "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"Expect 100-continue without a body", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n" + kGet,
         kOk + kOk},
        {"Expect 100-continue with a body: answered, then closed",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-Continue\r\n\r\n" + kGet,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"HEAD gets the head only", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
        {"folded header", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", kOk},
        {"space before colon", "GET / HTTP/1.1\r\nHost: x\r\nA : b\r\n\r\n",
         refusal("400 Bad Request", "400 Bad Request: invalid header name")},
        {"control byte in value", std::string("GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n", 35), kBad},
        {"body dropped", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + kGet, kOk + kOk},
        {"equal lengths twice", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx" + kGet,
         kOk + kOk},
        {"different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", kBad},
        {"chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nT: 1\r\n\r\n" + kGet,
         kOk + kOk},
        {"chunked over a length",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n" + kGet,
         kOk + kOk},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kBad},
        {"stream ends inside a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc", ""},
        {"stream ends inside a head", "GET / HTTP/1.1\r\nHost:", ""},
        {"Connection: close ends the loop", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + kGet,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"close after an item that is not a token",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo bar, close\r\n\r\n" + kGet,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"HTTP/1.0 close beside keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n" + kGet,
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same bytes are served in pieces of 1, 7 and 4096, so line ends, chunk sizes and
        // bodies get split at different places. The answer must not depend on where the splits
        // fall.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            Served served = serve(c.input, piece);
            EXPECT_EQ(served.output, c.output) << piece;
            EXPECT_EQ(served.queuedAtEnd, 0u);
        }
    }
}

TEST(HttpConnection, HeaderBlockLimitIsTheWholeBlockNotOneLine) {
    // Builds a request of exactly size bytes, blank line included, by padding one header value.
    // The start takes 19 bytes and the two line ends 4, so size must be at least 23 or the
    // unsigned subtraction wraps.
    auto blockOf = [](std::size_t size) {
        std::string head = "GET / HTTP/1.0\r\nX: ";
        head += std::string(size - head.size() - 4, 'v');
        return head + "\r\n\r\n";
    };
    const std::string tooLarge =
        refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    Served fits = serve(blockOf(kHeaderLimit));
    // An assertion that stops the test, since the next line indexes the first request.
    ASSERT_EQ(fits.requests.size(), 1u);
    // The value is what remains of the limit after the 19 bytes before it and the 4 after it, so
    // nothing was cut off at the exact limit.
    EXPECT_EQ((*fits.requests[0].headers.begin()).second.size(), kHeaderLimit - 23);
    // A block that fits costs about the limit, not twice it.
    EXPECT_LT(fits.mostBuffered, kHeaderLimit + 64 * 1024);

    // One byte more than the block that was just accepted, which pins the limit as inclusive.
    Served over = serve(blockOf(kHeaderLimit + 1));
    EXPECT_TRUE(over.requests.empty());
    EXPECT_EQ(over.output, tooLarge);
    // Refused at the limit, not after reading whatever follows.
    Served endless = serve("GET / HTTP/1.1\r\nX: " + std::string(8 * kHeaderLimit, 'v'));
    EXPECT_EQ(endless.output, tooLarge);
    // The input is more than 8 times the limit and its header never ends, so only a check made
    // while reading can keep the consumed count this low.
    EXPECT_LT(endless.consumed, kHeaderLimit + 64 * 1024);
    // Blank lines before a request cost nothing, however many.
    Served blanks = serve(std::string(4 * kHeaderLimit, '\n') + kGet);
    EXPECT_EQ(blanks.output, kOk);
    EXPECT_LT(blanks.mostBuffered, 64 * 1024);
}

TEST(HttpConnection, ValuesReachHandlersUninterpreted) {
    Served served = serve(
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, foo bar, Upgrade\r\nUpgrade:\twebsocket "
        "\r\nX-Empty:\r\n\r\n");
    ASSERT_EQ(served.requests.size(), 1u);
    const Request& r = served.requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/ws");
    // The list arrives as sent, with its malformed item "foo bar" still in it. Header names match
    // in any case, here in lower case.
    EXPECT_EQ(*r.header("connection"), "keep-alive, foo bar, Upgrade");
    // The tab before the value and the space after it are stripped.
    EXPECT_EQ(*r.header("UPGRADE"), "websocket");
    EXPECT_EQ(*r.header("X-Empty"), "");
    // An absent header tests false, while the empty X-Empty above is present and can be
    // dereferenced. Handlers can tell the two apart.
    EXPECT_FALSE(r.header("Origin"));
    // The list stops at "foo bar", so the token after it does not count.
    EXPECT_FALSE(headerHasToken(r, "Connection", "upgrade"));
    // Items in front of the malformed one still count.
    EXPECT_TRUE(headerHasToken(r, "Connection", "keep-alive"));
}

TEST(HttpConnection, RepliesWriteEachHeaderOnceAndCountWhileQueued) {
    struct Case {
        std::string name;
        Headers headers;
        bool close;
        std::string head;
    };
    // In the first case the handler's own header closes the connection although its close flag is
    // false. In the second, flag and header together still give one Connection line. In the third,
    // the length is taken from the 4 bytes of "body", not from the handler's 99.
    const std::vector<Case> cases = {
        {"handler's close", {{"Connection", "close"}}, false, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"},
        {"close twice", {{"Connection", "close"}}, true, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"},
        {"handler's length dropped", {{"Content-Length", "99"}, {"X", "y"}}, false,
         "HTTP/1.1 200 OK\r\nX: y\r\nContent-Length: 4\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream(kGet + kGet);
        serveConnection(stream, [&](const Request&) -> Response { return Reply{200, c.headers, "body", c.close}; });
        // Taken from the expected head: a reply that announces the close is the only output, and
        // otherwise both requests are answered. The peak checked below must cover one whole reply,
        // for the third case 44 bytes of head plus 4 of body.
        const bool closes = c.head.find("close") != std::string::npos;
        EXPECT_EQ(stream.output, closes ? c.head + "body" : c.head + "body" + c.head + "body");
        // The reply counted while it was written, and no longer.
        EXPECT_GE(stream.mostQueued, c.head.size() + 4);
        EXPECT_EQ(stream.queued, 0u);
    }
}

TEST(HttpConnection, ARequestSentBeforeTheReplyBeforeItIsMarkedPipelined) {
    const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        std::string name;
        std::string input;
        std::size_t piece;
        std::vector<Activity> seen;
    };
    // The piece size decides the outcome. At 4096 all three requests of 28 bytes are there before
    // the first reply, so the second and third are pipelined. With a piece as long as one request,
    // the second is not read until the first has been answered.
    const std::vector<Case> cases = {
        {"three in one write", get + get + get, 4096,
         {Activity::Handling, Activity::HandlingPipelined, Activity::HandlingPipelined}},
        // Each request read from the peer after the reply before it.
        {"one at a time", get + get, get.size(), {Activity::Handling, Activity::Handling}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream(c.input, c.piece);
        std::vector<Activity> seen;
        serveConnection(stream, [&](const Request&) -> Response {
            // Sampled inside the handler, because the activity belongs to the request being
            // handled at that moment.
            seen.push_back(stream.activity);
            return Reply{200, {}, "ok"};
        });
        EXPECT_EQ(seen, c.seen);
    }
}

// What a handler returns is all the connection writes; after a refusal, a
// broken streamed body or a takeover no further request is served.
TEST(HttpConnection, WritesWhatTheHandlerReturnsAndDecidesWhatFollows) {
    // Makes a streamed reply that announces size but yields the given parts, so the two can
    // disagree on purpose. For "ab" and "cd", next appends "ab" and returns true, then appends
    // "cd" and returns false. It must not be called with no parts, which is why only the HEAD case
    // passes an empty list.
    auto pieces = [](std::size_t size, std::vector<std::string> parts) {
        StreamedReply reply;
        reply.size = size;
        reply.next = [parts, at = std::size_t{0}](std::string& out) mutable {
            out += parts[at++];
            return at < parts.size();
        };
        return reply;
    };
    const std::string head = "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string name;
        std::string input;
        // Called once per request, so each streamed reply starts with its own position at 0.
        std::function<Response()> answer;
        std::string output;
        int served;  // handler calls
    };
    // The streamed reply of size 4 gets exactly 4 bytes and the second request is served. With
    // size 5 the same parts leave the peer one byte short, and a further reply would be taken for
    // the missing byte, so serving stops after one.
    const std::vector<Case> cases = {
        {"refusal", kGet + kGet, [] { return Refusal{400}; }, kBad, 1},
        {"streamed", kGet + kGet, [&] { return pieces(4, {"ab", "cd"}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd" + std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"),
         2},
        {"streamed short of its size", kGet + kGet, [&] { return pieces(5, {"ab", "cd"}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcd", 1},
        {"streamed to HEAD: no piece asked for", head + head, [&] { return pieces(5, {}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream(c.input);
        int served = 0;
        serveConnection(stream, [&](const Request&) {
            ++served;
            return c.answer();
        });
        EXPECT_EQ(stream.output, c.output);
        EXPECT_EQ(served, c.served);
    }

    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined);
        MemoryStream stream(pipelined ? kGet + "rest" : kGet);
        int served = 0;
        // Starts empty, so a takeover that never ran differs from one that reported false. The
        // activity and the account pointer likewise start with values that the checks below
        // reject.
        std::optional<bool> unread;
        Activity during = Activity::WaitingForRequest;
        ConnectionAccount* account = nullptr;
        // Whether to keep the channel is the handler's word, passed on as it is.
        const bool keep = pipelined;
        serveConnection(stream, [&](const Request&) -> Response {
            ++served;
            return Takeover{[&](TakenConnection connection) {
                                unread = connection.unreadBytes;
                                during = stream.activity;
                                account = &connection.account;
                                connection.stream.write("taken", false);
                            },
                            keep};
        });
        EXPECT_EQ(served, 1);
        EXPECT_EQ(unread, pipelined);
        EXPECT_EQ(during, keep ? Activity::KeptChannel : Activity::Channel);
        // The takeover must get the stream's own account, not a copy. The cast gives the address
        // of the base part, so that the same kind of pointer is compared.
        EXPECT_EQ(account, static_cast<ConnectionAccount*>(&stream));
        // No status line or headers come before it: after a takeover the connection itself writes
        // nothing.
        EXPECT_EQ(stream.output, "taken");
    }
}

namespace {

// Bytes arrive in parts; between them the peer is silent, not gone, and a
// read with nothing pending is the end of the stream.
class ArrivingStream final : public ConnectionStream {
public:
    // Hands over at most size bytes and removes them from pending. With nothing pending it returns
    // 0, and the error argument is left untouched, so the reader sees a plain end of stream.
    std::size_t readSome(char* data, std::size_t size, std::optional<std::string>&) override {
        std::size_t n = std::min(size, pending.size());
        std::memcpy(data, pending.data(), n);
        pending.erase(0, n);
        return n;
    }
    std::optional<WriteFailure> write(std::string_view bytes, bool) override {
        output.append(bytes);
        return std::nullopt;
    }
    // This is how silence shows: asked before a read, it lets the connection end its turn instead
    // of running into the 0 that means the end.
    bool nothingToRead() override { return pending.empty(); }
    // Keeps the latest figure, not a sum or a peak, so after a turn it tells what is still held.
    void setBuffered(std::size_t bytes) override { buffered = bytes; }

    std::string pending;
    std::string output;
    std::size_t buffered = 0;
};

}  // namespace

// A turn ends where the peer falls silent between requests, holding no
// buffer; a request begun is read on in the same turn.
TEST(HttpConnection, ServedInTurnsThatEndWhereThePeerFallsSilent) {
    using Turn = HttpConnection::Turn;
    struct Case {
        std::string name;
        std::vector<std::string> arrivals;  // one turn each
        std::vector<Turn> turns;
        std::string output;
    };
    const std::string kClose = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // In the third case the first turn answers kGet and ends idle. The second turn has begun a
    // head when the bytes run out, so it reads on, gets 0 and ends without a reply. In the last
    // case the closing request is answered before the turn reports Ended.
    const std::vector<Case> cases = {
        {"silent from the start", {"", kGet, ""}, {Turn::Idle, Turn::Idle, Turn::Idle}, kOk},
        {"pipelined requests in one turn", {kGet + kGet, kGet}, {Turn::Idle, Turn::Idle}, kOk + kOk + kOk},
        {"half a head is read on, not left", {kGet, "GET /a HTTP/1.1\r\n"}, {Turn::Idle, Turn::Ended}, kOk},
        {"a request that closes", {kGet, kClose}, {Turn::Idle, Turn::Ended},
         kOk + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArrivingStream stream;
        // One connection lasts through all arrivals of a case, so what a turn leaves behind
        // carries over to the next one.
        HttpConnection connection(stream, ServeOptions{});
        std::vector<Turn> turns;
        for (const auto& arrival : c.arrivals) {
            stream.pending = arrival;
            turns.push_back(connection.serve([](const Request&) -> Response { return Reply{200, {}, "ok"}; }));
            // Only an idle turn has to have given its buffer back; no such demand is made of a
            // turn that ended the connection.
            if (turns.back() == Turn::Idle) {
                EXPECT_EQ(stream.buffered, 0u);
            }
        }
        EXPECT_EQ(turns, c.turns);
        EXPECT_EQ(stream.output, c.output);
    }
}
