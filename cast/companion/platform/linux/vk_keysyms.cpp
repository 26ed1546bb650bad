/*
 * Maps a Windows virtual-key code to a keysym through a 256-entry table built at compile time, so
 * a lookup is one array read. Letters and punctuation are the unshifted US symbols, the form
 * layoutKeys() needs when it searches a layout's first level.
 */
#include "platform/linux/vk_keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>

namespace companion {

namespace {

constexpr auto kKeysyms = [] {
    // Zero-filled first, so a code without an add() below yields 0, which keyTyping() in
    // vk_layout.cpp takes as no key.
    std::array<std::uint32_t, 256> byVk{};
    auto add = [&](std::uint8_t vk, std::uint32_t sym) { byVk[vk] = sym; };
    add(0x08, XKB_KEY_BackSpace);
    add(0x09, XKB_KEY_Tab);
    add(0x0C, XKB_KEY_Clear);
    add(0x0D, XKB_KEY_Return);
    add(0x10, XKB_KEY_Shift_L);
    add(0x11, XKB_KEY_Control_L);
    add(0x12, XKB_KEY_Alt_L);
    add(0x13, XKB_KEY_Pause);
    add(0x14, XKB_KEY_Caps_Lock);
    add(0x1B, XKB_KEY_Escape);
    add(0x20, XKB_KEY_space);
    add(0x21, XKB_KEY_Prior);
    add(0x22, XKB_KEY_Next);
    add(0x23, XKB_KEY_End);
    add(0x24, XKB_KEY_Home);
    add(0x25, XKB_KEY_Left);
    add(0x26, XKB_KEY_Up);
    add(0x27, XKB_KEY_Right);
    add(0x28, XKB_KEY_Down);
    add(0x2C, XKB_KEY_Print);
    add(0x2D, XKB_KEY_Insert);
    add(0x2E, XKB_KEY_Delete);
    for (std::uint32_t i = 0; i < 10; ++i)
        add(static_cast<std::uint8_t>(0x30 + i), XKB_KEY_0 + i);
    // Lower-case keysyms, as a letter key types them without Shift: 0x41 gives XKB_KEY_a, 0x5A
    // gives XKB_KEY_z.
    for (std::uint32_t i = 0; i < 26; ++i)
        add(static_cast<std::uint8_t>(0x41 + i), XKB_KEY_a + i);
    add(0x5B, XKB_KEY_Super_L);
    add(0x5C, XKB_KEY_Super_R);
    add(0x5D, XKB_KEY_Menu);
    for (std::uint32_t i = 0; i < 10; ++i)
        add(static_cast<std::uint8_t>(0x60 + i), XKB_KEY_KP_0 + i);
    add(0x6A, XKB_KEY_KP_Multiply);
    add(0x6B, XKB_KEY_KP_Add);
    add(0x6C, XKB_KEY_KP_Separator);
    add(0x6D, XKB_KEY_KP_Subtract);
    add(0x6E, XKB_KEY_KP_Decimal);
    add(0x6F, XKB_KEY_KP_Divide);
    for (std::uint32_t i = 0; i < 24; ++i)
        add(static_cast<std::uint8_t>(0x70 + i), XKB_KEY_F1 + i);
    add(0x90, XKB_KEY_Num_Lock);
    add(0x91, XKB_KEY_Scroll_Lock);
    // The generic code and the left one share a keysym (0x10 and 0xA0 both give Shift_L), so the
    // table cannot be inverted.
    add(0xA0, XKB_KEY_Shift_L);
    add(0xA1, XKB_KEY_Shift_R);
    add(0xA2, XKB_KEY_Control_L);
    add(0xA3, XKB_KEY_Control_R);
    add(0xA4, XKB_KEY_Alt_L);
    add(0xA5, XKB_KEY_Alt_R);
    add(0xBA, XKB_KEY_semicolon);
    add(0xBB, XKB_KEY_equal);
    add(0xBC, XKB_KEY_comma);
    add(0xBD, XKB_KEY_minus);
    add(0xBE, XKB_KEY_period);
    add(0xBF, XKB_KEY_slash);
    add(0xC0, XKB_KEY_grave);
    add(0xDB, XKB_KEY_bracketleft);
    add(0xDC, XKB_KEY_backslash);
    add(0xDD, XKB_KEY_bracketright);
    add(0xDE, XKB_KEY_apostrophe);
    return byVk;
}();

}  // namespace

std::uint32_t keysymForVk(std::uint8_t vk) {
    // No range check is needed: an 8-bit code cannot exceed 255, the last index.
    return kKeysyms[vk];
}

}  // namespace companion
