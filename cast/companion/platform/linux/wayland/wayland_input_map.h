#pragma once

#include "desktop/monitors.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace companion {

// One screen-cast stream of the remote-control session, as the portal
// describes it. KDE gives a size but no position.
struct PortalStream {
    std::uint32_t nodeId = 0;
    std::optional<std::int64_t> left, top;
    std::int64_t width = 0, height = 0;  // 0 when not given
};

// The stream that shows `target`. `monitors` are the session's monitors as
// they are now, in the order their streams were offered; streams that carry
// a position are matched by position, others by that order, the target by
// name (else by geometry).
std::optional<std::size_t> streamForMonitor(const std::vector<Monitor>& monitors,
                                            const std::vector<PortalStream>& streams, const Monitor& target);

struct StreamPoint {
    double x = 0;
    double y = 0;
    bool operator==(const StreamPoint&) const = default;
};

// A desktop position in the stream's own whole-pixel coordinates, clamped to
// the monitor: a point beyond the stream's edge lands on the neighbouring
// monitor or is refused, and fractions are rounded differently by each
// compositor.
StreamPoint streamPoint(const Monitor& monitor, const PortalStream& stream, std::int64_t x, std::int64_t y);

enum class DesktopKind { Gnome, Kde, Other };
// From XDG_CURRENT_DESKTOP, a colon-separated list such as "ubuntu:GNOME".
DesktopKind desktopKindFrom(std::string_view currentDesktop);

// How one cursor move reaches the compositor: an absolute point on one
// stream, then a relative move by (dx, dy) where the absolute one cannot
// reach the target.
struct PointerPlan {
    std::size_t stream = 0;
    StreamPoint absolute;
    double dx = 0;
    double dy = 0;
    bool operator==(const PointerPlan&) const = default;
};

// KDE's portal (5.27) puts every absolute move in the rectangle its last
// stream's monitor had when the session started, whichever stream is named;
// there the move aims at the nearest point of that rectangle and a relative
// move covers the rest. A monitor with no stream (left out by the user) is
// reached the same way from a stream that carries its position. `monitors`
// are the session's monitors now, `atStart` as they were at its start, both
// in stream order. Null when `target` cannot be reached.
std::optional<PointerPlan> planPointer(DesktopKind kind, const std::vector<Monitor>& monitors,
                                       const std::vector<Monitor>& atStart,
                                       const std::vector<PortalStream>& streams, const Monitor& target,
                                       std::int64_t x, std::int64_t y);

// One key of the compositor's keymap (first layout): its xkb keycode and the
// first keysym of its first two levels.
struct KeymapKey {
    std::uint32_t keycode = 0;
    std::uint32_t plain = 0;
    std::uint32_t shifted = 0;
};

struct KeyChoice {
    enum class Route { None, Keysym, Keycode };
    Route route = Route::None;
    std::uint32_t code = 0;  // a keysym, or an evdev keycode
    bool operator==(const KeyChoice&) const = default;
};

// How the key of `vk` (one that does not move with the layout) reaches the
// desktop: by evdev keycode where a key of the keymap types its keysym, by
// keysym where none does and the compositor can type it, not at all
// otherwise. An empty keymap (not read yet) trusts the keysym.
KeyChoice chooseKey(DesktopKind kind, std::uint8_t vk, const std::vector<KeymapKey>& keymap);

}  // namespace companion
