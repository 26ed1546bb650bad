/*
 * Checks how pointer moves and Windows key codes are turned into input for a Wayland virtual
 * pointer and virtual keyboard. A move goes through virtualPointerMotion and back through
 * placedAt, so the tests judge the layout point it lands on and not the encoded values. Keys are
 * looked up in keymaps that xkbcommon compiles from layout names and writes out as text. That text
 * is read either as a plain key list, searched by keysym, or as a SeatKeymap, which also knows the
 * active layout.
 */
#include "platform/linux/wayland/virtual_input_map.h"
#include "platform/linux/wayland/seat_keymap.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

using namespace companion;

namespace {

// A scaled monitor (its logical size) at the origin and one at a negative x.
const std::vector<Monitor> kSway = {Monitor{0, "HEADLESS-1", 0, 0, 1920, 1080, true},
                                    Monitor{1, "HEADLESS-2", -1280, 0, 1280, 1024, false}};

// Lands the move on the whole pixel wanted: never short of it (it would be
// on the pixel, or the output, before), and closer than a client can see.
void expectOnPixel(const std::vector<Monitor>& monitors, const VirtualPointerMotion& motion, double x,
                   double y) {
    // Wayland gives clients pointer positions in steps of 1/256, so an excess below 1/512 is less
    // than half a step.
    const LayoutPoint at = placedAt(monitors, motion);
    EXPECT_GE(at.x, x);
    EXPECT_LT(at.x, x + 1.0 / 512);
    EXPECT_GE(at.y, y);
    EXPECT_LT(at.y, y + 1.0 / 512);
}

TEST(VirtualInputMap, MovesLandOnTheWholePixelOfTheTargetKeptOnIt) {
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        // May carry an older position than the list does. The point's offset from this monitor's
        // corner is applied to the monitor of the same name: 10 from a corner at 0 becomes 1290
        // once that corner is at 1280.
        Monitor target;
        std::int64_t x, y;
        // The point after clamping. HEADLESS-2 spans -1280 to -1 across and 0 to 1023 down, so
        // 5,2000 is kept at -1,1023; column 0 would already be the other monitor.
        double wantX, wantY;
    } cases[] = {
        {"origin", kSway, kSway[0], 0, 0, 0, 0},
        {"inside", kSway, kSway[0], 960, 270, 960, 270},
        {"negative left edge", kSway, kSway[1], -1280, 0, -1280, 0},
        {"negative, inside", kSway, kSway[1], -640, 512, -640, 512},
        {"last pixel before the other monitor", kSway, kSway[1], -1, 1023, -1, 1023},
        {"beyond the right edge: kept on", kSway, kSway[1], 5, 2000, -1, 1023},
        {"beyond the left edge: kept on", kSway, kSway[0], -300, -5, 0, 0},
        {"followed by name after a move",
         {Monitor{0, "HEADLESS-1", 1280, 0, 1920, 1080, false},
          Monitor{1, "HEADLESS-2", 0, 0, 1280, 1024, true}},
         kSway[0],
         10,
         20,
         1290,
         20},
        {"odd sizes divide unevenly",
         {Monitor{0, "A", 0, 0, 49, 37, true}, Monitor{1, "B", 49, -3, 1231, 777, false}},
         Monitor{1, "B", 49, -3, 1231, 777, false},
         50,
         -2,
         50,
         -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<VirtualPointerMotion> motion = virtualPointerMotion(c.monitors, c.target, c.x, c.y);
        // The motion is dereferenced next, so a missing one has to end the test here.
        ASSERT_TRUE(motion);
        expectOnPixel(c.monitors, *motion, c.wantX, c.wantY);
    }
}

TEST(VirtualInputMap, EveryPixelOfAnUnevenLayoutIsReachedExactly) {
    const std::vector<Monitor> monitors = {Monitor{0, "A", -1366, -7, 1366, 768, false},
                                           Monitor{1, "B", 0, 0, 2561, 1441, true}};
    // Takes every seventh column on each monitor's top row. The layout is 1366 + 2561 = 3927 wide
    // and starts at a negative corner, so rounding down anywhere would show as a point short of
    // its pixel.
    for (const Monitor& m : monitors)
        for (std::int64_t x = m.Left; x < m.Left + m.Width; x += 7) {
            std::optional<VirtualPointerMotion> motion = virtualPointerMotion(monitors, m, x, m.Top);
            ASSERT_TRUE(motion);
            const LayoutPoint at = placedAt(monitors, *motion);
            ASSERT_GE(at.x, static_cast<double>(x)) << x;
            ASSERT_LT(at.x, static_cast<double>(x) + 1.0 / 512) << x;
        }
}

TEST(VirtualInputMap, NothingToReach) {
    EXPECT_FALSE(virtualPointerMotion({}, kSway[0], 0, 0));
    // The point lies on the target as given, but no monitor in the list has its name.
    EXPECT_FALSE(virtualPointerMotion(kSway, Monitor{0, "gone", 5000, 0, 800, 600, false}, 5000, 0));
    // A layout too wide for the protocol's 32 bits even at one part a pixel.
    const std::int64_t huge = std::int64_t{1} << 33;
    // 2^33 is twice what 32 bits can count, so not even whole pixels fit.
    const std::vector<Monitor> wide = {Monitor{0, "W", 0, 0, huge, 10, true}};
    EXPECT_FALSE(virtualPointerMotion(wide, wide[0], 0, 0));
    // Wide, but within: coarser parts, still on the pixel.
    const std::vector<Monitor> large = {Monitor{0, "L", 0, 0, 100000, 10, true}};
    // The last pixel of the layout, where a rounding error has the most distance to build up. The
    // upper bound is a full pixel here, not 1/512.
    std::optional<VirtualPointerMotion> motion = virtualPointerMotion(large, large[0], 99999, 9);
    ASSERT_TRUE(motion);
    EXPECT_GE(placedAt(large, *motion).x, 99999.0);
    EXPECT_LT(placedAt(large, *motion).x, 100000.0);
}

// The layout has to be one that the installed XKB data can compile, as the result goes into a
// string unchecked. A list such as "us,de" gives one keymap with two layouts.
std::string keymapOf(const char* layout) {
    // Keeps the XKB_DEFAULT_* environment variables out, so the fields left null take the
    // library's defaults and not the test machine's settings.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_rule_names names{};
    names.layout = layout;
    xkb_keymap* map = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string result = text;
    // xkbcommon hands the text over to the caller, who frees it; the string above already has its
    // own copy.
    std::free(text);
    xkb_keymap_unref(map);
    xkb_context_unref(context);
    return result;
}

TEST(VirtualInputMap, KeysAreTheKeymapsOwnKeys) {
    const std::vector<KeymapKey> us = keymapKeysFrom(keymapOf("us"));
    const std::vector<KeymapKey> de = keymapKeysFrom(keymapOf("de"));
    // With an empty list the rows that expect no key would pass without testing anything.
    ASSERT_FALSE(us.empty());
    ASSERT_FALSE(de.empty());
    struct Case {
        const char* name;
        const std::vector<KeymapKey>& keymap;
        std::uint8_t vk;
        // Eight below the xkb keycode. A numpad digit is found although it is only its key's
        // second symbol, while the German semicolon, also on a shifted level, gives no key.
        std::optional<std::uint32_t> want;  // evdev code
    } cases[] = {
        {"A", us, 0x41, 30},
        {"Z, US", us, 0x5A, 44},
        {"Z, German: where Y is in the US", de, 0x5A, 21},
        {"Y, German", de, 0x59, 44},
        {"Shift", us, 0x10, 42},
        {"right Alt", us, 0xA5, 100},
        {"numpad 1: the key of KP_End", us, 0x61, 79},
        {"semicolon, US", us, 0xBA, 39},
        {"semicolon, German: a shifted level only", de, 0xBA, std::nullopt},
        {"F13: no key types it", us, 0x7C, std::nullopt},
        {"no key at all", us, 0xFF, std::nullopt},
        {"keymap not read", {}, 0x41, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(virtualKeyboardKey(c.vk, c.keymap), c.want);
    }
}

// A code presses the key Windows assigns to it in the active layout; the
// rest go by keysym as above.
TEST(VirtualInputMap, KeysFollowTheLayout) {
    const auto us = SeatKeymap::compile(keymapOf("us"));
    const auto de = SeatKeymap::compile(keymapOf("de"));
    const auto fr = SeatKeymap::compile(keymapOf("fr"));
    const auto usDe = SeatKeymap::compile(keymapOf("us,de"));
    // Checked before the table below dereferences them. Its rows hold references, so these
    // pointers must outlive it.
    ASSERT_TRUE(us && de && fr && usDe);
    struct Case {
        const char* name;
        const SeatKeymap& keymap;
        // Index of the active layout within the keymap. In "us,de" the code for Y gives key 21 at
        // index 0 and key 44 at index 1.
        std::uint32_t layout;
        std::uint8_t vk;
        // The same 0xBA that finds no key by keysym in German gives 26 here, because the layout's
        // own assignment is asked first.
        std::optional<std::uint32_t> want;  // evdev code
    } cases[] = {
        {"OEM_1, US: the semicolon key", *us, 0, 0xBA, 39},
        {"OEM_1, German: the key of u umlaut", *de, 0, 0xBA, 26},
        {"OEM_102, German: the <>| key", *de, 0, 0xE2, 86},
        {"RMENU, German: AltGr's key", *de, 0, 0xA5, 100},
        {"Z, German", *de, 0, 0x5A, 21},
        {"1, French: the key of &", *fr, 0, 0x31, 2},
        {"A, French: where Q is in the US", *fr, 0, 0x41, 16},
        {"M, French: right of L", *fr, 0, 0x4D, 39},
        {"Y, us,de with US active", *usDe, 0, 0x59, 21},
        {"Y, us,de with German active", *usDe, 1, 0x59, 44},
        {"F1 by keysym", *de, 0, 0x70, 59},
        {"numpad 1 by keysym", *fr, 0, 0x61, 79},
        {"F13: no key types it", *de, 0, 0x7C, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(virtualKeyboardKey(c.vk, c.keymap, c.layout), c.want);
    }
}

}  // namespace
