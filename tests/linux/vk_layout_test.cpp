#include "platform/linux/vk_layout.h"
#include "platform/linux/wayland/seat_keymap.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace companion;

namespace {

// A keymap compiled by xkbcommon from the system's own layout data, as a
// compositor announces it.
struct Keymap {
    explicit Keymap(const char* layouts, const char* variants = "", const char* rules = "evdev") {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        xkb_rule_names names{rules, "pc105", layouts, variants, ""};
        map = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        xkb_context_unref(context);
        if (map == nullptr) return;
        char* text = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1);
        seat = SeatKeymap::compile(text);
        std::free(text);
    }
    ~Keymap() { xkb_keymap_unref(map); }

    // What the key chosen for vk types at its first level in `layout`.
    std::string typed(std::uint8_t vk, std::uint32_t layout) const {
        const EvdevKey key = seat->keyFor(vk, layout);
        if (key == kNoKey) return "-";
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(map, key + kXkbKeycodeOffset, layout, 0, &syms) < 1) return "?";
        char name[64];
        xkb_keysym_get_name(syms[0], name, sizeof name);
        return name;
    }

    xkb_keymap* map = nullptr;
    std::shared_ptr<const SeatKeymap> seat;
};

// Expected: what the same code types on Windows with no modifier, from
// Microsoft's kbdus/kbdgr/kbdfr sources (dead keys named as xkb names them).
TEST(VkLayout, CodesTypeWhatWindowsTypesUnderTheSameLayout) {
    const Keymap us("us"), de("de"), fr("fr"), usDe("us,de"), deNodead("de", "nodeadkeys"), ch("ch"),
        ru("ru");
    // Keycodes other than evdev's (an X server with the old xfree86 set).
    const Keymap deXfree86("de", "", "base");
    struct Case {
        const char* name;
        const Keymap& keymap;
        std::uint32_t layout;
        std::uint8_t vk;
        const char* typed;
    } cases[] = {
        {"us Y", us, 0, 'Y', "y"},
        {"us OEM_1", us, 0, 0xBA, "semicolon"},
        {"us OEM_102", us, 0, 0xE2, "less"},  // pc105's key; Windows US types a backslash there
        {"us RMENU is Alt", us, 0, 0xA5, "Alt_R"},
        {"de Y", de, 0, 'Y', "y"},
        {"de Z", de, 0, 'Z', "z"},
        {"de OEM_1", de, 0, 0xBA, "udiaeresis"},
        {"de OEM_3", de, 0, 0xC0, "odiaeresis"},
        {"de OEM_7", de, 0, 0xDE, "adiaeresis"},
        {"de OEM_4", de, 0, 0xDB, "ssharp"},
        {"de OEM_6", de, 0, 0xDD, "dead_acute"},
        {"de OEM_5", de, 0, 0xDC, "dead_circumflex"},
        {"de OEM_2", de, 0, 0xBF, "numbersign"},
        {"de OEM_PLUS", de, 0, 0xBB, "plus"},
        {"de OEM_MINUS", de, 0, 0xBD, "minus"},
        {"de OEM_COMMA", de, 0, 0xBC, "comma"},
        {"de OEM_102", de, 0, 0xE2, "less"},
        {"de RMENU is AltGr", de, 0, 0xA5, "ISO_Level3_Shift"},
        {"de no dead keys OEM_5", deNodead, 0, 0xDC, "asciicircum"},
        {"de, xfree86 keycodes, RMENU", deXfree86, 0, 0xA5, "ISO_Level3_Shift"},
        {"de, xfree86 keycodes, Y", deXfree86, 0, 'Y', "y"},
        {"de, xfree86 keycodes, OEM_102", deXfree86, 0, 0xE2, "less"},
        {"fr 1", fr, 0, '1', "ampersand"},
        {"fr 2", fr, 0, '2', "eacute"},
        {"fr 7", fr, 0, '7', "egrave"},
        {"fr 9", fr, 0, '9', "ccedilla"},
        {"fr 0", fr, 0, '0', "agrave"},
        {"fr A", fr, 0, 'A', "a"},
        {"fr Q", fr, 0, 'Q', "q"},
        {"fr W", fr, 0, 'W', "w"},
        {"fr Z", fr, 0, 'Z', "z"},
        {"fr M", fr, 0, 'M', "m"},
        {"fr OEM_1", fr, 0, 0xBA, "dollar"},
        {"fr OEM_3", fr, 0, 0xC0, "ugrave"},
        {"fr OEM_4", fr, 0, 0xDB, "parenright"},
        {"fr OEM_5", fr, 0, 0xDC, "asterisk"},
        {"fr OEM_6", fr, 0, 0xDD, "dead_circumflex"},
        {"fr OEM_7", fr, 0, 0xDE, "twosuperior"},
        {"fr OEM_8", fr, 0, 0xDF, "exclam"},
        {"fr OEM_COMMA", fr, 0, 0xBC, "comma"},
        {"fr OEM_PERIOD", fr, 0, 0xBE, "semicolon"},
        {"fr OEM_2", fr, 0, 0xBF, "colon"},
        {"fr OEM_PLUS", fr, 0, 0xBB, "equal"},
        {"fr OEM_102", fr, 0, 0xE2, "less"},
        // No key carries it on French Windows: the key that types US's minus.
        {"fr OEM_MINUS", fr, 0, 0xBD, "minus"},
        {"us,de first layout Y", usDe, 0, 'Y', "y"},
        {"us,de second layout Y", usDe, 1, 'Y', "y"},
        {"us,de second layout Z", usDe, 1, 'Z', "z"},
        {"us,de second layout OEM_1", usDe, 1, 0xBA, "udiaeresis"},
        {"us,de first layout OEM_1", usDe, 0, 0xBA, "semicolon"},
        {"us,de past the last layout wraps", usDe, 3, 0xBA, "udiaeresis"},
        // Layouts without a carried table: letters where they are typed,
        // the rest on US positions.
        {"Swiss German Z", ch, 0, 'Z', "z"},
        {"Swiss German Y", ch, 0, 'Y', "y"},
        {"Swiss German OEM_1, US position", ch, 0, 0xBA, "odiaeresis"},
        {"Russian A, US position", ru, 0, 'A', "Cyrillic_ef"},
        {"keys that do not move go by keysym", de, 0, 0x0D, "-"},
        {"code without a key", fr, 0, 0xFF, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.keymap.seat, nullptr);
        EXPECT_EQ(c.keymap.typed(c.vk, c.layout), c.typed);
    }
}

TEST(VkLayout, LayoutsAreKnownByTheirXkbNames) {
    EXPECT_EQ(windowsLayoutNamed("German"), WindowsLayout::German);
    EXPECT_EQ(windowsLayoutNamed("German (no dead keys)"), WindowsLayout::German);
    EXPECT_EQ(windowsLayoutNamed("French"), WindowsLayout::French);
    EXPECT_EQ(windowsLayoutNamed("English (US)"), WindowsLayout::Us);
    // Same letters as German, other punctuation keys on Windows.
    EXPECT_EQ(windowsLayoutNamed("German (Switzerland)"), WindowsLayout::Other);
    EXPECT_EQ(windowsLayoutNamed(""), WindowsLayout::Other);
}

TEST(VkLayout, AKeymapThatDoesNotCompileGivesNone) {
    EXPECT_EQ(SeatKeymap::compile("xkb_keymap { nonsense"), nullptr);
}

}  // namespace
