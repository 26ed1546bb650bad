#include "base/console.h"
#include "fake_desktop.h"
#include "control/helper_state.h"
#include "control/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <tuple>

using namespace companion;
using Call = FakeDesktop::Call;

namespace {

std::vector<Call> sorted(std::vector<Call> calls) {
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
        return std::tie(a.what, a.a, a.b) < std::tie(b.what, b.a, b.b);
    });
    return calls;
}

// A desktop, the state and their remote control, where the first owner holds
// the left button and ESC, the second the right button and A.
struct Rig {
    Rig() {
        desktop.list = twoMonitors();
        send(first, R"({"action":"mousedown"})");
        send(first, R"({"action":"keydown","vk":27})");
        send(second, R"({"action":"mousedown","button":"right"})");
        send(second, R"({"action":"keydown","vk":65})");
        desktop.takeCalls();
    }
    void send(RemoteControl::Owner who, const std::string& json) {
        auto members = readControlMembers(json);
        ASSERT_TRUE(members) << json;
        remote.apply(decodeRemoteInput(*members), who);
    }

    FakeDesktop desktop;
    HelperState state;
    RemoteControl remote{desktop, state};
    RemoteControl::Owner first = remote.newOwner();
    RemoteControl::Owner second = remote.newOwner();
};

const std::vector<Call> kAllReleases = {release(MouseButton::Left), release(MouseButton::Right), keyUp(27),
                                        keyUp(65)};

TEST(RemoteControl, EachOwnerReleasesOnlyWhatItHolds) {
    Rig rig;
    ASSERT_NE(rig.first, rig.second);
    rig.remote.release(rig.second);
    EXPECT_EQ(sorted(rig.desktop.takeCalls()),
              (std::vector<Call>{release(MouseButton::Right), keyUp(65)}));
    // Released once only.
    rig.remote.release(rig.second);
    EXPECT_TRUE(rig.desktop.takeCalls().empty());
    // Switching on again changes nothing held.
    rig.remote.setAllowed(true);
    EXPECT_TRUE(rig.desktop.takeCalls().empty());
    rig.remote.release(rig.first);
    EXPECT_EQ(sorted(rig.desktop.takeCalls()),
              (std::vector<Call>{release(MouseButton::Left), keyUp(27)}));
}

struct Ending {
    const char* name;
    std::function<void(RemoteControl&)> run;
    bool switchesOff;
    const char* line;         // what it logs when all goes well, if anything
    const char* failureLine;  // what a failing release adds
};

const Ending kEndings[] = {
    {"set-remote-allowed false", [](RemoteControl& r) { r.setAllowed(false); }, true,
     "\U0001F6E1\uFE0F Remote control permission: false\n",
     "\u26A0\uFE0F Held input not released when remote control was switched off: X server lost\n"},
    {"emergency stop", [](RemoteControl& r) { r.emergencyStop(); }, true,
     "\U0001F512 Emergency stop: ESC pressed twice on this PC, remote control switched off\n",
     "\u26A0\uFE0F Held input not released at the emergency stop: X server lost\n"},
    {"the desktop's own stop",
     [](RemoteControl& r) { r.emergencyStop("the desktop ended the remote control session"); }, true,
     "\U0001F512 Emergency stop: the desktop ended the remote control session, remote control switched off\n",
     "\u26A0\uFE0F Held input not released at the emergency stop: X server lost\n"},
    {"program end", [](RemoteControl& r) { r.releaseAll(); }, false, "",
     "\u26A0\uFE0F Held input not released at shutdown: X server lost\n"},
};

