// The upgrade checks on arbitrary header sets. The first input line is the
// server URL; the rest is a request head, read by the HTTP parser the helper
// uses or, when that refuses it, taken line by line as raw headers.
#include "fuzz_check.h"
#include "http/http_server.h"
#include "base/url.h"
#include "http/websocket.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <string>

using namespace companion;
namespace http = boost::beast::http;

namespace {

std::optional<Request> parseHead(std::string_view head) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(64 * 1024);
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!parser.is_header_done()) {
        std::size_t n = parser.put(boost::asio::buffer(head.data() + used, head.size() - used), ec);
        if (ec || n == 0) return std::nullopt;
        used += n;
    }
    const auto& parsed = parser.get();
    Request request{std::string(parsed.method_string()), std::string(parsed.target()),
                    static_cast<int>(parsed.version()), {}};
    for (const auto& field : parsed)
        request.headers.add(field.name_string(), field.value());
    return request;
}

// What no HTTP parser would pass on: the second line is the method, then one
// header per line, name and value split at the first colon, bytes as they are.
Request buildHead(std::string_view head) {
    std::vector<std::string> lines = fuzz::split(head, '\n');
    Request request{lines.front(), "/ws", 11, {}};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t colon = lines[i].find(':');
        if (colon == 0 || colon == std::string::npos) continue;
        request.headers.add(std::string_view(lines[i]).substr(0, colon), std::string_view(lines[i]).substr(colon + 1));
    }
    return request;
}

// A valid key decodes to exactly 16 bytes.
void checkKey(std::string_view key) {
    if (!isValidChallengeKey(key)) return;
    std::string compact;
    for (char c : key)
        if (c != '\r' && c != '\n') compact += c;
    std::string decoded(boost::beast::detail::base64::decoded_size(compact.size()), '\0');
    auto written = boost::beast::detail::base64::decode(decoded.data(), compact.data(), compact.size()).first;
    FUZZ_CHECK(written == 16);
}

void checkOrigins(std::string_view a, std::string_view b) {
    bool ab = originMatches(a, b);
    FUZZ_CHECK(ab == originMatches(b, a));
    if (ab) {
        FUZZ_CHECK(originMatches(a, a));
        FUZZ_CHECK(originMatches(b, b));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t lineEnd = input.find('\n');
    if (lineEnd == std::string_view::npos) return 0;
    std::string_view serverURL = input.substr(0, lineEnd);
    std::string_view head = input.substr(lineEnd + 1);

    // Every line on its own as an Origin value and as a key.
    for (const std::string& line : fuzz::split(head, '\n')) {
        checkOrigins(line, serverURL);
        checkKey(line);
    }

    std::optional<Request> parsed = parseHead(head);
    if (!parsed) parsed = buildHead(head);
    const Request& request = *parsed;

    std::optional<HandshakeFailure> failure = checkHandshake(request, serverURL);
    const std::optional<std::string_view> origin = request.header("Origin");
    const std::optional<std::string_view> key = request.header("Sec-Websocket-Key");
    if (origin) checkOrigins(*origin, serverURL);
    if (key) checkKey(*key);

    if (!failure) {
        FUZZ_CHECK(request.method == "GET");
        FUZZ_CHECK(headerHasToken(request, "Connection", "upgrade"));
        FUZZ_CHECK(headerHasToken(request, "Upgrade", "websocket"));
        FUZZ_CHECK(headerHasToken(request, "Sec-Websocket-Version", "13"));
        FUZZ_CHECK(!origin || originMatches(*origin, serverURL));
        FUZZ_CHECK(key.has_value());
        FUZZ_CHECK(webSocketAccept(*key).size() == 28);
        return 0;
    }
    const int status = static_cast<int>(failure->status);
    FUZZ_CHECK(status == 400 || status == 403 || status == 405);
    FUZZ_CHECK(failure->reason.rfind("websocket: ", 0) == 0);
    FUZZ_CHECK((status == 405) == (failure->reason.find("request method is not GET") != std::string::npos));
    FUZZ_CHECK((status == 403) == (failure->reason.find("request origin not allowed") != std::string::npos));
    return 0;
}
