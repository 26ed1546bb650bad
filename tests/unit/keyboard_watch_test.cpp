#include "keyboard_watch.h"
#include "control_channel.h"
#include "fake_desktop.h"
#include "helper_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

using namespace companion;
using Call = FakeDesktop::Call;

namespace {

// One Escape key event at a time on the input system's clock.
struct Step {
    bool down;
    std::uint32_t ms;
};
Step down(std::uint32_t ms) {
    return {true, ms};
}
Step up(std::uint32_t ms) {
    return {false, ms};
}

}  // namespace

TEST(DoublePressDetector, StopsOnASecondPressWithin500MsAfterARelease) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<int> stopsAt;  // indices of the key-downs that complete a double press
    };
    const Case cases[] = {
        {"quick double press", {down(1000), up(1080), down(1200), up(1260)}, {2}},
        {"second press at exactly 500 ms", {down(1000), up(1100), down(1500)}, {2}},
        {"second press at 501 ms", {down(1000), up(1100), down(1501)}, {}},
        {"ESC, 600 ms, ESC", {down(1000), up(1050), down(1600), up(1650)}, {}},
        {"a late second press starts a new pair",
         {down(1000), up(1050), down(1600), up(1650), down(1900)},
         {4}},
        {"held key: repeats are no second press",
         {down(1000), down(1030), down(1060), down(1090), up(1200)},
         {}},
        {"held, released, pressed again within 500 ms of the first",
         {down(1000), down(1250), up(1300), down(1400)},
         {3}},
        {"released first: still a pair", {up(900), down(1000), up(1050), down(1100)}, {3}},
        {"a third quick press does not stop again",
         {down(0), up(10), down(20), up(30), down(40), up(50)},
         {2}},
        {"a fourth quick press makes a second pair",
         {down(0), up(10), down(20), up(30), down(40), up(50), down(60)},
         {2, 6}},
        {"clock wraps between the presses", {down(0xFFFFFF00u), up(0xFFFFFF80u), down(0x00000050u)}, {2}},
        {"clock far ahead", {down(1000), up(1100), down(1000 + 0x80000000u)}, {}},
        {"earlier time on the second press", {down(1000), up(1010), down(900)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoublePressDetector detector;
        std::vector<int> stops;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            if (!c.steps[i].down) {
                detector.keyUp();
            } else if (detector.keyDown(c.steps[i].ms)) {
                stops.push_back(static_cast<int>(i));
            }
        }
        EXPECT_EQ(stops, c.stopsAt);
    }
}

TEST(EmergencyStop, SwitchesRemoteControlOffAndReleasesWhatEveryConnectionHolds) {
    FakeDesktop desktop;
    HelperState state;
    HelperService service(desktop, state);
    HeldInput& held = service.heldInput();
    HeldInput::Owner first = held.newOwner();
    HeldInput::Owner second = held.newOwner();
    held.pressed(first, {false, kMouseLeftUp});
    held.pressed(first, {true, 0x1B});
    held.pressed(second, {false, kMouseRightUp});
    held.pressed(second, {true, 0x41});

    emergencyStop(service);

    EXPECT_FALSE(state.getRemoteAllowed());
    std::vector<Call> calls = desktop.takeCalls();
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
        return std::tie(a.what, a.a, a.b) < std::tie(b.what, b.a, b.b);
    });
    EXPECT_EQ(calls, (std::vector<Call>{{"key", 0x1B, kKeyUp},
                                        {"key", 0x41, kKeyUp},
                                        {"mouse", kMouseLeftUp, 0},
                                        {"mouse", kMouseRightUp, 0}}));
    EXPECT_TRUE(held.takeAll().empty());

    // Nothing held: the switch still goes off, and nothing is sent.
    state.setRemoteAllowed(true);
    emergencyStop(service);
    EXPECT_FALSE(state.getRemoteAllowed());
    EXPECT_TRUE(desktop.takeCalls().empty());
}

TEST(EmergencyStop, StillSwitchesOffWhenTheReleasesFail) {
    FakeDesktop desktop;
    HelperState state;
    HelperService service(desktop, state);
    HeldInput::Owner owner = service.heldInput().newOwner();
    service.heldInput().pressed(owner, {false, kMouseLeftUp});
    service.heldInput().pressed(owner, {true, 0x10});
    desktop.failWith = "cannot open X display \":99\"";

    emergencyStop(service);

    EXPECT_FALSE(state.getRemoteAllowed());
    EXPECT_TRUE(service.heldInput().takeAll().empty());
}

// The stop lands while a remote press is being injected: it released what was
// held before the press, so the press itself must not stay down.
TEST(EmergencyStop, APressInjectedDuringTheStopIsLetGoToo) {
    struct StopDuringPress final : Desktop {
        FakeDesktop record;
        HelperService* service = nullptr;
        std::vector<Monitor> monitors() override { return twoMonitors(); }
        void setCursorPos(std::int32_t x, std::int32_t y) override { record.setCursorPos(x, y); }
        void mouseEvent(std::uint32_t flags, std::uint32_t data) override {
            record.mouseEvent(flags, data);
            if (flags == kMouseLeftDown) emergencyStop(*service);
        }
        void keybdEvent(std::uint8_t vk, std::uint32_t flags) override { record.keybdEvent(vk, flags); }
    } desktop;
    HelperState state;
    HelperService service(desktop, state);
    desktop.service = &service;
    HeldInput::Owner owner = service.heldInput().newOwner();

    auto message = readControlMessage(R"({"type":"remote-input","action":"mousedown"})");
    ASSERT_TRUE(message);
    handleControlMessage(service, *message, owner);

    EXPECT_FALSE(state.getRemoteAllowed());
    EXPECT_EQ(desktop.record.takeCalls(),
              (std::vector<Call>{{"mouse", kMouseLeftDown, 0}, {"mouse", kMouseLeftUp, 0}}));
    EXPECT_TRUE(service.heldInput().takeAll().empty());
}
