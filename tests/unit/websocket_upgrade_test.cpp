/*
 * Checks which upgrade requests checkHandshake accepts and with what status and reason it refuses
 * the others. Each case starts from the valid header set kGood, changed by with or without, and
 * upgradeRequest wraps it in a request for /ws. Because a request can have several faults, the
 * expected reason also shows which check comes first.
 */
#include "http/http_server.h"
#include "http/websocket.h"

#include <gtest/gtest.h>

using namespace companion;

namespace {

Request upgradeRequest(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
    return Request{std::move(method), "/ws", 11, std::move(headers)};
}

// The smallest header set that is accepted, so a case that changes one header fails for that
// header alone. The key's 24 characters, padding included, encode 16 bytes.
const std::vector<std::pair<std::string, std::string>> kGood = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// Replaces the value in place, or appends the header if kGood lacks it, as with Origin. Names are
// compared exactly here, so a different letter case would add a second header instead.
auto with(std::string name, std::string value) {
    auto headers = kGood;
    bool replaced = false;
    for (auto& h : headers)
        if (h.first == name) {
            h.second = value;
            replaced = true;
        }
    if (!replaced) headers.emplace_back(name, value);
    return headers;
}

// Works on a copy of kGood; a name that is not in it changes nothing.
auto without(const std::string& name) {
    auto headers = kGood;
    std::erase_if(headers, [&](auto& h) { return h.first == name; });
    return headers;
}

const std::string kNoUpgradeToken =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
    "header";
const std::string kNoWebSocketToken =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' "
    "header";
const std::string kNotGet =
    "websocket: the client is not using the websocket protocol: request method is not GET";
const std::string kBadVersion =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
const std::string kBadKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
    "16-byte in length";

}  // namespace

TEST(Handshake, ChecksInOrder) {
    struct Case {
        std::string name;
        Request request;
        int status;  // 0: accepted
        std::string reason;
    };
    const std::string server = "http://localhost:8085";
    // A POST without upgrade headers gets the token reason and 400, not 405, so the tokens are
    // checked before the method. Token lists are split at commas, ignoring case, spaces and tabs,
    // but "keep-alive x" ends the scan before the upgrade after it. The short key encodes 10
    // bytes; the url-safe one has the right length but uses - and _.
    std::vector<Case> cases = {
        {"valid", upgradeRequest(kGood), 0, ""},
        {"plain GET", upgradeRequest({}), 400, kNoUpgradeToken},
        {"keep-alive, Upgrade list", upgradeRequest(with("Connection", "keep-alive, Upgrade")), 0, ""},
        {"tabs and case", upgradeRequest(with("Connection", "\tkeep-alive ,\tUPGRADE ")), 0, ""},
        {"token stops at junk", upgradeRequest(with("Connection", "keep-alive x, upgrade")), 400,
         kNoUpgradeToken},
        {"second Connection header",
         [] {
             auto r = upgradeRequest(with("Connection", "keep-alive"));
             // Adds a second header beside the first instead of replacing it; the token may stand
             // in either.
             r.headers.add("Connection", "upgrade");
             return r;
         }(),
         0, ""},
        {"no Upgrade", upgradeRequest(without("Upgrade")), 400, kNoWebSocketToken},
        {"Upgrade h2c", upgradeRequest(with("Upgrade", "h2c")), 400, kNoWebSocketToken},
        {"POST with upgrade headers", upgradeRequest(kGood, "POST"), 405, kNotGet},
        {"POST without them", upgradeRequest({}, "POST"), 400, kNoUpgradeToken},
        {"version 8", upgradeRequest(with("Sec-WebSocket-Version", "8")), 400, kBadVersion},
        {"versions 8 and 13", upgradeRequest(with("Sec-WebSocket-Version", "8, 13")), 0, ""},
        {"no version", upgradeRequest(without("Sec-WebSocket-Version")), 400, kBadVersion},
        {"foreign origin", upgradeRequest(with("Origin", "http://evil.example")), 403,
         "websocket: request origin not allowed by Upgrader.CheckOrigin"},
        {"foreign origin before missing key",
         [] {
             // Two faults at once: the 403 shows that the origin is checked before the key.
             auto h = with("Origin", "http://evil.example");
             std::erase_if(h, [](auto& x) { return x.first == "Sec-WebSocket-Key"; });
             return upgradeRequest(h);
         }(),
         403, "websocket: request origin not allowed by Upgrader.CheckOrigin"},
        {"own origin", upgradeRequest(with("Origin", "http://localhost:8085")), 0, ""},
        {"no key", upgradeRequest(without("Sec-WebSocket-Key")), 400, kBadKey},
        {"short key", upgradeRequest(with("Sec-WebSocket-Key", "dGhlIHNhbXBsZQ==")), 400, kBadKey},
        {"unpadded key", upgradeRequest(with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ")), 400, kBadKey},
        {"url-safe alphabet", upgradeRequest(with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j-_==")), 400,
         kBadKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = checkHandshake(c.request, server);
        if (c.status == 0) {
            // The reason is read only if the expectation fails, and then failure holds a value.
            EXPECT_FALSE(failure) << failure->reason;
        } else {
            // This has to stop the test, since the lines below read through failure.
            ASSERT_TRUE(failure);
            EXPECT_EQ(static_cast<int>(failure->status), c.status);
            EXPECT_EQ(failure->reason, c.reason);
        }
    }
}
