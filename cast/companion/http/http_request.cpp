/*
 * Turns the bytes of an HTTP/1.x connection into a checked request head and steps over a chunked
 * body. parseRequestHead may be called again as the buffer grows; once the blank line is there,
 * the request line, the fields, the body framing and the checks on the whole request run in that
 * order, and the first error ends the parse. Request::header and splitTarget answer with views
 * into what they were given, so that text must outlive the answer. ChunkedDecoder keeps its place
 * between calls, so its input may be split at any byte.
 */
#include "http/http_request.h"

#include "base/text.h"

#include <ostream>  // Beast's status header needs it first

#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace companion {

namespace {

bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty string needs its own test, since all_of is true for an empty range.
bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view skipSpace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && isBlank(s[i]))
        ++i;
    return s.substr(i);
}

std::string_view trimSpace(std::string_view s) {
    s = skipSpace(s);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Field values may hold blanks, tabs, visible ASCII and any byte from 0x80.
bool isValueByte(char c) {
    // Where char is signed, a byte from 0x80 up is negative and would fail the 0x20 test without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7F);
}

bool isValidValue(std::string_view value) {
    return std::all_of(value.begin(), value.end(), isValueByte);
}

// The bytes a Host value may hold: those of a host name, an IP literal with
// its zone, and a port.
bool isValidHost(std::string_view host) {
    // An empty host has no byte to object to and passes.
    for (char c : host) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!$%&'()*+,-.:;=[]_~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/X.Y" with one digit each; major * 10 + minor.
std::optional<int> parseVersion(std::string_view version) {
    // The length is tested first, so the fixed indexes 5 to 7 below are in range. "HTTP/1.1" gives
    // 11.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.') return std::nullopt;
    if (!isDigit(version[5]) || !isDigit(version[7])) return std::nullopt;
    return (version[5] - '0') * 10 + (version[7] - '0');
}

// A decimal length below 2^63.
std::optional<std::uint64_t> parseLength(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never passes 2^63 - 1. With 922337203685477580 read
        // so far, a next digit 7 still fits, while 8 lowers the bound to 922337203685477579 and is
        // refused.
        if (value > ((std::uint64_t{1} << 63) - 1 - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Where the blank line that ends a head is, counted from the head's start:
// the offset just past it, or npos. The search resumes at from.
std::size_t findHeadEnd(std::string_view head, std::size_t from) {
    // Only LFs at or after from are tried, but the bytes before each are looked at too, so a blank
    // line split between two reads is still found. In "GET / HTTP/1.1\r\n\r\n" the LF at 15
    // follows "1\r" and does not count; the one at 17 follows "\n\r", and the result is 18.
    for (std::size_t i = head.find('\n', from); i != std::string_view::npos; i = head.find('\n', i + 1)) {
        if (i >= 1 && head[i - 1] == '\n') return i + 1;
        if (i >= 2 && head[i - 1] == '\r' && head[i - 2] == '\n') return i + 1;
    }
    return std::string_view::npos;
}

// Cuts the next line off text; a bare LF ends a line as CRLF does.
std::string_view nextLine(std::string_view& text) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without an LF the whole text is the line and text becomes empty, which ends the caller's
    // loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

HeadError plainError(int status) {
    return {status, ""};
}

// The request line: method, target and version, each checked.
std::optional<HeadError> parseRequestLine(std::string_view line, Request& request) {
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return plainError(400);
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return plainError(400);
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Everything after the second space is the version, so a third space makes it fail: "GET /a b
    // HTTP/1.1" offers "b HTTP/1.1", which is not 8 bytes long.
    auto version = parseVersion(line.substr(sp2 + 1));
    if (!isToken(method) || !version) return plainError(400);
    for (char c : target) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return plainError(400);
    }
    auto parts = splitTarget(target);
    // The decoding only proves that the path can be decoded; the target is stored below as the
    // peer sent it. An empty target, from two spaces in a row, is refused by splitTarget.
    if (!parts || !percentDecode(parts->path)) return plainError(400);
    request.method = method;
    request.target = target;
    request.version = *version;
    return std::nullopt;
}

// Carries a fault from parseFields to checkRequest, so that errors in later lines, in the framing,
// the version or the Host are reported before it.
struct FieldFaults {
    bool nameWithBlank = false;
};

// Header lines up to the end of the head. A line that starts with a blank
// continues the previous field's value.
std::optional<HeadError> parseFields(std::string_view lines, Request& request, FieldFaults& faults) {
    bool pending = false;
    std::string_view name;
    std::string value;
    // A field is added only when the next one starts or the head ends, because continuation lines
    // may still lengthen its value. The name can stay a view into the head, but the value needs
    // its own string to grow in.
    auto flush = [&] {
        if (pending) request.headers.add(name, value);
        pending = false;
    };
    bool first = true;
    while (!lines.empty()) {
        std::string_view line = nextLine(lines);
        if (line.empty()) break;
        if (isBlank(line[0])) {
            // The first header line has nothing to continue. After a field that was dropped, a
            // continuation line is still checked for bad bytes, but its text is dropped as well.
            if (first || !isValidValue(line)) return plainError(400);
            // Joined by one blank; blanks at either end of the whole value go.
            if (pending && !trimSpace(line).empty()) {
                // The joining blank is left out while the value is empty: "X: a" followed by "  b"
                // gives "a b", but "X:" followed by "  b" gives just "b".
                if (!value.empty()) value += ' ';
                value += trimSpace(line);
            }
            continue;
        }
        first = false;
        flush();
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return plainError(400);
        std::string_view fieldName = line.substr(0, colon);
        std::string_view rawValue = line.substr(colon + 1);
        bool blank = false;
        for (char c : fieldName) {
            // Only a space is put off for later; a tab in a name is no token character and fails
            // at once.
            if (c == ' ')
                blank = true;
            else if (!isTokenChar(c))
                return plainError(400);
        }
        if (!isValidValue(rawValue)) return plainError(400);
        // A field without a name is dropped; one whose name holds a blank is
        // refused, but only after the Host checks.
        if (fieldName.empty()) continue;
        // The field is not stored, so "Host : a" does not count as a Host, and an HTTP/1.1 request
        // with no other one is answered with the missing Host error.
        if (blank) {
            faults.nameWithBlank = true;
            continue;
        }
        pending = true;
        name = fieldName;
        value.assign(trimSpace(rawValue));
    }
    flush();
    return std::nullopt;
}

// Transfer-Encoding and Content-Length. Only a single "chunked" is
// understood, and it wins over any length; HTTP/1.0 has no transfer codings.
std::optional<HeadError> parseFraming(const Request& request, BodyFraming& framing) {
    int codings = 0;
    bool chunked = false;
    std::optional<std::string_view> length;
    for (const auto& [name, value] : request.headers) {
        if (equalFoldAscii(name, "Transfer-Encoding")) {
            ++codings;
            chunked = equalFoldAscii(value, "chunked");
        } else if (equalFoldAscii(name, "Content-Length")) {
            // Repeated lengths are compared as text: "5" twice is accepted, "5" and "05" are not.
            // This holds even when the body turns out to be chunked.
            if (length && *length != value) return plainError(400);
            length = value;
        }
    }
    if (request.version >= 11 && codings > 0) {
        // Two Transfer-Encoding fields are refused even if both say "chunked". The codings are
        // settled before the length is parsed, so a single malformed length beside "chunked" is
        // not looked at.
        if (codings > 1 || !chunked) return plainError(501);
        framing.chunked = true;
        return std::nullopt;
    }
    if (length) {
        auto parsed = parseLength(*length);
        if (!parsed) return plainError(400);
        framing.length = *parsed;
    }
    return std::nullopt;
}

// The checks made on a head whose syntax is sound, in the server's order.
std::optional<HeadError> checkRequest(const Request& request, const FieldFaults& faults) {
    // The opening line of an HTTP/2 connection, "PRI * HTTP/2.0", is let past both the version
    // check and the need for a Host.
    const bool h2Preface = request.method == "PRI" && request.target == "*" && request.version == 20;
    if (request.version / 10 != 1 && !h2Preface) return HeadError{505, "unsupported protocol version"};
    int hosts = 0;
    std::string_view host;
    for (const auto& [name, value] : request.headers) {
        if (!equalFoldAscii(name, "Host")) continue;
        ++hosts;
        host = value;
    }
    if (hosts == 0 && request.version >= 11 && !h2Preface && request.method != "CONNECT")
        return HeadError{400, "missing required Host header"};
    if (hosts > 1) return HeadError{400, "too many Host headers"};
    // With exactly one Host, the view left by the loop is that field's value, possibly empty.
    if (hosts == 1 && !isValidHost(host)) return HeadError{400, "malformed Host header"};
    if (faults.nameWithBlank) return HeadError{400, "invalid header name"};
    return std::nullopt;
}

}  // namespace

// The view points into the header block of this request, so adding a header or destroying the
// request makes it invalid.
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
            // An item is compared only once a comma or the end is seen behind it. In "a/b,
            // websocket" the item "a" is followed by "/", so the value is given up and "websocket"
            // is not found; the next header of the same name is still read.
            if (!s.empty() && s[0] != ',') break;
            if (equalFoldAscii(item, token)) return true;
            if (s.empty()) break;
            s.remove_prefix(1);
        }
    }
    return false;
}