// Every way remote control goes off, or the program ends, releases what
// every connection holds and lets nothing through afterwards.
TEST(RemoteControl, OffStopAndEndReleaseEverythingAndCloseTheGate) {
    for (const Ending& c : kEndings) {
        SCOPED_TRACE(c.name);
        Rig rig;
        drainConsole();
        testing::internal::CaptureStderr();
        c.run(rig.remote);
        std::string log = (drainConsole(), testing::internal::GetCapturedStderr());
        EXPECT_EQ(sorted(rig.desktop.takeCalls()), kAllReleases);
        EXPECT_EQ(rig.state.getRemoteAllowed(), !c.switchesOff);
        EXPECT_TRUE(log.ends_with(c.line)) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), *c.line ? 1 : 0) << log;

        // Gone from the record: a later disconnect releases nothing again.
        rig.remote.release(rig.first);
        rig.remote.release(rig.second);
        EXPECT_TRUE(rig.desktop.takeCalls().empty());
        // Nothing is injected until remote control is switched on again, and
        // never after the end.
        rig.send(rig.first, R"({"action":"keydown","vk":16,"x":0.5,"y":0.5})");
        EXPECT_TRUE(rig.desktop.takeCalls().empty());
        rig.remote.setAllowed(true);
        rig.send(rig.first, R"({"action":"keydown","vk":16})");
        EXPECT_EQ(rig.desktop.takeCalls().size(), c.switchesOff ? 1u : 0u);
    }
}

// A release that fails is said once, after the line of what happened; the
// record is cleared and the switch still goes off.
TEST(RemoteControl, FailingReleasesAreLogged) {
    for (const Ending& c : kEndings) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.desktop.failWith = "X server lost";
        drainConsole();
        testing::internal::CaptureStderr();
        c.run(rig.remote);
        std::string log = (drainConsole(), testing::internal::GetCapturedStderr());
        EXPECT_EQ(rig.state.getRemoteAllowed(), !c.switchesOff);
        EXPECT_TRUE(log.ends_with(c.failureLine)) << log;
        EXPECT_LT(log.find(c.line), log.find(c.failureLine)) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), *c.line ? 2 : 1) << log;
        // Not tried again.
        rig.desktop.failWith.clear();
        rig.remote.release(rig.first);
        rig.remote.release(rig.second);
        EXPECT_TRUE(rig.desktop.takeCalls().empty());
    }
    Rig rig;
    rig.desktop.failWith = "X server lost";
    drainConsole();
    testing::internal::CaptureStderr();
    rig.remote.release(rig.first);
    std::string log = (drainConsole(), testing::internal::GetCapturedStderr());
    EXPECT_TRUE(log.ends_with("\u26A0\uFE0F Held input not released at disconnect: X server lost\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(rig.state.getRemoteAllowed());
}

// A stop from another thread runs wholly while a press is being injected: it
// never waits for the injection, and the press is let go as it lands, so
// nothing stays down.
TEST(RemoteControlRace, SwitchOffDuringAnInjectionReleasesThePress) {
    struct SlowPress final : Desktop {
        FakeDesktop record;
        std::function<void()> duringPress;
        std::vector<Monitor> monitors() override { return twoMonitors(); }
        void moveTo(const Monitor& m, std::int32_t x, std::int32_t y) override { record.moveTo(m, x, y); }
        void button(MouseButton button, bool down) override {
            record.button(button, down);
            if (button == MouseButton::Left && down) duringPress();
        }
        void wheel(std::int32_t amount) override { record.wheel(amount); }
        void key(std::uint8_t vk, bool down) override { record.key(vk, down); }
    };
    const std::function<void(RemoteControl&)> stops[] = {
        [](RemoteControl& r) { r.emergencyStop(); },
        [](RemoteControl& r) { r.setAllowed(false); },
        [](RemoteControl& r) { r.releaseAll(); },
    };
    for (const auto& stop : stops) {
        SlowPress desktop;
        HelperState state;
        RemoteControl remote(desktop, state);
        std::future<void> stopped;
        desktop.duringPress = [&] {
            stopped = std::async(std::launch::async, [&] { stop(remote); });
            EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        };
        RemoteInput mouseDown;
        mouseDown.action = InputAction::MouseDown;
        remote.apply(mouseDown, remote.newOwner());
        stopped.get();
        EXPECT_EQ(desktop.record.takeCalls(),
                  (std::vector<Call>{press(MouseButton::Left), release(MouseButton::Left)}));
    }
}

}  // namespace

