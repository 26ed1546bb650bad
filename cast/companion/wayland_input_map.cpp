#include "wayland_input_map.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace companion {

std::optional<std::size_t> streamForMonitor(const std::vector<Monitor>& monitors,
                                            const std::vector<PortalStream>& streams, const Monitor& target) {
    for (std::size_t i = 0; i < streams.size(); ++i)
        if (streams[i].left && streams[i].top && *streams[i].left == target.Left && *streams[i].top == target.Top)
            return i;
    auto at = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) {
        return m.Left == target.Left && m.Top == target.Top && m.Width == target.Width &&
               m.Height == target.Height;
    });
    if (at == monitors.end()) return std::nullopt;
    auto index = static_cast<std::size_t>(at - monitors.begin());
    // One stream per monitor, offered in monitor order.
    if (streams.size() == monitors.size() && !streams[index].left) return index;
    // Otherwise only a size that no other stream has names the monitor.
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].left || streams[i].width != target.Width || streams[i].height != target.Height) continue;
        if (match) return std::nullopt;
        match = i;
    }
    return match;
}

StreamPoint streamPoint(const Monitor& monitor, const PortalStream& stream, std::int64_t x, std::int64_t y) {
    auto local = [](std::int64_t value, std::int64_t origin, std::int64_t size, std::int64_t streamSize) {
        // Differences of 64-bit values may overflow; the clamp only needs doubles.
        double offset = static_cast<double>(value) - static_cast<double>(origin);
        double last = static_cast<double>(std::max<std::int64_t>(size, 1) - 1);
        double clamped = std::clamp(offset, 0.0, last);
        // A scaled output's stream may count pixels differently from the layout.
        if (streamSize > 0 && size > 0 && streamSize != size)
            clamped = clamped * static_cast<double>(streamSize) / static_cast<double>(size);
        return clamped;
    };
    return {local(x, monitor.Left, monitor.Width, stream.width),
            local(y, monitor.Top, monitor.Height, stream.height)};
}

int wheelSteps(std::int32_t amount) {
    if (amount == 0) return 0;
    constexpr long kMaxSteps = 10;
    long steps = std::clamp(std::lround(std::fabs(static_cast<double>(amount)) / 120.0), 1L, kMaxSteps);
    // Windows counts forward (away from the user) as positive, Wayland as negative.
    return static_cast<int>(amount > 0 ? -steps : steps);
}

DesktopKind desktopKindFrom(std::string_view currentDesktop) {
    while (!currentDesktop.empty()) {
        std::size_t colon = currentDesktop.find(':');
        std::string_view name = currentDesktop.substr(0, colon);
        if (name == "GNOME") return DesktopKind::Gnome;
        if (name == "KDE") return DesktopKind::Kde;
        if (colon == std::string_view::npos) break;
        currentDesktop.remove_prefix(colon + 1);
    }
    return DesktopKind::Other;
}

namespace {

constexpr auto kKeysyms = [] {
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

bool isKeypadDigit(std::uint32_t sym) {
    return sym >= XKB_KEY_KP_0 && sym <= XKB_KEY_KP_9;
}

// Mutter finds no key for F13-F24 by keysym, and types keypad digits as
// Shift+KP_Begin; its keycodes work.
bool gnomeNeedsKeycode(std::uint32_t sym) {
    return (sym >= XKB_KEY_F13 && sym <= XKB_KEY_F24) || isKeypadDigit(sym);
}

// Evdev numbers its keys 8 below xkb.
constexpr std::uint32_t kEvdevOffset = 8;

}  // namespace

std::uint32_t keysymForVk(std::uint8_t vk) {
    return kKeysyms[vk];
}

KeyChoice chooseKey(DesktopKind kind, std::uint8_t vk, const std::vector<KeymapKey>& keymap) {
    const std::uint32_t sym = keysymForVk(vk);
    if (sym == 0) return {};
    // A keypad digit is the Num Lock level of its key; anything else must be
    // a key's own first level, or the compositor would add modifiers of its own.
    std::optional<std::uint32_t> keycode;
    for (const KeymapKey& key : keymap) {
        if (key.keycode < kEvdevOffset) continue;
        if (key.plain == sym || (isKeypadDigit(sym) && key.shifted == sym)) {
            keycode = key.keycode - kEvdevOffset;
            break;
        }
    }
    if (!keymap.empty() && !keycode) return {};
    if (kind == DesktopKind::Gnome && gnomeNeedsKeycode(sym)) {
        if (!keycode) return {};
        return {KeyChoice::Route::Keycode, *keycode};
    }
    return {KeyChoice::Route::Keysym, sym};
}

}  // namespace companion
