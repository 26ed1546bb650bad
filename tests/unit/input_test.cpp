/*
 * Tests how JSON messages for remote input become desktop calls. A message is read into members,
 * decoded and applied by RemoteControl, which works out positions from the active monitor in
 * HelperState and sends its calls to a FakeDesktop that records them. Each message is applied on
 * behalf of an owner, one per connection, so that input still held down can be released when that
 * connection ends. The tests compare the recorded calls, and for failures the log text, exactly.
 */
#include "base/console.h"
#include "control/helper_state.h"
#include "control/input.h"
#include "fake_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

using namespace companion;
using Call = FakeDesktop::Call;

namespace {

class HandleRemoteInput : public ::testing::Test {
protected:
    // Applies one message for the default owner and takes the calls recorded since the last take,
    // so each result covers just that message as long as earlier calls were taken too.
    std::vector<Call> send(const std::string& json) {
        sendAs(owner, json);
        return desktop.takeCalls();
    }
    void sendAs(RemoteControl::Owner who, const std::string& json) {
        auto members = readControlMembers(json);
        EXPECT_TRUE(members) << json;
        // A failed EXPECT does not stop the function, so the check is repeated here before the
        // members are dereferenced.
        if (members) remote.apply(decodeRemoteInput(*members), who);
    }
    // What owner's connection ending lets go of, and what it logs.
    std::pair<std::vector<Call>, std::string> disconnect(RemoteControl::Owner who) {
        // Drained before the capture so that earlier log lines are not counted as part of this
        // release.
        drainConsole();
        testing::internal::CaptureStderr();
        remote.release(who);
        std::string log = (drainConsole(), testing::internal::GetCapturedStderr());
        return {desktop.takeCalls(), log};
    }

    // The order of these members matters: they are constructed from top to bottom, remote is built
    // from desktop and state, and owner is obtained from remote.
    FakeDesktop desktop;
    HelperState state;
    RemoteControl remote{desktop, state};
    RemoteControl::Owner owner = remote.newOwner();
};

constexpr auto L = MouseButton::Left;
constexpr auto R = MouseButton::Right;
constexpr auto M = MouseButton::Middle;

}  // namespace

