/*
 * Reduces absolute URLs to a folded scheme, host and port so that two spellings of one origin
 * compare equal. parseOrigin cuts the text from left to right and gives up at the first malformed
 * part; originMatches sends both of its arguments through it, and a side that does not parse
 * matches nothing, not even an identical text.
 */
#include "base/url.h"

#include "base/text.h"

namespace companion {

std::optional<Origin> parseOrigin(std::string_view url) {
    std::size_t colon = url.find(':');
    // The Origin value "null" has no colon and ends here, so it matches no server.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = url.substr(0, colon);
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme)
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Userinfo may itself contain ':' or '@', so everything up to the last '@' goes before a port
    // is looked for.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay part of the host, which keeps the colons inside an IPv6 address from
        // being taken for the port separator.
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
    }
    // An empty port passes, so a trailing ':' means the same as no port. The number's range is not
    // checked.
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    if (host.empty()) return std::nullopt;
    // Ports compare as numbers: "0080" is port 80.
    while (port.size() > 1 && port[0] == '0')
        port.remove_prefix(1);
    Origin origin{lowerAscii(scheme), lowerAscii(host), std::string(port)};
    // https without a port gets "443" and so equals one written with ":0443". Other schemes keep
    // an empty port, which equals only another empty one.
    if (origin.port.empty()) {
        if (origin.scheme == "http") origin.port = "80";
        if (origin.scheme == "https") origin.port = "443";
    }
    return origin;
}

bool originMatches(std::string_view origin, std::string_view serverURL) {
    auto a = parseOrigin(origin);
    auto b = parseOrigin(serverURL);
    return a && b && *a == *b;
}

}  // namespace companion
