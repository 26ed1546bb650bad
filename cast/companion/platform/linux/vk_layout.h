#pragma once

// Which physical key a Windows virtual-key code names under the active
// keyboard layout. Windows gives a code to a key of its layout (German puts
// VK_Y on the key left of X, French VK_A where US has Q), and the program
// on the PC then types whatever the active layout puts on that key with the
// modifiers already held. Here the same key is pressed in the desktop's
// keymap. Shared by every Linux desktop; free of X11 and xkbcommon.

#include <array>
#include <cstdint>
#include <string_view>

namespace companion {

// A physical key by its evdev code: the xkb keycode minus 8, and for the
// main block of a PC keyboard also its Windows scan code.
using EvdevKey = std::uint16_t;
inline constexpr EvdevKey kNoKey = 0;
inline constexpr std::uint32_t kXkbKeycodeOffset = 8;

// The keys whose meaning moves with the layout: digits, letters and
// punctuation, the key between left Shift and Z, and the right Alt (AltGr
// where the layout has one). Evdev codes up to this bound.
inline constexpr EvdevKey kLayoutKeyLimit = 128;

// One layout (an xkb group) of the desktop's keymap, as far as the mapping
// needs it: its name (the xkb description, such as "German") and the keysym
// each key types at its first level in that group (0: nothing).
struct LayoutGroup {
    std::string_view name;
    std::array<std::uint32_t, kLayoutKeyLimit> plain{};
};

// xkb's name of a layout key ("AE01", "LSGT", "RALT"), empty for other
// keys: servers whose keycodes are not evdev's still name their keys alike.
std::string_view xkbKeyName(EvdevKey key);

// The Windows layouts whose tables the program carries.
enum class WindowsLayout { Us, German, French, Other };
WindowsLayout windowsLayoutNamed(std::string_view xkbName);

// The physical key of every virtual-key code in `group`, kNoKey for codes
// that do not move with the layout (those go by keysym) or that no key
// carries. Carried layouts use Windows' own table; other layouts put each
// letter on the key that types it and everything else where US Windows
// has it.
using VkKeys = std::array<EvdevKey, 256>;
VkKeys layoutKeys(const LayoutGroup& group);

}  // namespace companion