// Key codes are cut to whole numbers, and one that is zero in 32 bits is dropped: 0, -0.5 and
// 4294967296 give no call. Otherwise the low byte is sent: 4294967361 is 2^32 + 65 and gives 65,
// -191 gives 65 as well, and 256 passes the zero test but is sent as 0. The value 1e300 saturates
// and ends up as 0xFF.
TEST_F(HandleRemoteInput, FollowsTheActionTable) {
    // A monitor to the left of the origin, so that a left edge that is forgotten or added twice
    // shows in every expected x.
    state.setActiveMonitor(Monitor{0, "LEFT", -1920, 0, 1920, 1080, false});
    struct Case {
        std::string json;
        std::vector<Call> calls;
    };
    // Positions are fractions of the monitor: 0.5 gives -1920 + 960 = -960. The product is cut
    // toward zero before the edge is added, so -0.0001 stays at -1920 and 0.99999 gives 1079.
    // Nothing is clamped: -0.1 gives -2112. A move needs both numbers and happens for any action,
    // even an unknown one, and a click without a position still clicks. Scrolling flips the sign,
    // drops the fraction and saturates at 32 bits; 0.5 still sends a wheel call of 0. Action and
    // button names are case-sensitive, and an unknown button means left.
    const Case cases[] = {
        {R"({"action":"mousemove","x":0.5,"y":0.25})", {cursor(-960, 270)}},
        {R"({"action":"mousemove","x":0,"y":0})", {cursor(-1920, 0)}},
        {R"({"action":"mousemove","x":1,"y":1})", {cursor(0, 1080)}},
        {R"({"action":"mousemove","x":-0.0001,"y":0.99999})", {cursor(-1920, 1079)}},
        {R"({"action":"mousemove","x":-0.1,"y":0})", {cursor(-2112, 0)}},
        {R"({"action":"mousemove","x":"0.5","y":0.5})", {}},
        {R"({"action":"mousemove","x":0.5})", {}},
        {R"({"action":"click"})", {press(L), release(L)}},
        {R"({"action":"click","x":0,"y":0,"button":"right"})", {cursor(-1920, 0), press(R), release(R)}},
        {R"({"action":"click","button":"middle"})", {press(M), release(M)}},
        {R"({"action":"click","button":"Right"})", {press(L), release(L)}},
        {R"({"action":"click","button":2})", {press(L), release(L)}},
        {R"({"action":"mousedown","button":"right"})", {press(R)}},
        {R"({"action":"mouseup","button":"right"})", {release(R)}},
        {R"({"action":"scroll","deltaY":100})", {wheel(-100)}},
        {R"({"action":"scroll","deltaY":-120.7})", {wheel(120)}},
        {R"({"action":"scroll","deltaY":0.5})", {wheel(0)}},
        {R"({"action":"scroll"})", {}},
        {R"({"action":"scroll","deltaY":"5"})", {}},
        {R"({"action":"scroll","deltaY":1e300})", {wheel(INT32_MIN)}},
        {R"({"action":"scroll","deltaY":-1e300})", {wheel(INT32_MAX)}},
        {R"({"action":"keydown","vk":65})", {keyDown(65)}},
        {R"({"action":"keydown","vk":65.9})", {keyDown(65)}},
        {R"({"action":"keyup","vk":13})", {keyUp(13)}},
        {R"({"action":"keydown","vk":0})", {}},
        {R"({"action":"keydown","vk":-0.5})", {}},
        {R"({"action":"keydown","vk":"65"})", {}},
        {R"({"action":"keydown"})", {}},
        {R"({"action":"keydown","vk":4294967296})", {}},
        {R"({"action":"keydown","vk":4294967361})", {keyDown(65)}},
        {R"({"action":"keydown","vk":256})", {keyDown(0)}},
        {R"({"action":"keydown","vk":-191})", {keyDown(65)}},
        {R"({"action":"keydown","vk":1e300})", {keyDown(0xFF)}},
        {R"({"action":"wiggle","x":0,"y":0})", {cursor(-1920, 0)}},
        {R"({"action":5,"x":0,"y":0})", {cursor(-1920, 0)}},
        {R"({"x":0,"y":0})", {cursor(-1920, 0)}},
        {R"({"action":"Click"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(send(c.json), c.calls);
    }
}

TEST_F(HandleRemoteInput, OutOfRangePositionsSaturateThenWrap) {
    state.setActiveMonitor(Monitor{0, "M", 100, -100, 1920, 1080, true});
    // 1e300 * width saturates to INT64_MAX; adding Left wraps; SetCursorPos gets the low 32 bits.
    auto calls = send(R"({"action":"mousemove","x":1e300,"y":-1e300})");
    // Computed in unsigned arithmetic, where wrapping is defined; signed overflow is not. The low
    // 32 bits of INT64_MAX + 100 are 99 and those of INT64_MIN - 100 are -100, so the expected
    // call is cursor(99, -100).
    std::int64_t x = static_cast<std::int64_t>(static_cast<std::uint64_t>(INT64_MAX) + 100u);
    std::int64_t y = static_cast<std::int64_t>(static_cast<std::uint64_t>(INT64_MIN) - 100u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], cursor(static_cast<std::int32_t>(static_cast<std::uint32_t>(x)),
                               static_cast<std::int32_t>(static_cast<std::uint32_t>(y))));
}

TEST_F(HandleRemoteInput, ZeroSizeActiveMonitorFallsBackWithoutStoring) {
    // The active monitor is still the default one, which has no size. The fallback takes the
    // primary monitor, B, although A comes first: 0.5 of 1920 by 1080 is 960, 540.
    desktop.list = {Monitor{0, "A", -1280, 0, 1280, 1024, false}, Monitor{1, "B", 0, 0, 1920, 1080, true}};
    EXPECT_EQ(send(R"({"action":"mousemove","x":0.5,"y":0.5})"), std::vector<Call>{cursor(960, 540)});
    // The chosen monitor is not stored as the active one, so the next message enumerates again and
    // can follow a changed list.
    EXPECT_EQ(state.getActiveMonitor(), Monitor{});
    EXPECT_EQ(desktop.enumerations, 1);
    // No primary: the first monitor.
    desktop.list[1].IsPrimary = false;
    EXPECT_EQ(send(R"({"action":"mousemove","x":0,"y":0})"), std::vector<Call>{cursor(-1280, 0)});
    // No monitor at all: no move, the action still runs.
    desktop.list.clear();
    EXPECT_EQ(send(R"({"action":"click","x":0.5,"y":0.5})"), (std::vector<Call>{press(L), release(L)}));
    // One enumeration for each of the three messages, including the one that found no monitor.
    EXPECT_EQ(desktop.enumerations, 3);
    // A desktop that keeps moves on one monitor is told the one they were computed on.
    EXPECT_EQ(desktop.cursorMonitors, (std::vector<std::string>{"B", "A"}));
}

TEST_F(HandleRemoteInput, ActiveMonitorWithSizeIsNotEnumerated) {
    state.setActiveMonitor(Monitor{1, "B", 1920, 0, 1280, 1024, false});
    send(R"({"action":"mousemove","x":0.5,"y":0.5})");
    // A stored monitor that has a size is used as it is, so a stream of mouse moves does not list
    // the monitors each time.
    EXPECT_EQ(desktop.enumerations, 0);
    EXPECT_EQ(desktop.cursorMonitors, std::vector<std::string>{"B"});
}

