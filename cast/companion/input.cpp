/*
 * Turns a control message into cursor, mouse and keyboard events on the Desktop. The cursor is
 * placed first, from fractions of the target monitor's size, so that a click or scroll in the same
 * message lands there. Presses and releases are mirrored in the shared HeldInput, whose items
 * releaseHeldInput later turns back into release events. Exceptions end in a log line instead of
 * reaching the caller.
 */
#include "input.h"

#include "desktop.h"
#include "helper_state.h"
#include "log.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

namespace companion {

namespace {

// The release half doubles as the code HeldInput keeps, so a held button can be let go without
// knowing which one it was.
struct ButtonFlags {
    std::uint32_t press;
    std::uint32_t release;
};

// A missing or unknown button name counts as left, since an empty optional equals neither string.
ButtonFlags chooseButton(const ControlMessage& message) {
    auto button = stringMember(message, "button");
    if (button == "right") return {kMouseRightDown, kMouseRightUp};
    if (button == "middle") return {kMouseMiddleDown, kMouseMiddleUp};
    return {kMouseLeftDown, kMouseLeftUp};
}

// The monitor this message acts on: the active one, or when that has no size
// a fresh enumeration's primary (else first) monitor, used for this message only.
Monitor targetMonitor(Desktop& desktop, HelperState& state) {
    Monitor target = state.getActiveMonitor();
    if (target.Width >= 1 && target.Height >= 1) return target;
    std::vector<Monitor> monitors = GetMonitors(desktop);
    for (const Monitor& m : monitors)
        if (m.IsPrimary) return m;
    // With no monitors at all the unsized target goes back, and the caller then skips the cursor
    // move.
    return monitors.empty() ? target : monitors.front();
}

// Adds as unsigned because signed overflow is undefined, and a saturated coordinate plus a monitor
// offset can overflow.
std::int64_t addWrapping(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

void performAction(Desktop& desktop, const ControlMessage& message, HeldInput& held, HeldInput::Owner owner) {
    std::string action = stringMember(message, "action").value_or("");
    if (action == "click" || action == "mousedown" || action == "mouseup") {
        ButtonFlags button = chooseButton(message);
        if (action == "click") {
            desktop.mouseEvent(button.press, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            desktop.mouseEvent(button.release, 0);
        } else if (action == "mousedown") {
            desktop.mouseEvent(button.press, 0);
            // Recorded only after the event went out: if sending throws, nothing is noted as held.
            // In the same way a failed release stays on record.
            held.pressed(owner, {false, button.release});
        } else {
            desktop.mouseEvent(button.release, 0);
            held.released({false, button.release});
        }
    } else if (action == "scroll") {
        // The sign flips between message and wheel event: a deltaY of 120 becomes -120, passed as
        // 0xFFFFFF88. Fractions below one become 0.
        if (auto deltaY = numberMember(message, "deltaY"))
            desktop.mouseEvent(kMouseWheel, static_cast<std::uint32_t>(truncateToInt32(-*deltaY)));
    } else if (action == "keydown" || action == "keyup") {
        auto vk = numberMember(message, "vk");
        if (!vk) return;
        auto code = static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncateToInt64(*vk)));
        if (code == 0) return;
        // Only the low byte names the key, so 0x141 acts as 0x41; press and release record the
        // same masked value and therefore match.
        auto key = static_cast<std::uint8_t>(code & 0xFF);
        if (action == "keydown") {
            desktop.keybdEvent(key, 0);
            held.pressed(owner, {true, key});
        } else {
            desktop.keybdEvent(key, kKeyUp);
            held.released({true, key});
        }
    }
}

template <typename Fn>
void guarded(Fn&& fn) {
    try {
        std::forward<Fn>(fn)();
    } catch (const std::exception& failure) {
        logLine(std::string("\u26A0\uFE0F Recovered in handleRemoteInput: ") + failure.what());
    } catch (...) {
        logLine("\u26A0\uFE0F Recovered in handleRemoteInput: unknown failure");
    }
}

}  // namespace

std::int64_t truncateToInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is the first double too large; casting an out-of-range double would be undefined.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::int32_t truncateToInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    // Values just above this bound, such as -2147483648.5, still truncate to the minimum.
    if (value <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

void handleRemoteInput(Desktop& desktop, HelperState& state, const ControlMessage& message, HeldInput& held,
                       HeldInput::Owner owner) {
    guarded([&] {
        Monitor target = targetMonitor(desktop, state);
        auto x = numberMember(message, "x");
        auto y = numberMember(message, "y");
        // Without both coordinates or a sized monitor the cursor stays put, yet the action still
        // runs.
        if (x && y && target.Width >= 1 && target.Height >= 1) {
            // With Left 1920, Width 1920 and x 0.5 this gives 1920 + 960 = 2880.
            std::int64_t px =
                addWrapping(target.Left, truncateToInt64(*x * static_cast<double>(target.Width)));
            std::int64_t py =
                addWrapping(target.Top, truncateToInt64(*y * static_cast<double>(target.Height)));
            desktop.setCursorPos(static_cast<std::int32_t>(static_cast<std::uint32_t>(px)),
                                 static_cast<std::int32_t>(static_cast<std::uint32_t>(py)));
        }
        performAction(desktop, message, held, owner);
    });
}

void releaseHeldInput(Desktop& desktop, const std::vector<HeldInput::Item>& items) {
    for (const HeldInput::Item& item : items) {
        // Guarded per item, so that one failing release does not keep the rest pressed.
        guarded([&] {
            if (item.key)
                desktop.keybdEvent(static_cast<std::uint8_t>(item.code), kKeyUp);
            else
                desktop.mouseEvent(item.code, 0);
        });
    }
}

}  // namespace companion
