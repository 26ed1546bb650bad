#pragma once

#include "desktop/input_events.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace companion {

enum class MessageType { Other, SelectMonitor, SetRemoteAllowed, RemoteInput };
enum class InputAction { None, Click, MouseDown, MouseUp, MouseMove, Scroll, KeyDown, KeyUp };

// One control message, read once: its type and the members the handlers use.
// A member that is absent or of another JSON type is left at its default;
// strings are kept only as the names they match.
struct ControlMessage {
    MessageType type = MessageType::Other;
    std::optional<double> monitorIndex;
    std::optional<bool> allowed;
    InputAction action = InputAction::None;
    std::optional<double> x;
    std::optional<double> y;
    MouseButton button = MouseButton::Left;
    std::optional<double> deltaY;
    std::optional<double> vk;

    bool operator==(const ControlMessage&) const = default;
};

// nullopt when the payload is not one JSON object (or null, read as an object
// without members), or holds a number beyond the range of a double. Members
// never read are checked for well-formedness and dropped; memory beyond the
// payload stays small whatever its size and shape.
std::optional<ControlMessage> readControlMessage(std::string_view payload);

// A message number truncated toward zero, when the result fits in T; nullopt
// for NaN and beyond T's range.
template <typename T>
std::optional<T> truncateInRange(double value) {
    const double truncated = std::trunc(value);
    const auto lowest = static_cast<double>(std::numeric_limits<T>::min());  // -2^(bits-1), exact
    if (!(truncated >= lowest && truncated < -lowest)) return std::nullopt;
    return static_cast<T>(truncated);
}

// The same, saturating: NaN gives 0, a value beyond the range T's minimum or
// maximum.
template <typename T>
T truncateSaturating(double value) {
    if (std::isnan(value)) return 0;
    if (auto inRange = truncateInRange<T>(value)) return *inRange;
    return value < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

inline std::int64_t truncateToInt64(double value) {
    return truncateSaturating<std::int64_t>(value);
}
inline std::int32_t truncateToInt32(double value) {
    return truncateSaturating<std::int32_t>(value);
}

}  // namespace companion