namespace {

// A desktop whose left-button press does not come back until the test says
// so, as a consent dialog or a stalled portal would hold it.
struct StuckPress final : Desktop {
    FakeDesktop record;
    Call stuckOn = press(MouseButton::Left);
    std::promise<void> entered;
    std::promise<void> letGo;
    std::shared_future<void> letGoSignal = letGo.get_future().share();

    std::vector<Monitor> monitors() override { return twoMonitors(); }
    void moveTo(const Monitor& m, std::int32_t x, std::int32_t y) override { record.moveTo(m, x, y); }
    void button(MouseButton button, bool down) override {
        hold({"button", static_cast<std::int64_t>(button), down});
        record.button(button, down);
    }
    void wheel(std::int32_t amount) override { record.wheel(amount); }
    void key(std::uint8_t vk, bool down) override {
        hold({"key", vk, down});
        record.key(vk, down);
    }
    void hold(const Call& call) {
        if (call != stuckOn) return;
        entered.set_value();
        letGoSignal.wait();
    }
};

// What the desktop holds down after these calls.
std::vector<Call> stillDown(const std::vector<Call>& calls) {
    std::map<std::pair<std::string, std::int64_t>, bool> down;
    for (const Call& c : calls)
        if (c.what == "button" || c.what == "key") down[{c.what, c.a}] = c.b != 0;
    std::vector<Call> held;
    for (const auto& [which, isDown] : down)
        if (isDown) held.push_back({which.first, which.second, 1});
    return held;
}

}  // namespace

// An input stuck in the desktop holds up neither another connection's
// messages nor a switch-off, stop or end from elsewhere; the press that
// lands after the end is let go at once, so nothing stays down.
TEST(RemoteControlRace, AnInputStuckInTheDesktopHoldsUpNoOne) {
    for (const Ending& c : kEndings) {
        SCOPED_TRACE(c.name);
        StuckPress desktop;
        HelperState state;
        RemoteControl remote(desktop, state);
        const auto stuck = remote.newOwner(), other = remote.newOwner();
        auto send = [&](RemoteControl::Owner who, const char* json) {
            remote.apply(decodeRemoteInput(*readControlMembers(json)), who);
        };
        std::thread presser([&] { send(stuck, R"({"action":"mousedown","x":0.5,"y":0.5})"); });
        desktop.entered.get_future().wait();

        auto promptly = [&](std::function<void()> fn) {
            auto done = std::async(std::launch::async, std::move(fn));
            const bool ready = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            if (!ready) desktop.letGo.set_value();  // let the test end rather than hang
            return ready;
        };
        drainConsole();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(promptly([&] { send(other, R"({"action":"keydown","vk":66})"); }));
        ASSERT_TRUE(promptly([&] { c.run(remote); }));
        desktop.letGo.set_value();
        presser.join();
        const std::string log = (drainConsole(), testing::internal::GetCapturedStderr());

        const std::vector<Call> calls = desktop.record.takeCalls();
        EXPECT_EQ(calls, (std::vector<Call>{cursor(960, 540), keyDown(66), keyUp(66), press(MouseButton::Left),
                                            release(MouseButton::Left)}));
        EXPECT_TRUE(stillDown(calls).empty());
        EXPECT_EQ(log.find("not released"), std::string::npos) << log;
        // Gone from the record: nothing is let go twice.
        remote.release(stuck);
        remote.release(other);
        EXPECT_TRUE(desktop.record.takeCalls().empty());
    }
}

