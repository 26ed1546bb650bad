#pragma once

#include "desktop/input_events.h"
#include "desktop/monitors.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

namespace companion {

enum class MessageType { Other, SelectMonitor, SetRemoteAllowed, RemoteInput };
enum class InputAction { None, Click, MouseDown, MouseUp, MouseMove, Scroll, KeyDown, KeyUp };

// The members of one control message as the JSON reading found them, before
// any of them means anything. A member that is absent or of another JSON type
// is left at its default; strings are kept only as the names they match.
struct ControlMembers {
    MessageType type = MessageType::Other;
    std::optional<double> monitorIndex;
    std::optional<bool> allowed;
    InputAction action = InputAction::None;
    std::optional<double> x;
    std::optional<double> y;
    MouseButton button = MouseButton::Left;
    std::optional<double> deltaY;
    std::optional<double> vk;

    bool operator==(const ControlMembers&) const = default;
};

// nullopt when the payload is not one JSON object (or null, read as an object
// without members), or holds a number beyond the range of a double. Members
// never read are checked for well-formedness and dropped; memory beyond the
// payload stays small whatever its size and shape.
std::optional<ControlMembers> readControlMembers(std::string_view payload);

// "select-monitor": the index truncated toward zero (absent: 0); none when it
// is beyond the 64-bit range, which selects nothing.
struct SelectMonitor {
    std::optional<std::int64_t> index;
    bool operator==(const SelectMonitor&) const = default;
};

// "set-remote-allowed": anything but true is false.
struct SetRemoteAllowed {
    bool allowed = false;
    bool operator==(const SetRemoteAllowed&) const = default;
};

// A point as fractions of the monitor acted on, as the web client sends it.
struct MonitorFraction {
    double x = 0;
    double y = 0;
    bool operator==(const MonitorFraction&) const = default;
};

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// The screen point of a fraction on a monitor with a size: each fraction
// times the monitor's width or height, truncated toward zero (saturating),
// added to its left or top with 64-bit wrap-around, then wrapped to 32 bits.
ScreenPoint pointOn(const MonitorFraction& at, const Monitor& monitor);

// "remote-input", in the desktop's terms.
struct RemoteInput {
    InputAction action = InputAction::None;
    // Where the pointer goes first; none unless both x and y are numbers.
    std::optional<MonitorFraction> at;
    MouseButton button = MouseButton::Left;
    // The wheel amount: deltaY truncated, its sign turned (the web client's
    // positive deltaY scrolls down, the wheel's positive turns it forward).
    std::optional<std::int32_t> wheel;
    // The key: the low byte of vk truncated; none when vk is absent or 0.
    std::optional<VirtualKey> key;

    bool operator==(const RemoteInput&) const = default;
};

// Well-formed, but of no type the channel knows: nothing to do.
struct UnknownMessage {
    bool operator==(const UnknownMessage&) const = default;
};

// One control message, read and decoded once: one record per type.
using ControlMessage = std::variant<UnknownMessage, SelectMonitor, SetRemoteAllowed, RemoteInput>;

// The message the members make, by their "type".
ControlMessage decodeControlMessage(const ControlMembers& members);
// The members read as remote input, whatever their type.
RemoteInput decodeRemoteInput(const ControlMembers& members);

// Read and decoded: nullopt as readControlMembers.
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
