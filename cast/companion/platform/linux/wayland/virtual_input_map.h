#pragma once

#include "desktop/monitors.h"
#include "platform/linux/wayland/seat_keymap.h"
#include "platform/linux/wayland/wayland_input_map.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace companion {

// The arguments of one absolute move of a virtual pointer that no output is
// bound to: the compositor places it at box.left + x / xExtent * box.width
// (likewise for y), the box being the union of every output's rectangle.
struct VirtualPointerMotion {
    std::uint32_t x = 0, y = 0, xExtent = 0, yExtent = 0;
    bool operator==(const VirtualPointerMotion&) const = default;
};

// The move that puts the pointer on the whole pixel (x, y) of `target`,
// kept on that monitor as on the other desktops. `monitors` are the outputs
// as they are now; the target is found among them by name (else by its
// geometry), so that a monitor moved since it was chosen is followed. Each
// axis is divided finer than a pixel and aimed a little past the pixel's
// edge: the compositor's division then never lands a hair short of it, on
// the neighbouring output. Null when the target is not among them.
std::optional<VirtualPointerMotion> virtualPointerMotion(const std::vector<Monitor>& monitors,
                                                         const Monitor& target, std::int64_t x,
                                                         std::int64_t y);

// Where the compositor puts a move, by the protocol's rule: for tests.
struct LayoutPoint {
    double x = 0, y = 0;
};
LayoutPoint placedAt(const std::vector<Monitor>& monitors, const VirtualPointerMotion& motion);

// The evdev code of the key that types `vk`'s keysym on its own (the key's
// first level; a keypad digit is its key's Num Lock level), in `keymap`.
// Null when no key of the keymap types it.
std::optional<std::uint32_t> virtualKeyboardKey(std::uint8_t vk, const std::vector<KeymapKey>& keymap);

// The evdev code of the key `vk` names in `layout` of the seat's keymap,
// as Windows assigns it under that layout; codes that do not move with the
// layout go by keysym, as above. Null when the keymap has no such key.
std::optional<std::uint32_t> virtualKeyboardKey(std::uint8_t vk, const SeatKeymap& keymap,
                                                std::uint32_t layout);

}  // namespace companion
