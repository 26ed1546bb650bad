/*
 * Tests the parts that read an HTTP request: the head parser, the splitter for request targets,
 * the chunked-body decoder and the reading of list headers such as Connection. Heads and chunked
 * bodies are fed in pieces of several sizes, since a connection may break its bytes anywhere and
 * the result must not depend on where. The caller carries the state between head parser calls: it
 * drops the consumed bytes, passes the scanned count back in and appends more input. The chunk
 * decoder keeps its own state and reports how much of each piece it used.
 */
#include "http/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace companion;

namespace {

// One byte at a time splits every line end and token across calls, 7 makes the breaks fall at
// shifting places, and 4096 hands over each head in the tables below as a whole.
const std::size_t kPieces[] = {1, 7, 4096};

// Feeds input to the head parser in pieces of the given size, as a
// connection would, dropping what each call consumes.
ParsedHead parseInPieces(const std::string& input, std::size_t piece, std::size_t limit = kHeaderLimit,
                         std::string* rest = nullptr) {
    // The buffer holds what has arrived and is not yet consumed, given counts the input bytes
    // appended so far, and scanned is the parser's progress mark from its last call. The first
    // call therefore sees an empty buffer and has to answer Incomplete.
    std::string buffer;
    std::size_t given = 0;
    std::size_t scanned = 0;
    while (true) {
        ParsedHead head = parseRequestHead(buffer, limit, scanned);
        if (head.outcome != ParsedHead::Outcome::Incomplete) {
            // Unread buffer bytes plus input not yet appended give the same remainder for every
            // piece size. A large piece may already have brought body bytes into the buffer, while
            // with single bytes they are still in input.
            if (rest) *rest = buffer.substr(head.consumed) + input.substr(given);
            return head;
        }
        // An incomplete head can still consume bytes, for instance blank lines before the request
        // line. They are erased before the next call, and the scanned count is then used against
        // the shortened buffer.
        buffer.erase(0, head.consumed);
        scanned = head.scanned;
        // Tested after parsing and before appending, so the last piece is still parsed. Input that
        // ends early returns the Incomplete head instead of looping forever.
        if (given == input.size()) return head;
        std::size_t n = std::min(piece, input.size() - given);
        buffer.append(input, given, n);
        given += n;
    }
}

std::string fields(const Request& request) {
    // Writes the fields in stored order as name=value; so that one string comparison checks names,
    // values, order and count. An empty value shows as "Empty=;".
    std::string out;
    for (const auto& [name, value] : request.headers)
        out += std::string(name) + "=" + std::string(value) + ";";
    return out;
}

}  // namespace

