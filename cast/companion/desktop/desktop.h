#pragma once

#include "desktop/input_events.h"
#include "desktop/monitors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace companion {

// What the system tells of its monitors. monitors() never throws and may be
// called from any thread at any time.
class MonitorSource {
public:
    virtual ~MonitorSource() = default;

    // Asks the system afresh on every call and returns what it could read, in
    // the system's order; the Index fields need not be set.
    virtual std::vector<Monitor> monitors() = 0;
};

// The only door to the real screen and input devices. The input methods throw
// std::runtime_error on failure (no display, a procedure that cannot be bound);
// restoreKeyboardMap() never throws. Any method may be called from any thread
// at any time.
class Desktop : public MonitorSource {
public:
    // Places the cursor at a point computed on `monitor`, in screen
    // coordinates. A platform that reaches the screen one monitor at a time
    // keeps the point on that monitor.
    //
    // Moves may be batched: a move may wait, in order, until the next button,
    // wheel or key of this desktop, or the next flush(), so that a run of
    // moves costs the system one write rather than one each. Whoever moves the
    // cursor therefore flushes before it waits for anything (its peer's next
    // input, a pause) or tells its peer that input arrived. A platform without
    // batching sends every move at once. A move that cannot be sent fails the
    // call that sends it, which may be a later one.
    virtual void moveTo(const Monitor& monitor, std::int32_t x, std::int32_t y) = 0;
    virtual void flush() {}

    // A mouse button, the wheel (an amount in the web client's units: see
    // wheelNotches), and keys (Windows virtual-key codes: the web client's).
    // Each sends the moves still waiting first.
    virtual void button(MouseButton button, bool down) = 0;
    virtual void wheel(std::int32_t amount) = 0;
    virtual void key(std::uint8_t vk, bool down) = 0;

    // Lets go of a button or a key.
    void release(const Press& press) {
        if (const auto* button = std::get_if<MouseButton>(&press))
            this->button(*button, false);
        else
            key(std::get<VirtualKey>(press).vk, false);
    }

    // Puts back what this program changed in the system's keyboard set-up
    // (key() in the keyboard map, a stop key bound in the compositor), when
    // the program ends; keys missing from the map are dropped afterwards.
    virtual void restoreKeyboardMap() {}

    // A desktop that ends remote control by itself, where no key watch can
    // run, says why here (empty: it does not) and runs `stop` each time,
    // whose cause the log names.
    virtual std::string ownStopNote() const { return {}; }
    virtual std::string ownStopCause() const { return "the desktop ended the remote control session"; }
    virtual void onOwnStop(std::function<void()> stop) { (void)stop; }
    // What the user at the PC does to stop remote control, as the banner
    // tells it (after "Emergency Safety: ").
    virtual std::string safetyNote() const { return "Tekan ESC 2x cepat untuk memutus kendali remote."; }
    // Such a desktop runs `off` when it refuses remote control (the user
    // declined, or granted no input): off, as if the web client said so.
    virtual void onRefused(std::function<void()> off) { (void)off; }

    // The web client allowed remote control: a desktop that needs the
    // user's consent for it and has none asks again.
    virtual void remoteControlAllowed() {}
    // The web client switched remote control off.
    virtual void remoteControlOff() {}
};

// A fresh enumeration on every call, in the system's order, indices 0, 1, 2...
// Monitors the system could not describe are left out, so indices are the
// positions in this list, without gaps.
inline std::vector<Monitor> GetMonitors(MonitorSource& source) {
    std::vector<Monitor> monitors = source.monitors();
    for (std::size_t i = 0; i < monitors.size(); ++i)
        monitors[i].Index = static_cast<std::int64_t>(i);
    return monitors;
}

}  // namespace companion