// The program's end waits for releases another thread is still sending, so
// the process does not go while a key is on its way up.
TEST(RemoteControlRace, TheEndWaitsForReleasesUnderWay) {
    StuckPress desktop;
    desktop.stuckOn = keyUp(65);
    HelperState state;
    RemoteControl remote(desktop, state);
    const auto owner = remote.newOwner();
    RemoteInput pressA;
    pressA.action = InputAction::KeyDown;
    pressA.key = VirtualKey{65};
    remote.apply(pressA, owner);
    std::thread disconnect([&] { remote.release(owner); });
    desktop.entered.get_future().wait();
    auto end = std::async(std::launch::async, [&] { remote.releaseAll(); });
    EXPECT_EQ(end.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    desktop.letGo.set_value();
    disconnect.join();
    EXPECT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(desktop.record.takeCalls(), (std::vector<Call>{keyDown(65), keyUp(65)}));
}

// Two connections on one item, whatever the order in which their calls
// reach the desktop: the record keeps the item while a connection that
// pressed it may still hold it, and the last one to leave lets it go.
TEST(HeldInput, TwoHandsOnOneButton) {
    using Owner = HeldInput::Owner;
    const Press left = MouseButton::Left;
    const Owner a = 1;
    const Owner b = 2;
    struct Case {
        const char* name;
        std::function<void(HeldInput&)> steps;
        std::vector<Press> aLeaves;  // what a's end lets go
        std::vector<Press> bLeaves;  // then b's
    };
    const Case cases[] = {
        {"a presses, b releases after it landed",
         [&](HeldInput& h) {
             h.sent(a, left, h.sending(a, left), true);
             h.released(left, h.releasing());
         },
         {}, {}},
        {"b's release goes out while a's press is on its way",
         [&](HeldInput& h) {
             const auto press = h.sending(a, left);
             h.released(left, h.releasing());
             h.sent(a, left, press, true);
         },
         {left}, {}},
        {"a's press lands while b's release is on its way",
         [&](HeldInput& h) {
             const auto release = h.releasing();
             h.sent(a, left, h.sending(a, left), true);
             h.released(left, release);
         },
         {left}, {}},
        {"a's press starts while b's release is on its way and lands after it",
         [&](HeldInput& h) {
             const auto release = h.releasing();
             const auto press = h.sending(a, left);
             h.released(left, release);
             h.sent(a, left, press, true);
         },
         {left}, {}},
        {"both press: the last to leave lets go",
         [&](HeldInput& h) {
             h.sent(a, left, h.sending(a, left), true);
             h.sent(b, left, h.sending(b, left), true);
         },
         {}, {left}},
        {"a failed press is forgotten",
         [&](HeldInput& h) { h.sent(a, left, h.sending(a, left), false); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldInput held;
        c.steps(held);
        EXPECT_EQ(held.takeHeldBy(a), c.aLeaves);
        EXPECT_EQ(held.takeHeldBy(b), c.bLeaves);
        EXPECT_TRUE(held.empty());
    }
}

// The same race through RemoteControl and real threads: one connection
// presses while another releases, then both leave; nothing stays down.
TEST(RemoteControlRace, PressAndReleaseFromTwoConnections) {
    for (int round = 0; round < 200; ++round) {
        FakeDesktop desktop;
        desktop.list = twoMonitors();
        HelperState state;
        RemoteControl remote(desktop, state);
        const auto a = remote.newOwner();
        const auto b = remote.newOwner();
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto send = [&](RemoteControl::Owner who, const char* json) {
            start.wait();
            remote.apply(decodeRemoteInput(*readControlMembers(json)), who);
        };
        std::thread pressing([&] { send(a, R"({"type":"remote-input","action":"keydown","vk":65})"); });
        std::thread releasing([&] { send(b, R"({"type":"remote-input","action":"keyup","vk":65})"); });
        go.set_value();
        pressing.join();
        releasing.join();
        remote.release(b);
        remote.release(a);
        ASSERT_TRUE(stillDown(desktop.takeCalls()).empty()) << "round " << round;
    }
}
