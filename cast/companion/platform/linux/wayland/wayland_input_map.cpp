#include "platform/linux/wayland/wayland_input_map.h"

#include "platform/linux/vk_keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace companion {

namespace {

// Where `target` stands in `monitors`: by name, which a monitor keeps when
// the layout changes under a session, else by geometry.
std::optional<std::size_t> monitorIndex(const std::vector<Monitor>& monitors, const Monitor& target) {
    auto at = std::find_if(monitors.begin(), monitors.end(),
                           [&](const Monitor& m) { return !target.Name.empty() && m.Name == target.Name; });
    if (at == monitors.end())
        at = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) {
            return m.Left == target.Left && m.Top == target.Top && m.Width == target.Width &&
                   m.Height == target.Height;
        });
    if (at == monitors.end()) return std::nullopt;
    return static_cast<std::size_t>(at - monitors.begin());
}

}  // namespace

std::optional<std::size_t> streamForMonitor(const std::vector<Monitor>& monitors,
                                            const std::vector<PortalStream>& streams, const Monitor& target) {
    for (std::size_t i = 0; i < streams.size(); ++i)
        if (streams[i].left && streams[i].top && *streams[i].left == target.Left && *streams[i].top == target.Top)
            return i;
    std::optional<std::size_t> at = monitorIndex(monitors, target);
    if (!at) return std::nullopt;
    const std::size_t index = *at;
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

PixelScale pixelScaleOf(std::int64_t modeWidth, std::int64_t modeHeight, std::int64_t layoutWidth,
                        std::int64_t layoutHeight, std::int32_t transform, std::int32_t outputScale) {
    // wl_output's transforms 1, 3, 5 and 7 turn the output by 90 or 270 degrees.
    if (transform % 2 != 0) std::swap(modeWidth, modeHeight);
    auto ratio = [](std::int64_t mode, std::int64_t layout) {
        return mode > 0 && layout > 0 ? static_cast<double>(mode) / static_cast<double>(layout) : 1.0;
    };
    return {ratio(modeWidth, layoutWidth), ratio(modeHeight, layoutHeight),
            static_cast<double>(std::max(outputScale, 1))};
}

StreamPoint streamPoint(const Monitor& monitor, PixelScale scale, std::int64_t x, std::int64_t y) {
    auto local = [](std::int64_t value, std::int64_t origin, std::int64_t size, double factor) {
        // Differences of 64-bit values may overflow; the clamp only needs doubles.
        double offset = static_cast<double>(value) - static_cast<double>(origin);
        double last = static_cast<double>(std::max<std::int64_t>(size, 1) - 1);
        return std::clamp(offset, 0.0, last) * factor;
    };
    return {local(x, monitor.Left, monitor.Width, scale.x), local(y, monitor.Top, monitor.Height, scale.y)};
}

namespace {

// The target point, kept on its monitor, in layout coordinates.
StreamPoint layoutPoint(const Monitor& target, std::int64_t x, std::int64_t y) {
    const StreamPoint local = streamPoint(target, PixelScale{}, x, y);
    return {static_cast<double>(target.Left) + local.x, static_cast<double>(target.Top) + local.y};
}

// A monitor's scale, by either measure.
double scaleOf(const PixelScale& s) {
    return std::max({1.0, s.x, s.y, s.output});
}

// GNOME's physical layout mode with a scaled monitor: the compositor gives
// it a scale while the layout keeps its mode's pixels.
bool physicalWithScale(const std::vector<PixelScale>& scales) {
    return std::any_of(scales.begin(), scales.end(),
                       [](const PixelScale& s) { return s.output > 1 && s.x == 1 && s.y == 1; });
}

double largestScale(const std::vector<PixelScale>& scales) {
    double largest = 1;
    for (const PixelScale& s : scales)
        largest = std::max(largest, scaleOf(s));
    return largest;
}

// How far from its monitor's top left corner (in layout pixels) an absolute
// move on a stream goes: inside mutter's box (see planPointer), the stream's
// size as given times the monitor's own scale over `largest`, in the
// stream's pixels (`scale`). Without a stream size, or with no monitor
// scaled, the whole monitor.
StreamPoint absoluteReach(const Monitor& monitor, PixelScale scale, const PortalStream& stream, double largest) {
    const double own = scaleOf(scale);
    auto reach = [&](std::int64_t size, std::int64_t streamSize, double factor) {
        const double last = static_cast<double>(std::max<std::int64_t>(size, 1) - 1);
        if (streamSize <= 0 || largest <= 1) return last;
        const double box = std::floor(static_cast<double>(streamSize) * own / largest) - 1;
        return std::clamp(std::floor(box / factor), 0.0, last);
    };
    return {reach(monitor.Width, stream.width, scale.x), reach(monitor.Height, stream.height, scale.y)};
}

// An absolute move to the point of `reachable` nearest to `to` that a move
// on stream `index` reaches (`reach`, from its corner), in that stream's
// pixels (`scale` per layout pixel), and a relative move in layout pixels
// for the rest of the way.
PointerPlan planVia(std::size_t index, PixelScale scale, const Monitor& reachable, StreamPoint reach,
                    StreamPoint to) {
    auto nearest = [](double value, std::int64_t origin, double last) {
        const double start = static_cast<double>(origin);
        return std::clamp(value, start, start + last);
    };
    const double px = nearest(to.x, reachable.Left, reach.x);
    const double py = nearest(to.y, reachable.Top, reach.y);
    PointerPlan plan{index,
                     streamPoint(reachable, scale, static_cast<std::int64_t>(px), static_cast<std::int64_t>(py))};
    plan.dx = to.x - px;
    plan.dy = to.y - py;
    return plan;
}

PixelScale scaleAt(const std::vector<PixelScale>& scales, std::optional<std::size_t> index) {
    return index && *index < scales.size() ? scales[*index] : PixelScale{};
}

// A monitor the user left out of the session is reached from the first
// stream whose monitor is known by its position.
std::optional<PointerPlan> planThroughShared(const std::vector<Monitor>& monitors,
                                             const std::vector<PixelScale>& scales,
                                             const std::vector<PortalStream>& streams, const Monitor& target,
                                             std::int64_t x, std::int64_t y) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (!streams[i].left || !streams[i].top) continue;
        for (std::size_t m = 0; m < monitors.size(); ++m)
            if (monitors[m].Left == *streams[i].left && monitors[m].Top == *streams[i].top &&
                monitors[m].Width > 0 && monitors[m].Height > 0) {
                const PixelScale scale = scaleAt(scales, m);
                return planVia(i, scale, monitors[m],
                               absoluteReach(monitors[m], scale, streams[i], largestScale(scales)),
                               layoutPoint(target, x, y));
            }
    }
    return std::nullopt;
}

}  // namespace

