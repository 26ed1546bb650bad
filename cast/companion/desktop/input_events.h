#pragma once

#include <compare>
#include <cstdint>
#include <variant>

namespace companion {

enum class MouseButton { Left, Right, Middle };

// A key by its Windows virtual-key code, the web client's.
struct VirtualKey {
    std::uint8_t vk = 0;
    auto operator<=>(const VirtualKey&) const = default;
};

// What input can hold down: a mouse button or a key.
using Press = std::variant<MouseButton, VirtualKey>;

// A wheel amount in the web client's units (120 a notch, positive turns the
// wheel forward, away from the user) as whole notches with that sign: rounded
// to the nearest, at least one for any non-zero amount. A real wheel reports a
// few notches in one event at most (a free-spinning one about 8 in a 125 Hz
// report); more than ten is no wheel, and each notch holds the display that
// every other connection waits for, so ten is the most.
int wheelNotches(std::int32_t amount);

// The same notches where the system has no wheel amount, only clicks of
// button 4 (forward) or 5 (backward), |notches| of them.
inline unsigned int wheelButtonOf(int notches) {
    return notches > 0 ? 4u : 5u;
}

// The same notches as discrete axis steps where positive moves the content
// up, as turning the wheel toward the user does.
inline int wheelAxisStepsOf(int notches) {
    return -notches;
}

}  // namespace companion
