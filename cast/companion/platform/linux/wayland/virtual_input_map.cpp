#include "platform/linux/wayland/virtual_input_map.h"

#include "platform/linux/vk_keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <limits>

namespace companion {

namespace {

struct Box {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};

std::optional<Box> layoutBox(const std::vector<Monitor>& monitors) {
    std::optional<Box> box;
    for (const Monitor& m : monitors) {
        if (m.Width < 1 || m.Height < 1) continue;
        const Box b{m.Left, m.Top, m.Left + m.Width, m.Top + m.Height};
        if (!box) {
            box = b;
            continue;
        }
        box->left = std::min(box->left, b.left);
        box->top = std::min(box->top, b.top);
        box->right = std::max(box->right, b.right);
        box->bottom = std::max(box->bottom, b.bottom);
    }
    return box;
}

const Monitor* findTarget(const std::vector<Monitor>& monitors, const Monitor& target) {
    for (const Monitor& m : monitors)
        if (!target.Name.empty() && m.Name == target.Name) return &m;
    for (const Monitor& m : monitors)
        if (m.Left == target.Left && m.Top == target.Top && m.Width == target.Width &&
            m.Height == target.Height)
            return &m;
    return nullptr;
}

// Parts of a pixel per unit of the extent: fine enough that one part is
// below what a client sees (1/256 of a pixel), coarse enough for 32 bits.
constexpr std::int64_t kParts = 1024;

struct Axis {
    std::uint32_t position = 0, extent = 0;
};

// `offset` whole pixels from the box's edge, on a box `size` pixels long.
Axis axis(std::int64_t offset, std::int64_t size) {
    std::int64_t parts = kParts;
    while (parts > 1 && size * parts > std::numeric_limits<std::uint32_t>::max())
        parts /= 2;
    if (size > std::numeric_limits<std::uint32_t>::max()) return {};
    const std::int64_t position = offset * parts + (parts > 1 ? 1 : 0);
    return {static_cast<std::uint32_t>(position), static_cast<std::uint32_t>(size * parts)};
}

}  // namespace

std::optional<VirtualPointerMotion> virtualPointerMotion(const std::vector<Monitor>& monitors,
                                                         const Monitor& target, std::int64_t x,
                                                         std::int64_t y) {
    const Monitor* now = findTarget(monitors, target);
    std::optional<Box> box = layoutBox(monitors);
    if (now == nullptr || now->Width < 1 || now->Height < 1 || !box) return std::nullopt;
    // The point where the chosen monitor is now, kept on it.
    const StreamPoint local = streamPoint(target, PixelScale{}, x, y);
    const auto px =
        now->Left + static_cast<std::int64_t>(std::min<double>(local.x, static_cast<double>(now->Width - 1)));
    const auto py =
        now->Top + static_cast<std::int64_t>(std::min<double>(local.y, static_cast<double>(now->Height - 1)));
    const Axis ax = axis(px - box->left, box->right - box->left);
    const Axis ay = axis(py - box->top, box->bottom - box->top);
    if (ax.extent == 0 || ay.extent == 0) return std::nullopt;
    return VirtualPointerMotion{ax.position, ay.position, ax.extent, ay.extent};
}

LayoutPoint placedAt(const std::vector<Monitor>& monitors, const VirtualPointerMotion& motion) {
    std::optional<Box> box = layoutBox(monitors);
    if (!box || motion.xExtent == 0 || motion.yExtent == 0) return {};
    const double width = static_cast<double>(box->right - box->left);
    const double height = static_cast<double>(box->bottom - box->top);
    return {width * (static_cast<double>(motion.x) / motion.xExtent) + static_cast<double>(box->left),
            height * (static_cast<double>(motion.y) / motion.yExtent) + static_cast<double>(box->top)};
}

namespace {

bool isKeypadNumber(std::uint32_t sym) {
    return (sym >= XKB_KEY_KP_0 && sym <= XKB_KEY_KP_9) || sym == XKB_KEY_KP_Decimal;
}

// Evdev numbers its keys 8 below xkb.
constexpr std::uint32_t kEvdevOffset = 8;

}  // namespace

std::optional<std::uint32_t> virtualKeyboardKey(std::uint8_t vk, const std::vector<KeymapKey>& keymap) {
    const std::uint32_t sym = keysymForVk(vk);
    if (sym == 0) return std::nullopt;
    for (const KeymapKey& key : keymap) {
        if (key.keycode < kEvdevOffset) continue;
        if (key.plain == sym || (isKeypadNumber(sym) && key.shifted == sym))
            return key.keycode - kEvdevOffset;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> virtualKeyboardKey(std::uint8_t vk, const SeatKeymap& keymap,
                                                std::uint32_t layout) {
    if (const EvdevKey key = keymap.keyFor(vk, layout); key != kNoKey) return key;
    return virtualKeyboardKey(vk, keymap.keys());
}

}  // namespace companion
