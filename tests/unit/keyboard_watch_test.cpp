/*
 * Replays timed Escape key events into a DoublePressDetector and records which key-downs it
 * reports as the end of a double press. Each row gets a fresh detector, so no press carries over
 * from one row to the next. Times are 32-bit milliseconds that wrap around.
 */
#include "control/keyboard_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace companion;

namespace {

// One Escape key event at a time on the input system's clock.
struct Step {
    bool down;
    std::uint32_t ms;
};
// down() and up() keep the table rows readable as a sequence of events.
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
    // In the wrap row the presses lie 0x00000050 - 0xFFFFFF00 = 0x150 = 336 ms apart in unsigned
    // 32-bit arithmetic, so they pair. In the last row, 900 after 1000 wraps to a huge gap and
    // does not.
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
                // A release carries no time to the detector; the 500 ms run from press to press.
                detector.keyUp();
            } else if (detector.keyDown(c.steps[i].ms)) {
                stops.push_back(static_cast<int>(i));
            }
        }
        // Comparing whole lists also catches a stop that comes too often.
        EXPECT_EQ(stops, c.stopsAt);
    }
}
