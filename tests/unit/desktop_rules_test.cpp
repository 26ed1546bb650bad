#include "desktop/input_events.h"
#include "desktop/monitors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace companion;

// One wheel rule for every desktop: 120 a notch, rounded, at least one for a
// non-zero amount, at most ten; forward (positive) is button 4 on X11 and a
// negative discrete step on Wayland.
TEST(DesktopRules, WheelAmountToNotches) {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::int32_t amount;
        int notches;
        unsigned int x11Button;  // 0: no click at all
        int waylandSteps;
    } cases[] = {
        {0, 0, 0, 0},           {1, 1, 4, -1},          {-1, -1, 5, 1},         {119, 1, 4, -1},
        {-119, -1, 5, 1},       {120, 1, 4, -1},        {-120, -1, 5, 1},       {121, 1, 4, -1},
        {-121, -1, 5, 1},       {-59, -1, 5, 1},        {179, 1, 4, -1},        {180, 2, 4, -2},
        {-300, -3, 5, 3},       {1199, 10, 4, -10},     {1201, 10, 4, -10},     {-1201, -10, 5, 10},
        {100000, 10, 4, -10},   {kMax, 10, 4, -10},     {kMin, -10, 5, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        const int notches = wheelNotches(c.amount);
        EXPECT_EQ(notches, c.notches);
        if (c.x11Button != 0) {
            EXPECT_EQ(wheelButtonOf(notches), c.x11Button);
        }
        EXPECT_EQ(wheelAxisStepsOf(notches), c.waylandSteps);
    }
}

// Where the system names no primary, the first monitor at the origin is.
TEST(DesktopRules, PrimaryAtTheOriginWhereNoneIsNamed) {
    auto at = [](const char* name, std::int64_t left, std::int64_t top, bool primary = false) {
        return Monitor{0, name, left, top, 1920, 1080, primary};
    };
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        std::string primary;  // empty: none
    } cases[] = {
        {"a named primary stays", {at("A", 0, 0), at("B", 1920, 0, true)}, "B"},
        {"none at the origin", {at("A", -1920, 0), at("B", 1920, 0)}, ""},
        {"two at the origin: the first", {at("A", 1920, 0), at("B", 0, 0), at("C", 0, 0)}, "B"},
        {"one at the origin", {at("A", 1920, 0), at("B", 0, 0)}, "B"},
        {"none at all", {}, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        markPrimaryAtOrigin(c.monitors);
        std::string primaries;
        for (const Monitor& m : c.monitors)
            if (m.IsPrimary) primaries += m.Name;
        EXPECT_EQ(primaries, c.primary);
    }
}
