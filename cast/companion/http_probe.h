#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

// One GET of url with the probe's client settings: a fresh client, HTTP/1.1,
// TLS 1.2-1.3 without certificate checks, no proxy, no cookies, redirects for
// 301/302/303/307/308 with a Location (ten requests at most), the body of the
// final response never read. Returns that response's status, or nullopt when
// the request failed. The limit is passed on to the client; the caller keeps
// the overall deadline, since a client may overrun it.
std::optional<int> fetchStatus(const std::string& url, std::chrono::milliseconds limit);

// A redirect's Location resolved against the URL it answered, as RFC 3986
// section 5.2 says and as a browser would: "." and ".." segments removed.
std::string resolveReference(std::string_view base, std::string_view reference);

}  // namespace companion
