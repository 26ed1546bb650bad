/*
 * Turns Windows-style input, meaning desktop points, wheel amounts and virtual-key codes, into
 * what a Wayland portal session takes. planPointer finds the target monitor's stream with
 * streamForMonitor, converts the point with streamPoint and, on KDE, may add a relative move.
 * chooseKey maps a virtual key to a keysym through a table built at compile time, then picks
 * keysym, evdev keycode or nothing from the desktop kind and the keymap. No state is kept between
 * calls.
 */
#include "wayland_input_map.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace companion {

std::optional<std::size_t> streamForMonitor(const std::vector<Monitor>& monitors,
                                            const std::vector<PortalStream>& streams, const Monitor& target) {
    // A stream that reports its position is matched on the top-left corner alone, so its size may
    // differ from the monitor's.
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
    // With four monitors and unplaced streams of 1920x1080, 1920x1080 and 2560x1440, a 2560x1440
    // target gives index 2. A 1920x1080 target matches twice and gives nothing, since a guess
    // could put the pointer on the wrong screen.
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].left || streams[i].width != target.Width || streams[i].height != target.Height) continue;
        if (match) return std::nullopt;
        match = i;
    }
    return match;
}

// Gives the point in the stream's own pixels, each axis by itself: the offset from the monitor's
// edge, clamped to the monitor, then scaled. With Left 1920, Width 2560 and a stream 1280 wide, x
// = 3000 has offset 1080 and becomes 1080 * 1280 / 2560 = 540.
StreamPoint streamPoint(const Monitor& monitor, const PortalStream& stream, std::int64_t x, std::int64_t y) {
    auto local = [](std::int64_t value, std::int64_t origin, std::int64_t size, std::int64_t streamSize) {
        // Differences of 64-bit values may overflow; the clamp only needs doubles.
        double offset = static_cast<double>(value) - static_cast<double>(origin);
        // A size of zero or less counts as one pixel; otherwise last would be below 0, and
        // std::clamp is undefined when its bounds are reversed.
        double last = static_cast<double>(std::max<std::int64_t>(size, 1) - 1);
        double clamped = std::clamp(offset, 0.0, last);
        // A scaled output's stream may count pixels differently from the layout.
        if (streamSize > 0 && size > 0 && streamSize != size)
            clamped = std::floor(clamped * static_cast<double>(streamSize) / static_cast<double>(size));
        return clamped;
    };
    return {local(x, monitor.Left, monitor.Width, stream.width),
            local(y, monitor.Top, monitor.Height, stream.height)};
}

std::optional<PointerPlan> planPointer(DesktopKind kind, const std::vector<Monitor>& monitors,
                                       const std::vector<PortalStream>& streams, const Monitor& target,
                                       std::int64_t x, std::int64_t y) {
    std::optional<std::size_t> index = streamForMonitor(monitors, streams, target);
    if (!index) return std::nullopt;
    // An index was found, so streams is not empty and the subtraction cannot wrap.
    const std::size_t last = streams.size() - 1;
    if (kind != DesktopKind::Kde || *index == last || streams.size() != monitors.size())
        return PointerPlan{*index, streamPoint(target, streams[*index], x, y)};
    // The target point in desktop coordinates, already on its monitor.
    const StreamPoint local = streamPoint(target, PortalStream{}, x, y);
    const double gx = static_cast<double>(target.Left) + local.x;
    const double gy = static_cast<double>(target.Top) + local.y;
    const Monitor& reachable = monitors[last];
    auto nearest = [](double value, std::int64_t origin, std::int64_t size) {
        return std::clamp(value, static_cast<double>(origin),
                          static_cast<double>(origin + std::max<std::int64_t>(size, 1) - 1));
    };
    const double px = nearest(gx, reachable.Left, reachable.Width);
    const double py = nearest(gy, reachable.Top, reachable.Height);
    // The pointer is placed on the last stream at the spot nearest the target, and dx and dy carry
    // it the rest of the way. With 1920x1080 monitors at Left 0 and Left 1920, the second one
    // last, the target point (500, 300) gives px = 1920, so the plan is (0, 300) on the last
    // stream with dx = -1420 and dy = 0.
    PointerPlan plan{last,
                     streamPoint(reachable, streams[last], static_cast<std::int64_t>(px),
                                 static_cast<std::int64_t>(py))};
    plan.dx = gx - px;
    plan.dy = gy - py;
    return plan;
}

int wheelSteps(std::int32_t amount) {
    if (amount == 0) return 0;
    constexpr long kMaxSteps = 10;
    // Rounds to whole notches of 120 and keeps the count within 1 to 10: 30 rounds to 0 but still
    // gives one step, 300 gives 3 and 5000 gives 10. Converting to double before fabs avoids
    // overflow on the smallest 32-bit value.
    long steps = std::clamp(std::lround(std::fabs(static_cast<double>(amount)) / 120.0), 1L, kMaxSteps);
    // Windows counts forward (away from the user) as positive, Wayland as negative.
    return static_cast<int>(amount > 0 ? -steps : steps);
}

DesktopKind desktopKindFrom(std::string_view currentDesktop) {
    // Takes the colon-separated names from left to right, and the first known one decides:
    // "ubuntu:GNOME" gives Gnome. The comparison is exact, so "gnome" ends as Other.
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

// Indexed by virtual-key code. Codes not added stay 0, which chooseKey takes as having no key. The
// generic modifier codes share the left-hand keysym, so 0x10 and 0xA0 both give Shift_L.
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

// The Num Lock level of the keypad: both known portals type these by keysym
// as Shift with the key's first level (KP_End for KP_1).
bool isKeypadNumber(std::uint32_t sym) {
    return (sym >= XKB_KEY_KP_0 && sym <= XKB_KEY_KP_9) || sym == XKB_KEY_KP_Decimal;
}

bool needsKeycode(DesktopKind kind, std::uint32_t sym) {
    // Mutter finds no key for F13-F24 by keysym ("No keycode found").
    return isKeypadNumber(sym) || (kind == DesktopKind::Gnome && sym >= XKB_KEY_F13 && sym <= XKB_KEY_F24);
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
    // A keypad number is the Num Lock level of its key; anything else must be
    // a key's own first level, or the compositor would add modifiers of its own.
    std::optional<std::uint32_t> keycode;
    for (const KeymapKey& key : keymap) {
        // A smaller code would wrap round to a huge value in the unsigned subtraction below.
        if (key.keycode < kEvdevOffset) continue;
        if (key.plain == sym || (isKeypadNumber(sym) && key.shifted == sym)) {
            keycode = key.keycode - kEvdevOffset;
            break;
        }
    }
    if (keycode && needsKeycode(kind, sym)) return {KeyChoice::Route::Keycode, *keycode};
    // With no keymap the keysym is still tried, except on GNOME for keys that need a keycode. With
    // a keymap, a symbol found on no key gives an empty choice. F13 on GNOME therefore goes out by
    // keycode when the keymap has it and not at all otherwise.
    if (keymap.empty() ? kind == DesktopKind::Gnome && needsKeycode(kind, sym) : !keycode) return {};
    return {KeyChoice::Route::Keysym, sym};
}

}  // namespace companion
