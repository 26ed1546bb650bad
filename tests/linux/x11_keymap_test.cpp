#include "platform/linux/x11/x11_keymap.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace companion::x11;

namespace {

// A server's keyboard map in memory; bind() changes it as the server would.
class FakeMapServer final : public KeyboardMapServer {
public:
    // Keycodes 8-13, two columns: 8 a/A, 9 Escape, 10 Shift_L, 11 and 12
    // spare, 13 the numpad's End/1 (its digit only at the second level).
    FakeMapServer() {
        map.minCode = 8;
        map.maxCode = 13;
        map.perCode = 2;
        map.syms = {XK_a,      XK_A,      XK_Escape, kNoSymbol, XK_Shift_L, kNoSymbol,
                    kNoSymbol, kNoSymbol, kNoSymbol, kNoSymbol, XK_KP_End,  XK_KP_1};
    }

    std::optional<KeyboardMap> read() override {
        ++reads;
        if (!readable) return std::nullopt;
        return map;
    }
    void bind(Keycode code, Keysym sym) override {
        binds.emplace_back(code, sym);
        map.set(code, sym);
    }
    Keycode keycodeOf(Keysym) override { return 99; }

    KeyboardMap map;
    std::vector<std::pair<Keycode, Keysym>> binds;
    int reads = 0;
    bool readable = true;
};

struct Step {
    Keysym sym;
    bool press;
    int keycode;  // what keycodeFor gives
};

// Runs the steps in order and reports each one's keycode.
std::vector<int> run(SpareKeys& keys, FakeMapServer& server, const std::vector<Step>& steps) {
    std::vector<int> codes;
    for (const Step& step : steps)
        codes.push_back(keys.keycodeFor(server, step.sym, step.press));
    return codes;
}

std::vector<int> expected(const std::vector<Step>& steps) {
    std::vector<int> codes;
    for (const Step& step : steps)
        codes.push_back(step.keycode);
    return codes;
}

using Binds = std::vector<std::pair<Keycode, Keysym>>;

}  // namespace

TEST(X11KeyTable, VirtualKeysToKeysyms) {
    const std::pair<int, Keysym> cases[] = {
        {0x41, XK_a},
        {0x5A, XK_z},
        {0x30, XK_0},
        {0x0D, XK_Return},
        {0x1B, XK_Escape},
        {0x10, XK_Shift_L},
        {0xA1, XK_Shift_R},
        {0x25, XK_Left},
        {0x60, XK_KP_0},
        {0x69, XK_KP_9},
        {0x6C, XK_KP_Separator},
        {0x70, XK_F1},
        {0x7C, XK_F13},
        {0x87, XK_F24},
        {0xBA, XK_semicolon},
        {0xDE, XK_apostrophe},
        {0x00, kNoSymbol},
        {0x07, kNoSymbol},
        {0x88, kNoSymbol},
        {0xFF, kNoSymbol},
    };
    for (const auto& [vk, sym] : cases) {
        SCOPED_TRACE(vk);
        EXPECT_EQ(keysymForVk(static_cast<std::uint8_t>(vk)), sym);
    }
}

TEST(SpareKeys, KeysymsOfTheMapUseTheirKeysAndOthersGetASpareOne) {
    FakeMapServer server;
    SpareKeys keys;
    const std::vector<Step> steps = {
        {XK_a, true, 8},     {XK_a, false, 8},      // on the map at the first level
        {XK_F13, true, 11},  {XK_F13, false, 11},   // the first spare keycode
        {XK_F13, true, 11},  {XK_F13, false, 11},   // the binding is kept
        {XK_KP_1, true, 12}, {XK_KP_1, false, 12},  // a second level does not count
        {XK_F14, true, 11},                         // no spare left: F13's binding is the oldest
    };
    EXPECT_EQ(run(keys, server, steps), expected(steps));
    EXPECT_EQ(server.binds, (Binds{{11, XK_F13}, {12, XK_KP_1}, {11, XK_F14}}));
    EXPECT_EQ(server.reads, 1);
}

TEST(SpareKeys, MovesTheLeastRecentlyUsedBindingWhoseKeyIsUp) {
    FakeMapServer server;
    SpareKeys keys;
    const std::vector<Step> steps = {
        {XK_F13, true, 11},  {XK_F13, false, 11},  // F13 on 11
        {XK_F14, true, 12},  {XK_F14, false, 12},  // F14 on 12
        {XK_F13, true, 11},  {XK_F13, false, 11},  // F13 used again: F14 is now the oldest
        {XK_F15, true, 12},  {XK_F15, false, 12},  // takes F14's keycode
        {XK_F13, true, 11},                        // F13 held down
        {XK_F16, true, 12},                        // F15 is older but F13 is down: F15's keycode
        {XK_F17, true, 0},                         // both held: no keycode, nothing bound
        {XK_F16, false, 12}, {XK_F13, false, 11}, {XK_F14, true, 11},  // F13's binding was used before F16's
    };
    EXPECT_EQ(run(keys, server, steps), expected(steps));
    EXPECT_EQ(server.binds, (Binds{{11, XK_F13}, {12, XK_F14}, {12, XK_F15}, {12, XK_F16}, {11, XK_F14}}));
}

TEST(SpareKeys, AReleaseGoesToTheKeycodeItsPressUsed) {
    FakeMapServer server;
    SpareKeys keys;
    EXPECT_EQ(keys.keycodeFor(server, XK_F13, true), 11);
    // Another client puts 'b' where F13 was bound, with the key still down.
    server.map.set(11, XK_b);
    keys.mapChanged();
    EXPECT_EQ(keys.keycodeFor(server, XK_F13, false), 11);
    // The binding went with the change: the next press binds anew.
    EXPECT_EQ(keys.keycodeFor(server, XK_F13, true), 12);
    EXPECT_EQ(keys.keycodeFor(server, XK_b, true), 11);
    // A release without a press looks the keysym up and binds nothing.
    EXPECT_EQ(keys.keycodeFor(server, XK_F20, false), 0);
    EXPECT_EQ(server.binds, (Binds{{11, XK_F13}, {12, XK_F13}}));
}

TEST(SpareKeys, RestoreEmptiesOnlyItsOwnBindingsAndBindsNothingAfterwards) {
    FakeMapServer server;
    SpareKeys keys;
    EXPECT_EQ(keys.keycodeFor(server, XK_F13, true), 11);
    EXPECT_EQ(keys.keycodeFor(server, XK_F14, true), 12);
    server.map.set(12, XK_c);  // someone else's change
    keys.mapChanged();
    keys.restore(server);
    EXPECT_EQ(server.binds, (Binds{{11, XK_F13}, {12, XK_F14}, {11, kNoSymbol}}));
    EXPECT_EQ(keys.keycodeFor(server, XK_F15, true), 0);
    EXPECT_EQ(keys.keycodeFor(server, XK_a, true), 8);
    EXPECT_EQ(server.binds.size(), 3u);
}

TEST(SpareKeys, AMapThatCannotBeReadLeavesItToTheServer) {
    FakeMapServer server;
    server.readable = false;
    SpareKeys keys;
    EXPECT_EQ(keys.keycodeFor(server, XK_F13, true), 99);
    EXPECT_TRUE(server.binds.empty());
    // A new connection reads the map again.
    server.readable = true;
    keys.reset();
    EXPECT_EQ(keys.keycodeFor(server, XK_F13, true), 11);
}
