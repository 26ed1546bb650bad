#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace companion {

// The scheme, host and port of an absolute URL, folded for comparison:
// lowercase, the port as a number without leading zeros, and the scheme's
// default port filled in for http and https.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

// Reads scheme://[userinfo@]host[:port] of an absolute URL; the rest is ignored.
std::optional<Origin> parseOrigin(std::string_view url);

// An Origin value is allowed when scheme, host and port equal those of serverURL.
bool originMatches(std::string_view origin, std::string_view serverURL);

}  // namespace companion
