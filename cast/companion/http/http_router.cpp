/*
 * Maps a request target to a handler through an exact-match table. Router::route splits and
 * decodes the target, cleans the path and compares the two: a path that cleaning changed is
 * answered with a redirect to its escaped clean form, so a handler only runs for a path that was
 * clean already. A route registered in any other form is therefore unreachable. The redirect's
 * HTML body is made in pieces, with its size worked out beforehand by the same escaping table.
 */
#include "http/http_router.h"

#include "base/text.h"

#include <algorithm>
#include <optional>

namespace companion {

namespace {

// An empty result means the character stands for itself; both callers below rely on that.
std::string_view htmlEscape(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&#34;";
        case '\'':
            return "&#39;";
        default:
            return {};
    }
}

// Must count exactly what appendHtmlEscaped writes, since the redirect announces this size before
// its body exists: "a&b" gives 1 + 5 + 1 = 7.
std::size_t htmlEscapedSize(std::string_view text) {
    std::size_t size = 0;
    for (char c : text) {
        std::string_view escaped = htmlEscape(c);
        size += escaped.empty() ? 1 : escaped.size();
    }
    return size;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        std::string_view escaped = htmlEscape(c);
        if (escaped.empty())
            out += c;
        else
            out += escaped;
    }
}

// Counted in location bytes before escaping; a piece made only of quotes grows fivefold, to 80
// KiB.
constexpr std::size_t kBodyPiece = 16 * 1024;

}  // namespace

std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xC3 becomes "%C3". A
    // '?' or '%' in the path is escaped too, and so cannot start a query or an escape.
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

std::string cleanPath(std::string_view path) {
    // Built in place: a head of many short segments costs its own size, not
    // a list of them.
    std::string cleaned;
    cleaned.reserve(path.size() + 2);
    std::string_view rest = path;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // Drops the last segment: "/a/b" is cut at 2 to "/a". With nothing left to drop, rfind
            // gives npos and min turns it into the size, so ".." at the root erases nothing
            // instead of throwing.
            cleaned.erase(std::min(cleaned.size(), cleaned.rfind('/')));
            continue;
        }
        cleaned += '/';
        cleaned += segment;
    }
    // The root, or a trailing slash kept.
    if (cleaned.empty() || path.empty() || path.back() == '/') cleaned += '/';
    return cleaned;
}

Reply notFound() {
    return Reply{404,
                 {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                 "404 page not found\n"};
}

Response movedPermanently(const Request& request, std::string location) {
    if (request.method != "GET" && request.method != "HEAD") return Reply{301, {{"Location", std::move(location)}}, ""};
    static constexpr std::string_view kBefore = "<a href=\"";
    static constexpr std::string_view kAfter = "\">Moved Permanently</a>.\n\n";
    StreamedReply reply;
    reply.status = 301;
    reply.headers = {{"Location", std::move(location)}, {"Content-Type", "text/html; charset=utf-8"}};
    // A view of the header's own text: the headers' storage moves with the
    // reply, so the location is held once.
    std::string_view href = reply.headers[0].second;
    reply.size = kBefore.size() + htmlEscapedSize(href) + kAfter.size();
    // The position counts unescaped bytes, so a cut never splits an entity. A location of 40,000
    // bytes takes three calls, of 16,384, 16,384 and 7,232 bytes; the last adds the closing text
    // and returns false.
    reply.next = [href, at = std::size_t{0}](std::string& piece) mutable {
        if (at == 0) piece += kBefore;
        std::string_view part = href.substr(at, kBodyPiece);
        appendHtmlEscaped(piece, part);
        at += part.size();
        if (at < href.size()) return true;
        piece += kAfter;
        return false;
    };
    return Response{std::move(reply)};
}

void Router::handle(std::string path, Handler handler) {
    // A second handler for the same path replaces the first. No lock is taken here or in route(),
    // so routes must be registered before requests are served.
    routes_[std::move(path)] = std::move(handler);
}

Response Router::route(const Request& request) const {
    std::string cleaned;
    std::optional<std::string> location;
    {
        // The decoded path is as long as the head: gone before a reply
        // that may wait long for its reader.
        auto target = splitTarget(request.target);
        if (target && target->asterisk) {
            if (request.method == "OPTIONS") return Reply{200, {}, ""};
            // HTTP/1.1 is told that the connection ends; HTTP/1.0 keeps its own rule.
            return Reply{400, {}, "", request.version >= 11};
        }
        auto path = target ? percentDecode(target->path) : std::nullopt;
        if (!path || path->empty() || (*path)[0] != '/') return Refusal{400};
        cleaned = cleanPath(*path);
        if (cleaned != *path) {
            // Cleaning leaves a single leading slash, so the Location cannot be read as naming
            // another host. The query is appended as it came: "/a//b?x=1" leads to "/a/b?x=1".
            location = escapePath(cleaned);
            if (target->hasQuery && !target->query.empty()) {
                *location += '?';
                *location += target->query;
            }
        }
    }
    if (location) {
        // Swapping frees the buffer, which clear() would keep.
        std::string().swap(cleaned);
        return movedPermanently(request, std::move(*location));
    }

    if (auto it = routes_.find(cleaned); it != routes_.end()) return it->second(request);
    return notFound();
}

}  // namespace companion