bool valueHasToken(std::string_view value, std::string_view token) {
    // An empty token would otherwise match at the start of any value.
    if (token.empty() || token.size() > value.size()) return false;
    auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    for (std::size_t at = 0; at + token.size() <= value.size(); ++at) {
        if (at > 0 && !boundary(value[at - 1])) continue;
        std::size_t end = at + token.size();
        // Both sides must be a boundary or an end of the value: "x, 100-continue" matches at
        // offset 3, "100-continued" does not match.
        if (end != value.size() && !boundary(value[end])) continue;
        if (equalFoldAscii(value.substr(at, token.size()), token)) return true;
    }
    return false;
}

bool headerListsToken(const Request& request, std::string_view name, std::string_view token) {
    for (const auto& [key, value] : request.headers) {
        if (!equalFoldAscii(key, name)) continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = trimSpace(rest.substr(0, comma));
            // Unlike headerHasToken, an odd item does not end the reading: "a b, close" skips "a
            // b" and finds "close".
            if (isToken(item) && equalFoldAscii(item, token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool keepsAlive(const Request& request) {
    if (request.version / 10 != 1) return false;
    // Tested before "keep-alive", so "close" wins when both are listed.
    if (headerListsToken(request, "Connection", "close")) return false;
    return request.version >= 11 || headerListsToken(request, "Connection", "keep-alive");
}

std::string_view statusText(int status) {
    namespace http = boost::beast::http;
    return http::obsolete_reason(static_cast<http::status>(status));
}

std::optional<RequestTarget> splitTarget(std::string_view target) {
    RequestTarget parts;
    if (target == "*") {
        parts.asterisk = true;
        return parts;
    }
    std::string_view rest = target;
    if (target.empty()) return std::nullopt;
    if (target[0] != '/') {
        // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
        auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (!isAlpha(target[0])) return std::nullopt;
        std::size_t colon = 1;
        while (colon < target.size() && (isAlpha(target[colon]) || isDigit(target[colon]) ||
                                         std::string_view("+-.").find(target[colon]) != std::string_view::npos))
            ++colon;
        // Letters, digits and dots all pass as a scheme, so "example.com:443" stops at its colon
        // and comes out in the opaque form with an empty path, while a plain "example" has no
        // colon and is refused.
        if (colon == target.size() || target[colon] != ':') return std::nullopt;
        rest = target.substr(colon + 1);
        if (rest.substr(0, 2) != "//") {
            // Opaque: nothing to route by.
            parts.path = {};
            return parts;
        }
        std::size_t end = rest.find_first_of("/?", 2);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // An empty path is the root.
        if (rest.empty() || rest[0] == '?') {
            parts.path = "/";
            parts.hasQuery = !rest.empty();
            if (parts.hasQuery) parts.query = rest.substr(1);
            return parts;
        }
    }
    std::size_t question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (question != std::string_view::npos) {
        parts.hasQuery = true;
        parts.query = rest.substr(question + 1);
    }
    return parts;
}

ParsedHead parseRequestHead(std::string_view buffer, std::size_t limit, std::size_t scanned) {
    ParsedHead out;
    std::size_t start = 0;
    while (true) {
        // A CR at the very end of the buffer is left alone until the next byte shows whether it
        // belongs to a blank line.
        if (start < buffer.size() && buffer[start] == '\n') {
            start += 1;
        } else if (start + 1 < buffer.size() && buffer[start] == '\r' && buffer[start + 1] == '\n') {
            start += 2;
        } else {
            break;
        }
    }
    std::string_view head = buffer.substr(start);
    // Bytes already searched hold no end, unless blank lines in front moved the head.
    std::size_t end = findHeadEnd(head, start > 0 ? 0 : std::min(scanned, head.size()));
    if (end == std::string_view::npos) {
        // With limit bytes here and no end among them, the end could only fall beyond the limit,
        // so there is no use in waiting for more.
        if (head.size() >= limit) {
            out.outcome = ParsedHead::Outcome::Error;
            out.error = plainError(431);
            return out;
        }
        // Blank lines in front may be dropped at once: they count against nothing.
        out.consumed = start;
        // Counted from start, not from the front of the buffer, so it fits the next call once the
        // consumed bytes are dropped.
        out.scanned = head.size();
        return out;
    }
    // The head may be exactly limit bytes long; blank lines in front of it are not counted.
    if (end > limit) {
        out.outcome = ParsedHead::Outcome::Error;
        out.error = plainError(431);
        return out;
    }
    // Set in advance, so that each early return below reports an error. The request may then be
    // partly filled.
    out.outcome = ParsedHead::Outcome::Error;
    std::string_view lines = head.substr(0, end);
    FieldFaults faults;
    // nextLine also cuts the request line off lines, which leaves just the header fields for
    // parseFields.
    if (auto error = parseRequestLine(nextLine(lines), out.request)) {
        out.error = *error;
        return out;
    }
    if (auto error = parseFields(lines, out.request, faults)) {
        out.error = *error;
        return out;
    }
    if (auto error = parseFraming(out.request, out.framing)) {
        out.error = *error;
        return out;
    }
    if (auto error = checkRequest(out.request, faults)) {
        out.error = *error;
        return out;
    }
    out.outcome = ParsedHead::Outcome::Complete;
    // The body starts at this offset: one CRLF in front of an 18-byte head gives 20.
    out.consumed = start + end;
    return out;
}

std::size_t ChunkedDecoder::feed(std::string_view input) {
    std::size_t i = 0;
    // Takes "5\r\nhello\r\n0\r\n\r\n" as 3 bytes of size line, 5 of data, 2 of line end, 3 of size
    // line and 2 of trailer: 15 consumed, 5 counted as data.
    while (i < input.size() && state_ != State::Done && state_ != State::Failed) {
        switch (state_) {
            case State::SizeLine: {
                std::size_t lf = input.find('\n', i);
                std::size_t end = lf == std::string_view::npos ? input.size() : lf + 1;
                // Checked before appending, so line_ never grows beyond the limit, however long
                // the peer holds back its LF.
                if (line_.size() + (end - i) > kChunkLineLimit) {
                    state_ = State::Failed;
                    return i;
                }
                line_.append(input.substr(i, end - i));
                i = end;
                if (lf != std::string_view::npos && !endSizeLine()) state_ = State::Failed;
                break;
            }
            case State::Data: {
                // The smaller value is chosen in 64 bits before the cast, so a chunk size too
                // large for size_t is not cut short. left_ is above zero here, as a zero size
                // leads to the trailer instead.
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size() - i));
                i += n;
                left_ -= n;
                dataBytes_ += n;
                if (left_ == 0) {
                    state_ = State::DataEnd;
                    dataEnd_ = 0;
                }
                break;
            }
            case State::DataEnd: {
                char c = input[i++];
                // The CR and the LF may come in separate calls, so dataEnd_ remembers the CR. A
                // bare LF is not accepted here.
                if (dataEnd_ == 0 && c == '\r') {
                    dataEnd_ = 1;
                } else if (dataEnd_ == 1 && c == '\n') {
                    state_ = State::SizeLine;
                } else {
                    state_ = State::Failed;
                }
                break;
            }
            case State::Trailer: {
                char c = input[i++];
                if (++trailerBytes_ > kTrailerLimit) {
                    state_ = State::Failed;
                    break;
                }
                if (c == '\n') {
                    if (trailerLine_ == 0) state_ = State::Done;
                    trailerLine_ = 0;
                    trailerCR_ = false;
                } else {
                    // A CR is held back until the next byte tells whether it ends the line. "\r\n"
                    // therefore has length 0 and ends the body, while in "\r\r\n" the first CR
                    // counts, so the line is not blank.
                    if (trailerCR_) ++trailerLine_;
                    trailerCR_ = c == '\r';
                    if (!trailerCR_) ++trailerLine_;
                }
                break;
            }
            case State::Done:
            case State::Failed:
                break;
        }
    }
    return i;
}

// A chunk-size line: hex digits, optional blanks, optional extensions after
// ";", and CRLF with no other CR in the line.
bool ChunkedDecoder::endSizeLine() {
    std::string_view line = line_;
    // line_ ends with its LF here. The first CR must be the one just before it, which rules out a
    // bare LF and a CR further forward.
    if (line.size() < 2 || line[line.size() - 2] != '\r' || line.find('\r') != line.size() - 2) return false;
    line.remove_suffix(2);
    while (!line.empty() && isBlank(line.back()))
        line.remove_suffix(1);
    line = line.substr(0, line.find(';'));
    // Sixteen hex digits just fill 64 bits, so the loop below cannot overflow. Leading zeros count
    // towards the sixteen.
    if (line.empty() || line.size() > 16) return false;
    std::uint64_t size = 0;
    for (char c : line) {
        int digit = hexValue(c);
        if (digit < 0) return false;
        // "1A;x" has been cut to "1A" and gives 1 * 16 + 10 = 26.
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    // line is a view into line_ and must not be used after this. The buffer has to be empty before
    // the next chunk's size line is gathered.
    line_.clear();
    left_ = size;
    state_ = size == 0 ? State::Trailer : State::Data;
    return true;
}

}  // namespace companion
