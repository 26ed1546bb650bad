/*
 * Checks how a point on a monitor becomes pointer input for a desktop portal, and how a Windows
 * key code becomes a keycode or keysym. streamForMonitor finds the target's stream, pixelScaleOf
 * and streamPoint deal with scaling, and planPointer gives the whole move: an absolute point on
 * one stream, then a relative rest where that stream cannot reach the target. The plan depends on
 * the DesktopKind, since KWin and mutter read absolute points differently. For keys, keysymForVk
 * gives the symbol and chooseKey looks for a key in the keymap that types it.
 */
#include "platform/linux/vk_keysyms.h"
#include "platform/linux/wayland/wayland_input_map.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <limits>

using namespace companion;

namespace {

// The second monitor begins where the first ends and is less tall, so points on the first below
// row 1023 have no counterpart beside them.
const std::vector<Monitor> kTwo = {Monitor{0, "Virtual-0", 0, 0, 1920, 1080, true},
                                   Monitor{1, "Virtual-1", 1920, 0, 1280, 1024, false}};
// As KDE offers them: one per output, in output order, sizes only.
const std::vector<PortalStream> kSizesOnly = {PortalStream{41, {}, {}, 1920, 1080},
                                              PortalStream{42, {}, {}, 1280, 1024}};

// A position decides first. Without one, equal counts pair streams and monitors by order, and with
// fewer streams a size has to be unique to decide. Where these fail there is no stream, since a
// guess could send input to the wrong monitor.
TEST(WaylandInputMap, StreamOfAMonitor) {
    // Same size as the one below, so that size alone cannot tell them apart.
    const Monitor left{0, "L", -1280, 0, 1280, 1024, false};
    const Monitor right{1, "R", 0, 0, 1280, 1024, true};
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        std::vector<PortalStream> streams;
        Monitor target;
        // Index into the streams, not a node id: with nodes 7 and 8 offered in that order, the
        // monitor at 0,0 gives 1.
        std::optional<std::size_t> want;
    } cases[] = {
        {"by order, first", kTwo, kSizesOnly, kTwo[0], 0},
        {"by order, second", kTwo, kSizesOnly, kTwo[1], 1},
        {"by position, offered in another order", kTwo,
         {PortalStream{7, 1920, 0, 1280, 1024}, PortalStream{8, 0, 0, 1920, 1080}}, kTwo[0], 1},
        {"a monitor unknown to the session", kTwo, kSizesOnly, Monitor{0, "X", 5000, 0, 800, 600, false},
         std::nullopt},
        {"fewer streams, one of that size", kTwo, {kSizesOnly[1]}, kTwo[1], 0},
        {"fewer streams, none of that size", kTwo, {kSizesOnly[1]}, kTwo[0], std::nullopt},
        {"fewer streams, two of that size: no guess", {left, right, kTwo[0]},
         {PortalStream{1, {}, {}, 1280, 1024}, PortalStream{2, {}, {}, 1280, 1024}}, right, std::nullopt},
        {"no streams", kTwo, {}, kTwo[0], std::nullopt},
        {"by name, after the layout changed",
         {Monitor{0, "Virtual-0", 1280, 0, 1920, 1080, false}, Monitor{1, "Virtual-1", 0, 0, 1280, 1024, true}},
         kSizesOnly, Monitor{0, "Virtual-1", 1920, 0, 1280, 1024, false}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(streamForMonitor(c.monitors, c.streams, c.target), c.want);
    }
}

TEST(WaylandInputMap, PixelScaleOfAnOutput) {
    struct Case {
        const char* name;
        // The scale is the mode's size over the layout's: 1920 / 1280 = 1.5. If either size is
        // missing the result stays 1, which also avoids dividing by zero.
        std::int64_t modeWidth, modeHeight, layoutWidth, layoutHeight;
        // An odd transform is a quarter turn and swaps the mode's sides before dividing: 1080 /
        // 540 and 1920 / 960 both give 2. The whole-number outputScale is passed through as the
        // third value, raised to 1 when it is lower.
        std::int32_t transform, outputScale;
        PixelScale want;
    } cases[] = {
        {"unscaled", 1920, 1080, 1920, 1080, 0, 1, {1, 1, 1}},
        {"scale 2", 1920, 1080, 960, 540, 0, 2, {2, 2, 2}},
        {"scale 1.5", 1920, 1080, 1280, 720, 0, 2, {1.5, 1.5, 2}},
        {"GNOME's physical layout: the mode itself", 1920, 1080, 1920, 1080, 0, 2, {1, 1, 2}},
        {"turned a quarter", 1920, 1080, 540, 960, 1, 2, {2, 2, 2}},
        {"turned half way", 1920, 1080, 960, 540, 2, 2, {2, 2, 2}},
        {"no mode announced", 0, 0, 1280, 720, 0, 1, {1, 1, 1}},
        {"no layout size", 1920, 1080, 0, 0, 0, 1, {1, 1, 1}},
        {"a scale below 1", 1920, 1080, 1920, 1080, 0, 0, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pixelScaleOf(c.modeWidth, c.modeHeight, c.layoutWidth, c.layoutHeight, c.transform,
                               c.outputScale),
                  c.want);
    }
}

// Clamping has to come before scaling. At 1.5 the far edge is first kept at 1279 and then becomes
// 1918.5; scaled first, 1280 would give 1920, one past the last pixel of a 1920 wide mode.
TEST(WaylandInputMap, PointsAreClampedToTheMonitorThenScaled) {
    const Monitor second = kTwo[1];
    // Shows that the clamp also precedes taking off the monitor's corner: -big - 1920 would
    // overflow.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        PixelScale scale;
        std::int64_t x, y;
        StreamPoint want;
    } cases[] = {
        {"top left", {}, 1920, 0, {0, 0}},
        {"inside", {}, 2000, 500, {80, 500}},
        {"one past the right and bottom edges", {}, 1920 + 1280, 1024, {1279, 1023}},
        {"on the neighbour to the left", {}, 1900, 5, {0, 5}},
        {"far out", {}, -big, big, {0, 1023}},
        {"scale 2", {2, 2}, 1920 + 641, 1, {1282, 2}},
        {"scale 1.5, the far edge", {1.5, 1.5}, 1920 + 1280, 1024, {1918.5, 1534.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(streamPoint(second, c.scale, c.x, c.y), c.want);
    }
}

// Rows measured on KWin 5.27 and mutter 43: where each desktop's portal puts
// a point, by layout, scales and target. The layout point is what the web
// client's fraction of the monitor becomes.
TEST(WaylandInputMap, EveryScaleOnEveryDesktop) {
    // KWin: two outputs, the second (last stream) at 1.5: 1920x1080 modes.
    const std::vector<Monitor> kdeMixed = {Monitor{0, "Virtual-0", 0, 0, 1920, 1080, true},
                                           Monitor{1, "Virtual-1", 1920, 0, 1280, 720, false}};
    // Sizes are in mode pixels, so the second stream says 1920x1080 while its monitor is 1280x720
    // in the layout. Order has to pair them, as size would not.
    const std::vector<PortalStream> kdeMixedStreams = {PortalStream{33, {}, {}, 1920, 1080},
                                                       PortalStream{35, {}, {}, 1920, 1080}};
    // KWin: one 2560x1440 output at 1.5 and at 2.
    const std::vector<Monitor> kde15 = {Monitor{0, "Virtual-0", 0, 0, 1707, 960, true}};
    // The stream is twice this size, yet the centre goes out as 640,360: KWin takes layout pixels,
    // so the scale must not be applied.
    const std::vector<Monitor> kde2 = {Monitor{0, "Virtual-0", 0, 0, 1280, 720, true}};
    const std::vector<PortalStream> kdeOne = {PortalStream{33, {}, {}, 2560, 1440}};
    // mutter, physical layout: Meta-0 at scale 2 keeps its 1920x1080 in the layout.
    const std::vector<Monitor> physical = {Monitor{0, "Meta-0", 0, 0, 1920, 1080, true},
                                           Monitor{1, "Meta-1", 1920, 0, 1280, 1024, false}};
    // Listed in the opposite order to the monitors, so plans for monitor 0 name stream 1. The
    // corners do the matching.
    const std::vector<PortalStream> physicalStreams = {PortalStream{36, 1920, 0, 1280, 1024},
                                                       PortalStream{34, 0, 0, 1920, 1080}};
    // mutter, logical layout: Meta-0 at 1.5 is 1280x720; its stream says so too.
    const std::vector<Monitor> logical = {Monitor{0, "Meta-0", 0, 0, 1280, 720, true},
                                          Monitor{1, "Meta-1", 1280, 0, 1280, 1024, false}};
    // At 1.5 the box around Meta-0 is 1280x720 in mode pixels. Layout point 852,479 becomes
    // 1278,718.5 and still fits. The far edge, kept at 1279,719, goes there too and leaves 427,240
    // for the relative move.
    const std::vector<PortalStream> logicalStreams = {PortalStream{34, 1280, 0, 1280, 1024},
                                                      PortalStream{36, 0, 0, 1280, 720}};
    // With no scale above 1 the box is as large as the stream, so no relative part is needed.
    const std::vector<PixelScale> one = {{1, 1}, {1, 1}};
    struct Case {
        const char* name;
        DesktopKind kind;
        std::vector<Monitor> monitors;
        std::vector<PixelScale> scales;
        std::vector<PortalStream> streams;
        // Index into the monitors, which can differ from the stream index in the plan.
        std::size_t target;
        std::int64_t x, y;
        // Stream index, absolute point on that stream, then the relative rest. For the unscaled
        // monitor beside one at scale 2 the box is half its 1280x1024, so the absolute part ends
        // at 639,511.
        PointerPlan want;
    } cases[] = {
        {"KDE, one output at 1.5: layout pixels", DesktopKind::Kde, kde15, {{2560.0 / 1707, 1.5}}, kdeOne, 0, 853,
         480, {0, {853, 480}, 0, 0}},
        {"KDE, one output at 1.5, far edge", DesktopKind::Kde, kde15, {{2560.0 / 1707, 1.5}}, kdeOne, 0, 1707, 960,
         {0, {1706, 959}, 0, 0}},
        {"KDE, one output at 2, centre", DesktopKind::Kde, kde2, {{2, 2}}, kdeOne, 0, 640, 360,
         {0, {640, 360}, 0, 0}},
        {"KDE, one output at 2, far edge", DesktopKind::Kde, kde2, {{2, 2}}, kdeOne, 0, 1280, 720,
         {0, {1279, 719}, 0, 0}},
        {"KDE, last stream at 1.5", DesktopKind::Kde, kdeMixed, {{1, 1}, {1.5, 1.5}}, kdeMixedStreams, 1,
         1920 + 640, 360, {1, {640, 360}, 0, 0}},
        {"KDE, first monitor through the scaled last", DesktopKind::Kde, kdeMixed, {{1, 1}, {1.5, 1.5}},
         kdeMixedStreams, 0, 960, 540, {1, {0, 540}, -960, 0}},
        {"KDE, first monitor below the scaled last's height", DesktopKind::Kde, kdeMixed, {{1, 1}, {1.5, 1.5}},
         kdeMixedStreams, 0, 960, 1000, {1, {0, 719}, -960, 281}},
        // mutter drops absolute points beyond a box at the stream's corner
        // (its size as given, times the monitor's own scale over the
        // largest, 2 here): an absolute move goes as far as that, a
        // relative one the rest.
        {"mutter physical, the scaled monitor: all of it", DesktopKind::Gnome, physical, {{1, 1, 2}, {1, 1, 1}},
         physicalStreams, 0, 1919, 1079, {1, {1919, 1079}, 0, 0}},
        {"mutter physical, the unscaled one, inside the box", DesktopKind::Gnome, physical, {{1, 1, 2}, {1, 1, 1}},
         physicalStreams, 1, 1920 + 100, 100, {0, {100, 100}, 0, 0}},
        {"mutter physical, the unscaled one, beyond the box", DesktopKind::Gnome, physical,
         {{1, 1, 2}, {1, 1, 1}}, physicalStreams, 1, 1920 + 640, 512, {0, {639, 511}, 1, 1, false}},
        {"mutter physical, none scaled: the whole stream", DesktopKind::Gnome, physical, one, physicalStreams, 1,
         1920 + 1279, 1023, {0, {1279, 1023}, 0, 0}},
        {"mutter logical, at 1.5, centre: the mode's pixels", DesktopKind::Gnome, logical,
         {{1.5, 1.5, 2}, {1, 1, 1}}, logicalStreams, 0, 640, 360, {1, {960, 540}, 0, 0}},
        {"mutter logical, at 1.5, the last point inside the box", DesktopKind::Gnome, logical,
         {{1.5, 1.5, 2}, {1, 1, 1}}, logicalStreams, 0, 852, 479, {1, {1278, 718.5}, 0, 0}},
        {"mutter logical, at 1.5, far edge", DesktopKind::Gnome, logical, {{1.5, 1.5, 2}, {1, 1, 1}},
         logicalStreams, 0, 1280, 720, {1, {1278, 718.5}, 427, 240}},
        {"mutter logical, the unscaled one", DesktopKind::Gnome, logical, {{1.5, 1.5, 2}, {1, 1, 1}},
         logicalStreams, 1, 1280 + 1279, 1023, {0, {639, 511}, 640, 512}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The monitors are passed twice, as the layout now and as the one the session started
        // with; here nothing has moved in between.
        EXPECT_EQ(planPointer(c.kind, c.monitors, c.scales, c.monitors, c.streams, c.monitors[c.target], c.x, c.y),
                  c.want);
    }
}

// On KDE the absolute part goes through the last stream, whichever monitor is meant. Point 100,200
// on the first monitor is nearest to 1920,200 on the last, which is 0,200 on its stream, and 100 -
// 1920 leaves -1820. The target's own clamp comes first: 99999,-5 becomes 1919,0 and leaves only
// -1.
TEST(WaylandInputMap, KdeReachesEarlierMonitorsThroughTheLastStream) {
    struct Case {
        const char* name;
        DesktopKind kind;
        Monitor target;
        std::int64_t x, y;
        PointerPlan want;
    } cases[] = {
        {"GNOME aims at the target's stream", DesktopKind::Gnome, kTwo[0], 100, 200, {0, {100, 200}, 0, 0}},
        {"KDE, on the last stream's monitor", DesktopKind::Kde, kTwo[1], 2000, 30, {1, {80, 30}, 0, 0}},
        {"KDE, first monitor: nearest point of the last, then the rest", DesktopKind::Kde, kTwo[0], 100, 200,
         {1, {0, 200}, -1820, 0}},
        {"KDE, below the last monitor's height", DesktopKind::Kde, kTwo[0], 5, 1070, {1, {0, 1023}, -1915, 47}},
        {"KDE, clamped on the target first", DesktopKind::Kde, kTwo[0], 99999, -5, {1, {0, 0}, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty list of scales counts as unscaled.
        EXPECT_EQ(planPointer(c.kind, kTwo, {}, kTwo, kSizesOnly, c.target, c.x, c.y), c.want);
    }
    // Without a stream there is nowhere to start, so there is no plan at all.
    EXPECT_EQ(planPointer(DesktopKind::Kde, kTwo, {}, kTwo, {}, kTwo[0], 0, 0), std::nullopt);
    // The layout changed under the session: the first stream's monitor now
    // stands right of the last one. The absolute move still lands where the
    // last monitor was at the start (1920,0), and the relative one goes on
    // from there to the first monitor's new place.
    const std::vector<Monitor> swapped = {Monitor{0, "Virtual-0", 1280, 0, 1920, 1080, false},
                                          Monitor{1, "Virtual-1", 0, 0, 1280, 1024, true}};
    // The point 2240,540 lies within the last monitor's place at the start, columns 1920 to 3199,
    // so the absolute move reaches it alone: 2240 - 1920 = 320.
    EXPECT_EQ(planPointer(DesktopKind::Kde, swapped, {}, kTwo, kSizesOnly, swapped[0], 1280 + 960, 540),
              (PointerPlan{1, {320, 540}, 0, 0}));
    // Column 1380 is left of that place, so the move lands on 1920 and goes back by 540.
    EXPECT_EQ(planPointer(DesktopKind::Kde, swapped, {}, kTwo, kSizesOnly, swapped[0], 1280 + 100, 20),
              (PointerPlan{1, {0, 20}, -540, 0}));
}

TEST(WaylandInputMap, AMonitorLeftOutIsReachedFromAStreamWithAPosition) {
    // GNOME: the user shared only the first of two monitors.
    const std::vector<Monitor> two = {Monitor{0, "Meta-0", 0, 0, 1920, 1080, true},
                                      Monitor{1, "Meta-1", 1920, 0, 1280, 1024, false}};
    const std::vector<PortalStream> first = {PortalStream{40, 0, 0, 1920, 1080}};
    struct Case {
        const char* name;
        std::vector<PortalStream> streams;
        Monitor target;
        std::int64_t x, y;
        // For the left out monitor the start is the nearest point of the shared one: 2560,512 is
        // reached from 1919,512 with 641 to go. A point beyond the target is first clamped on it,
        // so 9000,9000 becomes 3199,1023 and leaves 1280.
        std::optional<PointerPlan> want;
    } cases[] = {
        {"shared", first, two[0], 100, 200, PointerPlan{0, {100, 200}, 0, 0}},
        {"left out", first, two[1], 1920 + 640, 512, PointerPlan{0, {1919, 512}, 641, 0}},
        {"left out, below the shared one's edge", first, two[1], 1920, 1023, PointerPlan{0, {1919, 1023}, 1, 0}},
        {"left out, clamped to its own monitor", first, two[1], 9000, 9000, PointerPlan{0, {1919, 1023}, 1280, 0}},
        // A stream without a position gives no place to start from.
        {"no position", {PortalStream{40, std::nullopt, std::nullopt, 1920, 1080}}, two[1], 2000, 10, std::nullopt},
        {"no stream", {}, two[1], 2000, 10, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planPointer(DesktopKind::Gnome, two, {}, two, c.streams, c.target, c.x, c.y), c.want);
    }
    // The shared monitor at scale 2 (logical layout): the absolute part is in
    // its own pixels, as far as mutter takes them.
    const std::vector<Monitor> scaled = {Monitor{0, "Meta-0", 0, 0, 960, 540, true},
                                         Monitor{1, "Meta-1", 960, 0, 1280, 1024, false}};
    // The target is 1600,100. The box is 960x540 in the stream's pixels, and column 479 of the
    // layout, at 958, is the last to fit. Row 100 becomes 200. The rest is counted in layout
    // pixels: 1600 - 479 = 1121.
    EXPECT_EQ(planPointer(DesktopKind::Gnome, scaled, {{2, 2, 2}, {1, 1, 1}}, scaled,
                          {PortalStream{40, 0, 0, 960, 540}}, scaled[1], 960 + 640, 100),
              (PointerPlan{0, {958, 200}, 1121, 0}));
}

// The value is a colon-separated list, and one entry has to match in full and in the same case:
// "ubuntu:GNOME" counts, "gnome" and "GNOME-Flashback" do not.
TEST(WaylandInputMap, DesktopKind) {
    struct Case {
        const char* value;
        DesktopKind want;
    } cases[] = {
        {"GNOME", DesktopKind::Gnome}, {"ubuntu:GNOME", DesktopKind::Gnome}, {"KDE", DesktopKind::Kde},
        {"gnome", DesktopKind::Other}, {"GNOME-Flashback:X", DesktopKind::Other}, {"", DesktopKind::Other},
        {":", DesktopKind::Other},     {"sway", DesktopKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(desktopKindFrom(c.value), c.want);
    }
}

// Takes the ends of the ranges and the codes just outside them: 0x70 to 0x87 are 24 codes, F1 to
// F24, and 0x88 has no keysym, given as 0. Letters give the lower case keysym, the one their key
// types without Shift.
TEST(VkKeysyms, EachGroupOfTheTable) {
    struct Case {
        std::uint8_t vk;
        std::uint32_t want;
    } cases[] = {
        {0x41, XKB_KEY_a},      {0x5A, XKB_KEY_z},       {0x30, XKB_KEY_0},          {0x39, XKB_KEY_9},
        {0x70, XKB_KEY_F1},     {0x87, XKB_KEY_F24},     {0x60, XKB_KEY_KP_0},       {0x69, XKB_KEY_KP_9},
        {0x6E, XKB_KEY_KP_Decimal}, {0x25, XKB_KEY_Left}, {0x28, XKB_KEY_Down},      {0xA1, XKB_KEY_Shift_R},
        {0xA5, XKB_KEY_Alt_R},  {0xBA, XKB_KEY_semicolon}, {0xDE, XKB_KEY_apostrophe}, {0x0D, XKB_KEY_Return},
        {0x00, 0},              {0x07, 0},               {0x88, 0},                  {0xFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vk);
        EXPECT_EQ(keysymForVk(c.vk), c.want);
    }
}

// With a keymap at hand, a code goes out as the evdev keycode of a key that types its symbol, or
// not at all. The key's first symbol has to match; the keypad is the exception, where KP_1 is
// found as the second symbol of key 87, giving 79.
TEST(WaylandInputMap, KeyChoice) {
    // Part of a default us keymap: xkb keycodes, 8 above evdev's.
    const std::vector<KeymapKey> us = {
        {38, XKB_KEY_a, XKB_KEY_A},          {19, XKB_KEY_0, XKB_KEY_parenright},
        {36, XKB_KEY_Return, 0},             {133, XKB_KEY_Super_L, 0},
        {87, XKB_KEY_KP_End, XKB_KEY_KP_1},  {90, XKB_KEY_KP_Insert, XKB_KEY_KP_0},
        {191, XKB_KEY_XF86Tools, 0},         {67, XKB_KEY_F1, 0},
        {86, XKB_KEY_KP_Add, 0},             {47, XKB_KEY_semicolon, XKB_KEY_colon},
    };
    using Route = KeyChoice::Route;
    struct Case {
        const char* name;
        DesktopKind kind;
        std::uint8_t vk;
        // Empty means not read yet. The keysym is then sent instead, except for keypad digits on
        // GNOME, which give no choice.
        std::vector<KeymapKey> keymap;
        // An empty choice means that nothing is sent. F13 as the shifted symbol of the A key ends
        // so, since pressing that key alone would type an a, and so does keycode 5, which is too
        // low to take 8 from.
        KeyChoice want;
    } cases[] = {
        {"letter", DesktopKind::Kde, 0x41, us, {Route::Keycode, 30}},
        {"digit", DesktopKind::Gnome, 0x30, us, {Route::Keycode, 11}},
        {"Super", DesktopKind::Kde, 0x5B, us, {Route::Keycode, 125}},
        {"punctuation", DesktopKind::Other, 0xBA, us, {Route::Keycode, 39}},
        {"keypad digit on KDE, by its key", DesktopKind::Kde, 0x61, us, {Route::Keycode, 79}},
        {"keypad digit on GNOME, by its key", DesktopKind::Gnome, 0x60, us, {Route::Keycode, 82}},
        {"keypad digit elsewhere, by its key", DesktopKind::Other, 0x61, us, {Route::Keycode, 79}},
        {"keypad digit, keymap not read yet", DesktopKind::Other, 0x61, {}, {Route::Keysym, XKB_KEY_KP_1}},
        {"keypad digit on GNOME, keymap not read yet", DesktopKind::Gnome, 0x61, {}, {}},
        {"keypad plus", DesktopKind::Kde, 0x6B, us, {Route::Keycode, 78}},
        {"keypad decimal comma", DesktopKind::Gnome, 0x6E, {{91, XKB_KEY_KP_Delete, XKB_KEY_KP_Separator}},
         {Route::Keycode, 83}},
        {"F13, in no key of the keymap", DesktopKind::Kde, 0x7C, us, {}},
        {"F13 with a key of its own, on GNOME", DesktopKind::Gnome, 0x7C, {{191, XKB_KEY_F13, 0}},
         {Route::Keycode, 183}},
        {"F13 with a key of its own, on KDE", DesktopKind::Kde, 0x7C, {{191, XKB_KEY_F13, 0}},
         {Route::Keycode, 183}},
        {"Return, not read yet", DesktopKind::Kde, 0x0D, {}, {Route::Keysym, XKB_KEY_Return}},
        {"Clear, in no key", DesktopKind::Kde, 0x0C, us, {}},
        {"a shifted symbol only: not its key's own", DesktopKind::Kde, 0x7C, {{38, XKB_KEY_a, XKB_KEY_F13}}, {}},
        {"a keycode below evdev's range", DesktopKind::Gnome, 0x7C, {{5, XKB_KEY_F13, 0}}, {}},
        {"code without a key", DesktopKind::Kde, 0xFF, us, {}},
        {"code 0", DesktopKind::Kde, 0x00, us, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseKey(c.kind, c.vk, c.keymap), c.want);
    }
}

}  // namespace
