#include "control_channel.h"
#include "fake_desktop.h"

#include <gtest/gtest.h>

using namespace companion;

namespace {

Request upgradeRequest(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
    return Request{std::move(method), "/ws", 11, std::move(headers)};
}

const std::vector<std::pair<std::string, std::string>> kGood = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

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
            EXPECT_FALSE(failure) << failure->reason;
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(static_cast<int>(failure->status), c.status);
            EXPECT_EQ(failure->reason, c.reason);
        }
    }
}

TEST(Handshake, OriginComparison) {
    struct Case {
        std::string origin;
        std::string server;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:8085", "http://localhost:8085", true},
        {"HTTP://LocalHost:8085", "http://localhost:8085", true},
        {"http://localhost:8085", "http://localhost:8085/app/", true},
        {"http://localhost", "http://localhost:80", true},
        {"http://localhost:80", "http://localhost", true},
        {"http://localhost:0080", "http://localhost", true},
        {"http://localhost:", "http://localhost:80", true},
        {"http://localhost:8", "http://localhost:80", false},
        {"https://cast.lan", "https://cast.lan:443/x", true},
        {"https://cast.lan:443", "HTTPS://CAST.LAN", true},
        {"http://localhost:8085/path?q", "http://localhost:8085", true},
        {"null", "http://localhost:8085", false},
        {"http://localhost:8086", "http://localhost:8085", false},
        {"http://127.0.0.1:8085", "http://localhost:8085", false},
        {"https://localhost:8085", "http://localhost:8085", false},
        {"http://localhost", "https://localhost", false},
        {"localhost:8085", "http://localhost:8085", false},
        {"http://", "http://localhost:8085", false},
        {"http://local host:8085", "http://localhost:8085", false},
        {"http://localhost:80x", "http://localhost", false},
        {"", "http://localhost:8085", false},
        {"http://localhost:8085", "not a url", false},
        {"http://[::1]:8085", "http://[::1]:8085", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin + " vs " + c.server);
        EXPECT_EQ(originMatches(c.origin, c.server), c.allowed);
    }
}

class ControlMessages : public ::testing::Test {
protected:
    ControlMessages() : service(desktop, state) { desktop.list = twoMonitors(); }

    std::optional<std::string> send(const std::string& json) {
        auto message = readControlMessage(json);
        if (!message) return std::nullopt;
        return handleControlMessage(service, *message, owner);
    }

    FakeDesktop desktop;
    HelperState state;
    HelperService service;
    HeldInput::Owner owner = 1;
};

TEST_F(ControlMessages, SelectMonitorTruncatesAndChecksRange) {
    struct Case {
        std::string json;
        int selected;  // -1: nothing
    };
    const Case cases[] = {
        {R"({"type":"select-monitor","monitor_index":1})", 1},
        {R"({"type":"select-monitor","monitor_index":1.9})", 1},
        {R"({"type":"select-monitor","monitor_index":-0.5})", 0},
        {R"({"type":"select-monitor","monitor_index":-1})", -1},
        {R"({"type":"select-monitor","monitor_index":2})", -1},
        {R"({"type":"select-monitor","monitor_index":"1"})", 0},
        {R"({"type":"select-monitor","monitor_index":null})", 0},
        {R"({"type":"select-monitor"})", 0},
        {R"({"type":"select-monitor","monitor_index":1e300})", -1},
        {R"({"type":"select-monitor","monitor_index":-1e300})", -1},
        {R"({"type":"select-monitor","monitor_index":9223372036854775807})", -1},
        {R"({"type":"Select-monitor","monitor_index":1})", -1},
        {R"({"type":1})", -1},
        {R"({"monitor_index":1})", -1},
        {R"({"type":"select-monitor","monitor_index":1e400})", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        state.setActiveMonitor(Monitor{});
        auto reply = send(c.json);
        if (c.selected < 0) {
            EXPECT_FALSE(reply);
            EXPECT_EQ(state.getActiveMonitor(), Monitor{});
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(state.getActiveMonitor(), desktop.list[c.selected]);
        }
    }
}

TEST_F(ControlMessages, SelectMonitorReplyBytes) {
    auto reply = send(R"({"type":"select-monitor","monitor_index":1})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(
        *reply,
        "{\"monitor\":{\"index\":1,\"name\":\"\\\\\\\\.\\\\DISPLAY2\",\"left\":1920,\"top\":0,\"width\":1280,"
        "\"height\":1024,\"is_primary\":false},\"type\":\"monitor-selected\"}\n");
    EXPECT_EQ(reply->size(), 141u);
}

TEST_F(ControlMessages, NoMonitorSelectsNothing) {
    desktop.list.clear();
    EXPECT_FALSE(send(R"({"type":"select-monitor","monitor_index":0})"));
}

TEST_F(ControlMessages, SetRemoteAllowed) {
    struct Case {
        std::string json;
        bool allowed;
    };
    const Case cases[] = {
        {R"({"type":"set-remote-allowed","allowed":true})", true},
        {R"({"type":"set-remote-allowed","allowed":false})", false},
        {R"({"type":"set-remote-allowed","allowed":"true"})", false},
        {R"({"type":"set-remote-allowed","allowed":1})", false},
        {R"({"type":"set-remote-allowed"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        state.setRemoteAllowed(!c.allowed);
        const int asked = desktop.consentRequests;
        auto reply = send(c.json);
        ASSERT_TRUE(reply);
        EXPECT_EQ(state.getRemoteAllowed(), c.allowed);
        // Only allowing it lets a desktop that needs consent ask again.
        EXPECT_EQ(desktop.consentRequests - asked, c.allowed ? 1 : 0);
        EXPECT_EQ(*reply, c.allowed ? "{\"allowed\":true,\"type\":\"remote-allowed-updated\"}\n"
                                    : "{\"allowed\":false,\"type\":\"remote-allowed-updated\"}\n");
    }
}

TEST_F(ControlMessages, RemoteInputOnlyWhileAllowed) {
    state.setActiveMonitor(desktop.list[1]);
    EXPECT_FALSE(send(R"({"type":"remote-input","action":"click","x":0,"y":0})"));
    EXPECT_EQ(desktop.takeCalls().size(), 3u);
    state.setRemoteAllowed(false);
    EXPECT_FALSE(send(R"({"type":"remote-input","action":"click","x":0,"y":0})"));
    EXPECT_TRUE(desktop.takeCalls().empty());
}
