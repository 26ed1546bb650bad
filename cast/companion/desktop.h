#pragma once

#include "monitors.h"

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
// monitors() never throws and returns what it could read.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual std::vector<Monitor> monitors() = 0;
    virtual void setCursorPos(std::int32_t x, std::int32_t y) = 0;
    virtual void mouseEvent(std::uint32_t flags, std::uint32_t data) = 0;
    virtual void keybdEvent(std::uint8_t vk, std::uint32_t flags) = 0;

    // While the calling thread already has more input waiting, a platform may
    // keep its cursor moves back and send them, in order, with its next event
    // or when the hold ends. Every other event goes out at once.
    virtual void holdCursorMoves(bool hold) { (void)hold; }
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

    // The web client allowed remote control: a desktop that needs the
    // user's consent for it and has none asks again.
    virtual void remoteControlAllowed() {}
};

// The real desktop of the platform the program was built for.
std::unique_ptr<Desktop> makeSystemDesktop();

}  // namespace companion
