#pragma once

#include "desktop/monitors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace companion {

// Windows MOUSEEVENTF_* and KEYEVENTF_* values: the web client speaks Windows
// input vocabulary, and each platform translates from it.
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kKeyUp = 0x0002;

// The only door to the real screen and input devices. The input methods throw
// std::runtime_error on failure (no display, a procedure that cannot be bound);
// monitors() and restoreKeyboardMap() never throw.
// Any method may be called from any thread at any time.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Asks the system afresh on every call and returns what it could read, in
    // the system's order; the Index fields need not be set.
    virtual std::vector<Monitor> monitors() = 0;

    // Cursor moves may be batched: a move may wait, in order, until the next
    // mouseEvent or keybdEvent of this desktop, or the next flushCursorMoves(),
    // so that a run of moves costs the system one write rather than one each.
    // Whoever moves the cursor therefore flushes before it waits for anything
    // (its peer's next input, a pause) or tells its peer that input arrived.
    // A platform without batching sends every move at once. A move that
    // cannot be sent fails the call that sends it, which may be a later one.
    virtual void setCursorPos(std::int32_t x, std::int32_t y) = 0;
    virtual void flushCursorMoves() {}

    // Mouse buttons and the wheel (kMouse* flags; data is the wheel amount),
    // and keys (Windows virtual-key codes, flags 0 or kKeyUp). Each sends the
    // cursor moves still waiting first.
    virtual void mouseEvent(std::uint32_t flags, std::uint32_t data) = 0;
    virtual void keybdEvent(std::uint8_t vk, std::uint32_t flags) = 0;

    // Puts back what keybdEvent changed in the system's keyboard map, when the
    // program ends normally; keys missing from the map are dropped afterwards.
    virtual void restoreKeyboardMap() {}

    // Places the cursor at a point computed on `monitor`. A platform that
    // reaches the screen one monitor at a time (the Wayland portal's streams)
    // keeps the point on that monitor.
    virtual void setCursorPosOn(const Monitor& monitor, std::int32_t x, std::int32_t y) {
        (void)monitor;
        setCursorPos(x, y);
    }

    // A desktop that ends remote control by itself, where no key watch can
    // run, says why here (empty: it does not) and runs `stop` each time.
    virtual std::string ownStopNote() const { return {}; }
    virtual void onOwnStop(std::function<void()> stop) { (void)stop; }
    // Such a desktop runs `off` when it refuses remote control (the user
    // declined, or granted no input): off, as if the web client said so.
    virtual void onRefused(std::function<void()> off) { (void)off; }

    // The web client allowed remote control: a desktop that needs the
    // user's consent for it and has none asks again.
    virtual void remoteControlAllowed() {}
};

// A fresh enumeration on every call, in the system's order, indices 0, 1, 2...
// Monitors the system could not describe are left out, so indices are the
// positions in this list, without gaps.
inline std::vector<Monitor> GetMonitors(Desktop& desktop) {
    std::vector<Monitor> monitors = desktop.monitors();
    for (std::size_t i = 0; i < monitors.size(); ++i)
        monitors[i].Index = static_cast<std::int64_t>(i);
    return monitors;
}

// The real desktop of the platform the program was built for.
std::unique_ptr<Desktop> makeSystemDesktop();

}  // namespace companion
