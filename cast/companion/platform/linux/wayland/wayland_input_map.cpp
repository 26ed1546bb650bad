#include "platform/linux/wayland/wayland_input_map.h"

#include "platform/linux/vk_keysyms.h"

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
    // A monitor keeps its name when the layout changes under a session.
    auto at = std::find_if(monitors.begin(), monitors.end(),
                           [&](const Monitor& m) { return !target.Name.empty() && m.Name == target.Name; });
    if (at == monitors.end())
        at = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) {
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
            clamped = std::floor(clamped * static_cast<double>(streamSize) / static_cast<double>(size));
        return clamped;
    };
    return {local(x, monitor.Left, monitor.Width, stream.width),
            local(y, monitor.Top, monitor.Height, stream.height)};
}

namespace {

// The target point, kept on its monitor, in layout coordinates.
StreamPoint layoutPoint(const Monitor& target, std::int64_t x, std::int64_t y) {
    const StreamPoint local = streamPoint(target, PortalStream{}, x, y);
    return {static_cast<double>(target.Left) + local.x, static_cast<double>(target.Top) + local.y};
}

// An absolute move to the point of `reachable` nearest to `to`, on stream
// `index`, and a relative move for the rest of the way.
PointerPlan planVia(std::size_t index, const PortalStream& stream, const Monitor& reachable, StreamPoint to) {
    auto nearest = [](double value, std::int64_t origin, std::int64_t size) {
        return std::clamp(value, static_cast<double>(origin),
                          static_cast<double>(origin + std::max<std::int64_t>(size, 1) - 1));
    };
    const double px = nearest(to.x, reachable.Left, reachable.Width);
    const double py = nearest(to.y, reachable.Top, reachable.Height);
    PointerPlan plan{index,
                     streamPoint(reachable, stream, static_cast<std::int64_t>(px), static_cast<std::int64_t>(py))};
    plan.dx = to.x - px;
    plan.dy = to.y - py;
    return plan;
}

// A monitor the user left out of the session is reached from the first
// stream whose monitor is known by its position.
std::optional<PointerPlan> planThroughShared(const std::vector<Monitor>& monitors,
                                             const std::vector<PortalStream>& streams, const Monitor& target,
                                             std::int64_t x, std::int64_t y) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (!streams[i].left || !streams[i].top) continue;
        for (const Monitor& m : monitors)
            if (m.Left == *streams[i].left && m.Top == *streams[i].top && m.Width > 0 && m.Height > 0)
                return planVia(i, streams[i], m, layoutPoint(target, x, y));
    }
    return std::nullopt;
}

}  // namespace

std::optional<PointerPlan> planPointer(DesktopKind kind, const std::vector<Monitor>& monitors,
                                       const std::vector<Monitor>& atStart,
                                       const std::vector<PortalStream>& streams, const Monitor& target,
                                       std::int64_t x, std::int64_t y) {
    std::optional<std::size_t> index = streamForMonitor(monitors, streams, target);
    if (!index) return planThroughShared(monitors, streams, target, x, y);
    const std::size_t last = streams.size() - 1;
    if (kind != DesktopKind::Kde || streams.size() != monitors.size())
        return PointerPlan{*index, streamPoint(target, streams[*index], x, y)};
    // The target point, already on its monitor, where that monitor is now.
    const StreamPoint local = streamPoint(target, PortalStream{}, x, y);
    const StreamPoint to{static_cast<double>(monitors[*index].Left) + local.x,
                         static_cast<double>(monitors[*index].Top) + local.y};
    const Monitor& reachable = atStart.size() == streams.size() ? atStart[last] : monitors[last];
    return planVia(last, streams[last], reachable, to);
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

KeyChoice chooseKey(DesktopKind kind, std::uint8_t vk, const std::vector<KeymapKey>& keymap) {
    const std::uint32_t sym = keysymForVk(vk);
    if (sym == 0) return {};
    // A keypad number is the Num Lock level of its key; anything else must be
    // a key's own first level, or the compositor would add modifiers of its own.
    std::optional<std::uint32_t> keycode;
    for (const KeymapKey& key : keymap) {
        if (key.keycode < kEvdevOffset) continue;
        // A layout whose numpad has a decimal comma (German) puts it where
        // others have the point: Windows types that comma for VK_DECIMAL too.
        const bool numLockLevel =
            key.shifted == sym || (sym == XKB_KEY_KP_Decimal && key.shifted == XKB_KEY_KP_Separator);
        if (key.plain == sym || (isKeypadNumber(sym) && numLockLevel)) {
            keycode = key.keycode - kEvdevOffset;
            break;
        }
    }
    // By keycode wherever the keymap has the key: the compositor then
    // applies its own layout, level and modifiers as for a real key.
    if (keycode) return {KeyChoice::Route::Keycode, *keycode};
    if (keymap.empty() ? kind == DesktopKind::Gnome && needsKeycode(kind, sym) : !keycode) return {};
    return {KeyChoice::Route::Keysym, sym};
}

}  // namespace companion
