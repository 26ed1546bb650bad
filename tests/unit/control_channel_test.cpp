/*
 * Sends JSON control messages through reading and handling, then checks what came back and what
 * changed. One fixture joins a fake desktop with two monitors, the state, the remote control and
 * the channel, and the tests send their text through it. Remote input gives no reply whether it is
 * carried out or refused, so that test counts the calls the desktop recorded.
 */
#include "control/control_channel.h"
#include "fake_desktop.h"
#include "control/helper_state.h"

#include <gtest/gtest.h>

using namespace companion;

class ControlMessages : public ::testing::Test {
protected:
    ControlMessages() { desktop.list = twoMonitors(); }

    // An empty result has two sources: the text could not be read, or the handler had nothing to
    // reply.
    std::optional<std::string> send(const std::string& json) {
        auto message = readControlMessage(json);
        if (!message) return std::nullopt;
        return handleControlMessage(channel, *message, owner);
    }

    // Members are built in declaration order and the later ones take the earlier ones as
    // arguments, so this order has to stay. The constructor body fills the monitor list after all
    // of them exist.
    FakeDesktop desktop;
    HelperState state;
    RemoteControl remote{desktop, state};
    ControlChannel channel{desktop, state, remote, "http://localhost:8085"};
    RemoteControl::Owner owner = remote.newOwner();
};

TEST_F(ControlMessages, SelectMonitorTruncatesAndChecksRange) {
    struct Case {
        std::string json;
        int selected;  // -1: nothing
    };
    // With two monitors the valid indexes are 0 and 1. The fraction is cut before the range check,
    // so 1.9 picks 1 and -0.5 picks 0, while -1 and 2 pick nothing. A string, null or missing
    // index counts as 0.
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
        // Clearing the choice keeps a monitor picked by an earlier row from passing as this row's
        // result.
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
        // Starting from the opposite value means the message itself has to bring the state to the
        // expected one.
        state.setRemoteAllowed(!c.allowed);
        const int asked = desktop.consentRequests;
        const int told = desktop.offNotices;
        auto reply = send(c.json);
        ASSERT_TRUE(reply);
        EXPECT_EQ(state.getRemoteAllowed(), c.allowed);
        // Only allowing it lets a desktop that needs consent ask again; off,
        // a desktop takes its own stop away.
        EXPECT_EQ(desktop.consentRequests - asked, c.allowed ? 1 : 0);
        EXPECT_EQ(desktop.offNotices - told, c.allowed ? 0 : 1);
        EXPECT_EQ(*reply, c.allowed ? "{\"allowed\":true,\"type\":\"remote-allowed-updated\"}\n"
                                    : "{\"allowed\":false,\"type\":\"remote-allowed-updated\"}\n");
    }
}

TEST_F(ControlMessages, RemoteInputOnlyWhileAllowed) {
    state.setActiveMonitor(desktop.list[1]);
    EXPECT_FALSE(send(R"({"type":"remote-input","action":"click","x":0,"y":0})"));
    // Nothing has set the permission yet, so these three calls also show that a new state allows
    // remote input. The check for an empty list below relies on takeCalls removing what it
    // returns.
    EXPECT_EQ(desktop.takeCalls().size(), 3u);
    state.setRemoteAllowed(false);
    EXPECT_FALSE(send(R"({"type":"remote-input","action":"click","x":0,"y":0})"));
    EXPECT_TRUE(desktop.takeCalls().empty());
}