// Each row is one head with the outcome it must have. Several rows hold two faults and so pin the
// order of the checks: HTTP/2.0 with a gzip coding gives 501 and not 505, HTTP/0.9 without Host
// gives 505 and not 400, and "Host : x" is reported as a missing Host rather than a bad name.
TEST(RequestHead, RefusesWithTheServersStatusAndAcceptsWhatItAccepts) {
    using Outcome = ParsedHead::Outcome;
    // An empty detail on a refused row is an expectation too: the parser must then give no detail
    // text.
    struct Case {
        std::string name;
        std::string input;
        Outcome outcome;
        int status;          // when refused
        std::string detail;  // when refused
    };
    const std::string ok = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    // The limit rows count the whole head. "GET / HTTP/1.0" with its line end takes 16 bytes, "X:
    // " 3 and the closing line ends 4, together 23, so 100 - 23 letters make exactly 100 bytes and
    // pass, while one more gives 431. The row with a NUL byte passes its length, 35, because a
    // string built from the bare literal would stop at the NUL. Lengths "1" and "01" are refused
    // as different though their numbers agree, and 9223372036854775808 is one more than a signed
    // 64-bit integer holds.
    const std::vector<Case> cases = {
        {"plain", ok, Outcome::Complete, 0, ""},
        {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", Outcome::Complete, 0, ""},
        {"mixed line ends", "GET /a HTTP/1.1\r\nHost: x\n\r\n", Outcome::Complete, 0, ""},
        {"blank lines before", "\r\n\n\r\n" + ok, Outcome::Complete, 0, ""},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", Outcome::Complete, 0, ""},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", Outcome::Error, 400, "missing required Host header"},
        {"CONNECT without Host", "CONNECT /x HTTP/1.1\r\n\r\n", Outcome::Complete, 0, ""},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", Outcome::Error, 400,
         "too many Host headers"},
        {"two Host headers on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", Outcome::Error, 400,
         "too many Host headers"},
        {"Host that is no host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Outcome::Error, 400, "malformed Host header"},
        {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Outcome::Error, 400, "malformed Host header"},
        {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", Outcome::Complete, 0, ""},
        {"IPv6 Host with port", "GET / HTTP/1.1\r\nHost: [::1]:8086\r\n\r\n", Outcome::Complete, 0, ""},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", Outcome::Error, 505, "unsupported protocol version"},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", Outcome::Error, 505, "unsupported protocol version"},
        {"HTTP/1.2 counts as 1.x", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", Outcome::Complete, 0, ""},
        {"no version", "GET /\r\n\r\n", Outcome::Error, 400, ""},
        {"version not X.Y", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", Outcome::Error, 400, ""},
        {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", Outcome::Error, 400, ""},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::Error, 400, ""},
        {"empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::Error, 400, ""},
        {"relative target", "GET a HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::Error, 400, ""},
        {"bad escape in target", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::Error, 400, ""},
        {"absolute target", "GET hTTp://h/health HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::Complete, 0, ""},
        {"method not a token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::Error, 400, ""},
        {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", Outcome::Error, 501, ""},
        {"gzip, chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         Outcome::Error, 501, ""},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         Outcome::Error, 501, ""},
        {"coding on HTTP/1.0 is ignored", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", Outcome::Complete, 0,
         ""},
        {"coding before version check", "GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", Outcome::Error, 501, ""},
        {"chunked wins over a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n",
         Outcome::Complete, 0, ""},
        {"different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 01\r\n\r\n",
         Outcome::Error, 400, ""},
        {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", Outcome::Error, 400, ""},
        {"empty length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", Outcome::Error, 400, ""},
        {"length of 2^63", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
         Outcome::Error, 400, ""},
        {"space before colon", "GET / HTTP/1.1\r\nHost: x\r\nA : b\r\n\r\n", Outcome::Error, 400,
         "invalid header name"},
        {"space before colon, no Host", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Outcome::Error, 400,
         "missing required Host header"},
        {"other byte in name", "GET / HTTP/1.1\r\nHost: x\r\nA(: b\r\n\r\n", Outcome::Error, 400, ""},
        {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nAb\r\n\r\n", Outcome::Error, 400, ""},
        {"empty name skipped", "GET / HTTP/1.1\r\nHost: x\r\n: b\r\n\r\n", Outcome::Complete, 0, ""},
        {"control byte in value", std::string("GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n", 35), Outcome::Error, 400,
         ""},
        {"CR inside a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n", Outcome::Error, 400, ""},
        {"fold on the first field", "GET / HTTP/1.1\r\n A: b\r\nHost: x\r\n\r\n", Outcome::Error, 400, ""},
        {"head at the limit", "GET / HTTP/1.0\r\nX: " + std::string(100 - 23, 'v') + "\r\n\r\n", Outcome::Complete,
         0, ""},
        {"head over the limit", "GET / HTTP/1.0\r\nX: " + std::string(101 - 23, 'v') + "\r\n\r\n", Outcome::Error,
         431, ""},
        {"endless head", "GET / HTTP/1.0\r\nX: " + std::string(1000, 'v'), Outcome::Error, 431, ""},
        {"unfinished head", "GET / HTTP/1.1\r\nHost: x\r\n", Outcome::Incomplete, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : kPieces) {
            // The limit of 100 holds for the whole table. Rows that are not about the limit must
            // keep their heads within it, or they would fail with 431 instead of the outcome they
            // are meant to show.
            ParsedHead head = parseInPieces(c.input, piece, 100);
            // An assertion, because the error members below mean something only when the outcome
            // is the expected one. It ends the whole test, so later rows do not run after a
            // mismatch.
            ASSERT_EQ(head.outcome, c.outcome) << piece;
            if (c.outcome == Outcome::Error) {
                EXPECT_EQ(head.error.status, c.status) << piece;
                EXPECT_EQ(head.error.detail, c.detail) << piece;
            }
        }
    }
}

TEST(RequestHead, KeepsValuesAsSentAndJoinsFoldedLines) {
    // Mixes both line ends, a blank line in front and folded fields. X-Fold spans four lines: each
    // continuation is trimmed and joined with one space, and the last one, just a blank, adds
    // nothing, so "a", "b", "c" become "a b c". Late has no text on its own line and takes "x"
    // from the next. The empty line before "body" ends the head.
    const std::string input =
        "\r\nPOST http://h:1/p?q HTTP/1.1\nHost:  h:1 \nX-Fold: a \n\t b\n  c\n \nLate:\n x\nEmpty:\nUpgrade:\twebsocket \r\n"
        "Content-Length: 12\n\nbody";
    for (std::size_t piece : kPieces) {
        std::string rest;
        ParsedHead head = parseInPieces(input, piece, kHeaderLimit, &rest);
        ASSERT_EQ(head.outcome, ParsedHead::Outcome::Complete) << piece;
        EXPECT_EQ(head.request.method, "POST");
        EXPECT_EQ(head.request.target, "http://h:1/p?q");
        // The version is stored as major times ten plus minor, so HTTP/1.1 is 11 and HTTP/1.0 is
        // 10.
        EXPECT_EQ(head.request.version, 11);
        EXPECT_EQ(fields(head.request), "Host=h:1;X-Fold=a b c;Late=x;Empty=;Upgrade=websocket;Content-Length=12;");
        // Twelve is what the header announces, although just four bytes follow. The head is
        // complete without waiting for the body; framing merely tells the caller how to read it.
        EXPECT_EQ(head.framing.length, 12u);
        EXPECT_FALSE(head.framing.chunked);
        // The body is left where it is.
        EXPECT_EQ(rest, "body");
    }
}

TEST(RequestHead, ScansASlowHeadOnce) {
    // A head that arrives a byte at a time is not searched again from its start.
    std::string buffer = "GET / HTTP/1.1\r\nX: ";
    std::size_t scanned = 0;
    for (int i = 0; i < 1000; ++i) {
        ParsedHead head = parseRequestHead(buffer, kHeaderLimit, scanned);
        ASSERT_EQ(head.outcome, ParsedHead::Outcome::Incomplete);
        // All bytes so far count as searched, even when the last one is a line feed. An end of
        // head that straddles this mark must still be found, which the single-byte pieces of the
        // other tests exercise.
        EXPECT_EQ(head.scanned, buffer.size());
        scanned = head.scanned;
        // Adds "v" when i is even and a line feed when it is odd. Two line feeds never meet, so
        // the head never ends, and the lines without a colon are not refused while the head is
        // still unfinished.
        buffer += "v\n"[i % 2];
    }
}

TEST(RequestTarget, SplitsEachForm) {
    // hasQuery tells "/health?" from "/health": both have an empty query, but only the first has a
    // question mark. asterisk marks the target "*", whose path stays empty.
    struct Case {
        std::string target;
        bool valid;
        std::string path, query;
        bool hasQuery, asterisk;
    };
    const Case cases[] = {
        {"/health?x=1", true, "/health", "x=1", true, false},
        {"/health?", true, "/health", "", true, false},
        {"*", true, "", "", false, true},
        {"http://h:8086/ws?a", true, "/ws", "a", true, false},
        {"HTTPS://h", true, "/", "", false, false},
        {"http://h?q", true, "/", "q", true, false},
        {"mailto:x", true, "", "", false, false},
        {"x", false, "", "", false, false},
        {"1x:/y", false, "", "", false, false},
        {"", false, "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto parts = splitTarget(c.target);
        // Stops the test on a mismatch, so the parts are read below only when the target was
        // expected to split and did.
        ASSERT_EQ(parts.has_value(), c.valid);
        if (!parts) continue;
        EXPECT_EQ(parts->path, c.path);
        EXPECT_EQ(parts->query, c.query);
        EXPECT_EQ(parts->hasQuery, c.hasQuery);
        EXPECT_EQ(parts->asterisk, c.asterisk);
    }
}

// Line ends are strict here, unlike in the head: a bare line feed after a size or after the data
// is refused. Inside the trailer it is accepted, as the row with two trailer fields shows.
TEST(ChunkedBody, DecodesWhatIsWellFramedAndNothingElse) {
    struct Case {
        std::string name;
        std::string body;
        bool done;             // false: refused (or unfinished, when `unfinished`)
        std::uint64_t data;    // data bytes, when done
        bool unfinished = false;
    };
    // The start of a following request. It is put behind every finished or refused body to show
    // that the decoder stops at the end of its own body.
    const std::string rest = "GET / HTTP/1.1\r\n";
    // Data counts leave out the framing: sizes 3 and A (ten) give 13. Both limits include line
    // ends. "0;" plus kChunkLineLimit - 4 letters plus CRLF is exactly kChunkLineLimit bytes. "T:
    // " plus kTrailerLimit - 7 letters, its CRLF and the closing CRLF is exactly kTrailerLimit.
    // One letter more is refused in either case. A size may have 16 hex digits, which is what 64
    // bits hold; a seventeenth is refused even when the extra digits are zeros.
    const std::vector<Case> cases = {
        {"two chunks", "3;a=b\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", true, 13},
        {"trailer fields", "1\r\nx\r\n0\r\nT: 1\r\nU: 2\n\r\n", true, 1},
        {"upper-case hex", "fF\r\n" + std::string(255, 'd') + "\r\n0\r\n\r\n", true, 255},
        {"blank after size", "1 \t\r\nx\r\n0\r\n\r\n", true, 1},
        {"blank before extension", "1 ;e\r\nx\r\n0\r\n\r\n", false, 0},
        {"blank before size", " 1\r\nx\r\n0\r\n\r\n", false, 0},
        {"bare LF after size", "1\nx\r\n0\r\n\r\n", false, 0},
        {"CR inside size line", "1;a\rb\r\nx\r\n0\r\n\r\n", false, 0},
        {"empty size", "\r\n", false, 0},
        {"not hex", "zz\r\n", false, 0},
        {"16 hex digits", "0000000000000001\r\nx\r\n0\r\n\r\n", true, 1},
        {"17 hex digits", "00000000000000001\r\nx\r\n0\r\n\r\n", false, 0},
        {"data longer than its size", "1\r\nab\r\n0\r\n\r\n", false, 0},
        {"data without CRLF", "1\r\nx\n0\r\n\r\n", false, 0},
        {"size line at its limit", "0;" + std::string(kChunkLineLimit - 4, 'e') + "\r\n\r\n", true, 0},
        {"size line over its limit", "0;" + std::string(kChunkLineLimit - 3, 'e') + "\r\n\r\n", false, 0},
        {"endless size line", std::string(3 * kChunkLineLimit, '0'), false, 0},
        {"trailer at its limit", "0\r\nT: " + std::string(kTrailerLimit - 7, 't') + "\r\n\r\n", true, 0},
        {"trailer over its limit", "0\r\nT: " + std::string(kTrailerLimit - 6, 't') + "\r\n\r\n", false, 0},
        {"unfinished data", "5\r\nab", false, 0, true},
        {"unfinished trailer", "0\r\nT: 1\r\n", false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An unfinished body goes in alone. With the next request behind it, "5\r\nab" would take
        // the first bytes of that request as its missing data.
        const std::string input = c.unfinished ? c.body : c.body + rest;
        for (std::size_t piece : kPieces) {
            ChunkedDecoder decoder;
            std::size_t at = 0;
            // Ends when the body is complete, when it is refused or when the input runs out. The
            // last is the expected end for the unfinished rows.
            while (at < input.size() && !decoder.done() && !decoder.failed()) {
                std::size_t n = std::min(piece, input.size() - at);
                std::size_t used = decoder.feed(std::string_view(input).substr(at, n));
                // Guards the next substr as well: using more than was offered could move at past
                // the end of the input, and substr would then throw.
                ASSERT_LE(used, n);
                at += used;
                // Using less than it was given means that the decoder stopped inside the piece, so
                // at now stands on the first byte it did not take.
                if (used < n) break;
            }
            if (c.done) {
                ASSERT_TRUE(decoder.done()) << piece;
                EXPECT_EQ(decoder.dataBytes(), c.data) << piece;
                // The next request is left untouched.
                EXPECT_EQ(input.substr(at), rest) << piece;
            } else if (c.unfinished) {
                // Running out of input is neither success nor refusal, so the caller can tell that
                // more bytes are needed.
                EXPECT_FALSE(decoder.done() || decoder.failed()) << piece;
            } else {
                EXPECT_TRUE(decoder.failed()) << piece;
            }
        }
    }
}

// HTTP/1.1 keeps the connection unless "close" is listed; HTTP/1.0 ends it unless "keep-alive" is
// listed and "close" is not. Items are split at commas, stripped of blanks and tabs and compared
// whole without regard to case, so "closed" and "close x" do not count as close. A malformed item
// such as "foo bar" does not hide the valid ones beside it.
TEST(RequestHead, ConnectionOptionsAreReadFromEveryItem) {
    struct Case {
        int version;
        std::vector<std::string> values;  // one "Connection" field each
        bool keepsAlive;
    };
    const Case cases[] = {
        {11, {}, true},
        {11, {"close"}, false},
        {11, {"Close"}, false},
        {11, {"CLOSE"}, false},
        {11, {"foo, close"}, false},
        {11, {"foo bar, close"}, false},
        {11, {"close, x y"}, false},
        {11, {"\"q\", close"}, false},
        {11, {"close x"}, true},  // one item, and not a token
        {11, {"closed"}, true},
        {11, {"x-close"}, true},
        {11, {",,close,"}, false},
        {11, {" , ,\t"}, true},
        {11, {"\tclose\t"}, false},
        {11, {"foo\t,\tclose"}, false},
        {11, {"keep-alive", "close"}, false},  // any field of that name
        {11, {"upgrade", "foo bar, CLOSE"}, false},
        {10, {}, false},
        {10, {"keep-alive"}, true},
        {10, {"Keep-Alive"}, true},
        {10, {"foo bar, keep-alive"}, true},
        {10, {"a b", "keep-alive"}, true},
        {10, {"keep-alive x"}, false},
        {10, {"keep-alive, close"}, false},  // close wins
        {10, {"close"}, false},
    };
    for (const Case& c : cases) {
        Request request;
        request.version = c.version;
        std::string shown;
        for (const auto& value : c.values) {
            // Adds a separate field per value, so the rows with two values test that later fields
            // of the same name are read as well.
            request.headers.add("Connection", value);
            shown += "[" + value + "]";
        }
        EXPECT_EQ(keepsAlive(request), c.keepsAlive) << "HTTP/" << c.version / 10 << "." << c.version % 10 << " " << shown;
    }

    // The same reading for any header and token, names matched without case.
    Request upgrade;
    // Three items, of which two are not tokens. "WebSocket" is still found behind them, while
    // "h2c" is not, because its item is "h2c/1 x" as a whole. The last check asks for a header
    // that this request does not have.
    upgrade.headers.add("upgrade", "h2c/1 x, foo bar, WebSocket");
    EXPECT_TRUE(headerListsToken(upgrade, "Upgrade", "websocket"));
    EXPECT_FALSE(headerListsToken(upgrade, "Upgrade", "h2c"));
    EXPECT_FALSE(headerListsToken(upgrade, "Connection", "websocket"));
}