std::optional<PointerPlan> planPointer(DesktopKind kind, const std::vector<Monitor>& monitors,
                                       const std::vector<PixelScale>& scales, const std::vector<Monitor>& atStart,
                                       const std::vector<PortalStream>& streams, const Monitor& target,
                                       std::int64_t x, std::int64_t y) {
    std::optional<std::size_t> index = streamForMonitor(monitors, streams, target);
    if (!index) return planThroughShared(monitors, scales, streams, target, x, y);
    if (kind != DesktopKind::Kde) {
        // Scales follow the monitors' order, which need not be the streams'.
        const PixelScale scale = scaleAt(scales, monitorIndex(monitors, target));
        PointerPlan plan = planVia(*index, scale, target,
                                   absoluteReach(target, scale, streams[*index], largestScale(scales)),
                                   layoutPoint(target, x, y));
        plan.lands = (plan.dx == 0 && plan.dy == 0) || !physicalWithScale(scales);
        return plan;
    }
    // KDE reads layout pixels, whatever the monitor's scale.
    const auto whole = [](const Monitor& m) {
        return StreamPoint{static_cast<double>(std::max<std::int64_t>(m.Width, 1) - 1),
                           static_cast<double>(std::max<std::int64_t>(m.Height, 1) - 1)};
    };
    if (streams.size() != monitors.size()) return PointerPlan{*index, streamPoint(target, PixelScale{}, x, y)};
    // The target point, already on its monitor, where that monitor is now.
    const StreamPoint local = streamPoint(target, PixelScale{}, x, y);
    const StreamPoint to{static_cast<double>(monitors[*index].Left) + local.x,
                         static_cast<double>(monitors[*index].Top) + local.y};
    const std::size_t last = streams.size() - 1;
    const Monitor& reachable = atStart.size() == streams.size() ? atStart[last] : monitors[last];
    return planVia(last, PixelScale{}, reachable, whole(reachable), to);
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
