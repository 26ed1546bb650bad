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

// How many of a monitor's own pixels (those of its current mode, which a
// screen cast of it shows) one pixel of the desktop layout spans, along the
// layout's x and y; and the whole-number scale the compositor announces for
// the output (wl_output's, 2 for 1.5 as well).
struct PixelScale {
    double x = 1;
    double y = 1;
    double output = 1;
    bool operator==(const PixelScale&) const = default;
};

// From an output's current mode, its size in the layout, its wl_output
// transform (odd values turn it by a quarter) and its wl_output scale. 1
// where a size is unknown.
PixelScale pixelScaleOf(std::int64_t modeWidth, std::int64_t modeHeight, std::int64_t layoutWidth,
                        std::int64_t layoutHeight, std::int32_t transform, std::int32_t outputScale);

// A desktop position as an offset from the monitor's top left corner,
// clamped to the monitor (a point beyond its edge would land on the
// neighbouring monitor, or be dropped), then multiplied by `scale`.
StreamPoint streamPoint(const Monitor& monitor, PixelScale scale, std::int64_t x, std::int64_t y);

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
    // False when the relative move would not land: the point is refused.
    bool lands = true;
    bool operator==(const PointerPlan&) const = default;
};

// What each portal reads, measured on the real compositors:
// - KDE (portal 5.27, KWin 5.27): every absolute move, whichever stream is
//   named, is an offset in layout (logical) pixels from the top left corner
//   of the last stream's monitor as it was when the session started, kept
//   inside that monitor (negative offsets are dropped, larger ones clamped).
//   The stream's size is the monitor's mode (2560x1440 at scale 1.5 shows
//   1707x960 in the layout) and does not matter. So the move aims at the
//   nearest point of that rectangle and a relative move covers the rest.
// - GNOME (mutter 43): a point on a monitor's own stream, in the monitor's
//   own pixels, divided by its scale in the logical layout mode and taken
//   as it is in the default (physical) mode, where layout pixels are the
//   monitor's own pixels. The stream's size is the layout size, not the
//   stream's pixels: scale 2 in the logical mode shows 960x540 for a
//   1920x1080 mode. So the point is the layout offset times `scales`.
//   But mutter drops absolute points beyond a box at the stream's corner
//   that shrinks with the scales: alone at 1.5 in the logical mode, stream
//   points up to 1279x719 of 1920x1080; in the physical mode beside a
//   monitor at 2, up to 640x511 of an unscaled 1280x1024 (while the one at
//   2 takes its whole 1920x1080). The absolute move stays inside the
//   stream's size as given times the monitor's own scale over the largest
//   of any monitor, and a relative move in layout pixels covers the rest:
//   mutter takes those exactly in the logical mode. In the physical mode
//   beside a scaled monitor they lose the pointer (it shows on no window),
//   so a point beyond the box there is refused (`lands` false); the scaled
//   monitor itself takes its whole stream.
// A monitor with no stream (left out by the user) is reached the same way
// from a stream that carries its position. `monitors` are the session's
// monitors now, `scales` theirs (missing: 1), `atStart` the monitors as they
// were at its start, all in stream order. Null when `target` cannot be
// reached.
std::optional<PointerPlan> planPointer(DesktopKind kind, const std::vector<Monitor>& monitors,
                                       const std::vector<PixelScale>& scales, const std::vector<Monitor>& atStart,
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