TEST_F(HandleRemoteInput, ClickPausesBetweenPressAndRelease) {
    auto start = std::chrono::steady_clock::now();
    send(R"({"action":"click"})");
    // Checks a lower bound only, because a busy machine may stretch the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
}

TEST_F(HandleRemoteInput, FailureBecomesOneLogLine) {
    // While failWith is set, calls to the fake desktop fail with this text. It belongs to the
    // test, so the expected log line is the same on every platform.
    desktop.failWith =
        "Failed to find SetCursorPos procedure in user32.dll: The specified procedure could not be found.";
    state.setActiveMonitor(Monitor{0, "M", 0, 0, 100, 100, true});
    drainConsole();
    testing::internal::CaptureStderr();
    // This message asks for a move, a press and a release. A single log line shows that the first
    // failure ends the whole message.
    send(R"({"action":"click","x":0.5,"y":0.5})");
    std::string log = (drainConsole(), testing::internal::GetCapturedStderr());
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_NE(
        log.find(" \u26A0\uFE0F Recovered in handleRemoteInput: Failed to find SetCursorPos procedure in "
                 "user32.dll: The specified procedure could not be found.\n"),
        std::string::npos)
        << log;
    // The next message tries again.
    desktop.failWith.clear();
    EXPECT_EQ(send(R"({"action":"mousemove","x":0,"y":0})"), std::vector<Call>{cursor(0, 0)});
}

TEST_F(HandleRemoteInput, HeldInputIsReleasedWhenTheConnectionEnds) {
    // Right stays down, left is pressed and released, key 16 goes down and up, and the middle
    // click releases itself. Code 321 is 256 + 65, so it is held as 65, and right and 65 are what
    // is left to release.
    send(R"({"action":"mousedown","button":"right"})");
    send(R"({"action":"mousedown"})");
    send(R"({"action":"mouseup"})");
    send(R"({"action":"keydown","vk":16})");
    send(R"({"action":"keydown","vk":321})");  // low byte 65
    send(R"({"action":"keyup","vk":16})");
    send(R"({"action":"click","button":"middle"})");
    EXPECT_EQ(disconnect(owner), std::make_pair(std::vector<Call>{release(R), keyUp(65)}, std::string()));
    // The first release also forgot what was held, so a second one for the same owner sends
    // nothing.
    EXPECT_EQ(disconnect(owner), std::make_pair(std::vector<Call>{}, std::string()));
}

TEST_F(HandleRemoteInput, HeldInputFollowsWhatTheDesktopWasTold) {
    const RemoteControl::Owner other = remote.newOwner();
    // A click of a held button releases it.
    sendAs(owner, R"({"action":"mousedown"})");
    // The click sends its own press and release of the left button. The button is up afterwards,
    // so the earlier mousedown leaves nothing to let go.
    sendAs(owner, R"({"action":"click"})");
    // Released through another connection: up already.
    sendAs(owner, R"({"action":"mousedown","button":"right"})");
    // What is held is judged by the state of the desktop and not per connection: a release by any
    // owner clears it for the one that pressed.
    sendAs(other, R"({"action":"mouseup","button":"right"})");
    sendAs(owner, R"({"action":"keydown","vk":13})");
    sendAs(other, R"({"action":"keyup","vk":13})");
    // Pressed again by another connection: that one holds it now.
    sendAs(owner, R"({"action":"keydown","vk":16})");
    // The latest press decides the owner, so key 16 now belongs to other and must survive the end
    // of the first connection.
    sendAs(other, R"({"action":"keydown","vk":16})");
    // Discards the calls made so far, so that the comparisons below see just what the disconnects
    // send.
    desktop.takeCalls();
    EXPECT_EQ(disconnect(owner), std::make_pair(std::vector<Call>{}, std::string()));
    EXPECT_EQ(disconnect(other), std::make_pair(std::vector<Call>{keyUp(16)}, std::string()));
}

// A release that fails is said once, in the words of what ended, and is not
// tried again.
TEST_F(HandleRemoteInput, FailedReleaseIsSaidOnce) {
    send(R"({"action":"mousedown"})");
    send(R"({"action":"keydown","vk":65})");
    desktop.failWith = "connection to the X server lost";
    // A button and a key are held here, yet one line is expected for the whole release, not one
    // for each.
    auto [calls, log] = disconnect(owner);
    EXPECT_TRUE(log.ends_with(" \u26A0\uFE0F Held input not released at disconnect: connection to the X server lost\n"))
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    desktop.failWith.clear();
    // The desktop works again, but the held input was forgotten when its release failed, so
    // nothing is sent now.
    EXPECT_EQ(disconnect(owner), std::make_pair(std::vector<Call>{}, std::string()));
}
