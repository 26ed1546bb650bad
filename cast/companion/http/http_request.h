#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
// only the blanks around a value removed (a folded value joined by one blank).
struct Request {
    std::string method;
    std::string target;
    int version = 11;    // major * 10 + minor: 10 for HTTP/1.0, 11 for HTTP/1.1
    HeaderList headers;  // in arrival order

    // The first value of the header, the name compared without ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Whether any header of that name lists the token (comma lists, blanks and tabs
// around items, ASCII case ignored; reading a value stops at an item that is
// not a single token).
bool headerHasToken(const Request& request, std::string_view name, std::string_view token);
// Whether the token stands in value between blanks, tabs or commas, ASCII
// case ignored: the looser reading the server gives "Expect".
bool valueHasToken(std::string_view value, std::string_view token);
// Whether any comma-separated item of any header of that name, blanks and
// tabs around it removed, equals the token, ASCII case ignored. Items that are
// not single tokens are passed over, so one odd item hides nothing after it.
bool headerListsToken(const Request& request, std::string_view name, std::string_view token);
// HTTP/1.1 unless "Connection" lists "close"; HTTP/1.0 only when it lists
// "keep-alive" (and not "close").
bool keepsAlive(const Request& request);

// The standard reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

// A request target taken apart: origin form ("/p?q"), absolute form
// ("http://host/p?q", routed by its path), the asterisk, or another scheme's
// opaque form ("x:y", which has no path). Nothing is decoded here.
struct RequestTarget {
    std::string_view path;  // empty for the asterisk and the opaque form
    std::string_view query;
    bool hasQuery = false;
    bool asterisk = false;
};
// nullopt when the target is none of the forms above.
std::optional<RequestTarget> splitTarget(std::string_view target);

// How a request's body is delimited.
struct BodyFraming {
    bool chunked = false;
    std::uint64_t length = 0;
};

// A request head the server refuses: the status to answer, and the detail
// that follows the status in the reply's text, if any.
struct HeadError {
    int status = 400;
    std::string detail;
};

struct ParsedHead {
    enum class Outcome { Complete, Incomplete, Error };
    Outcome outcome = Outcome::Incomplete;
    // Complete: the bytes of the head, its blank line and any blank lines
    // before it. Incomplete: the blank lines before it, which may be dropped.
    std::size_t consumed = 0;
    // Incomplete: how far past consumed the search for the end got, to be
    // given back on the next call so that a slowly arriving head is scanned once.
    std::size_t scanned = 0;
    Request request;
    BodyFraming framing;
    HeadError error;
};

// Reads one request head from the front of buffer. Lines end in CRLF or a
// bare LF; blank lines before the request line are skipped. A head longer
// than limit bytes (its blank line included) is refused with 431.
ParsedHead parseRequestHead(std::string_view buffer, std::size_t limit, std::size_t scanned = 0);

// A chunked body fed in pieces of any size; its data is counted and dropped.
// Chunk-size lines (with their extensions) and trailer fields have limits of
// their own: beyond them, as on any malformed byte, decoding fails.
class ChunkedDecoder {
public:
    enum class State { SizeLine, Data, DataEnd, Trailer, Done, Failed };

    // Consumes bytes up to the end of the body or the first fault; returns how
    // many. Bytes after the end are left for the next request.
    std::size_t feed(std::string_view input);

    State state() const { return state_; }
    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    std::uint64_t dataBytes() const { return dataBytes_; }

private:
    bool endSizeLine();

    State state_ = State::SizeLine;
    std::string line_;             // the chunk-size line so far
    std::uint64_t left_ = 0;       // data bytes of the current chunk still to come
    int dataEnd_ = 0;              // bytes of the CRLF after the data seen
    std::size_t trailerBytes_ = 0; // the whole trailer so far
    std::size_t trailerLine_ = 0;  // the current trailer line so far, its CR excluded
    bool trailerCR_ = false;
    std::uint64_t dataBytes_ = 0;
};

inline constexpr std::size_t kHeaderLimit = 1 << 20;
// A chunk-size line with its extensions and CRLF.
inline constexpr std::size_t kChunkLineLimit = 4096;
inline constexpr std::size_t kTrailerLimit = 64 * 1024;

}  // namespace companion
