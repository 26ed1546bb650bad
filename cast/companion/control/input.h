#pragma once

#include "control/control_message.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace companion {

class Desktop;
class HelperState;

// What remote input holds down on the PC (buttons and keys), and which
// connection pressed each. The record follows the desktop: a release through any
// connection clears it, a connection that ends releases only what it still
// holds. Not locked: RemoteControl keeps it under its own lock.
class HeldInput {
public:
    using Owner = std::uint64_t;
    void pressed(Owner owner, Press item) { held_[item] = owner; }
    void released(Press item) { held_.erase(item); }
    // Forgets and returns what owner holds.
    std::vector<Press> takeHeldBy(Owner owner);
    // Forgets and returns what anyone holds.
    std::vector<Press> takeAll();

private:
    std::map<Press, Owner> held_;
};

// The one owner of remote control: the permission's effect, the held input
// and every input call into the desktop. One lock covers an injection and the
// record of what it pressed, so a switch-off or a stop that lands meanwhile
// waits for it and then releases that press too. Lock order: this lock, then
// HelperState's; the desktop is called under this lock only.
class RemoteControl {
public:
    using Owner = HeldInput::Owner;

    RemoteControl(Desktop& desktop, HelperState& state) : desktop_(desktop), state_(state) {}

    Owner newOwner();

    // A "remote-input" message from owner, injected while remote control is
    // on and the program is not ending.
    void apply(const ControlMessage& message, Owner owner);

    // Sends the cursor moves the desktop still holds back (see Desktop).
    void flush();

    // The connection of owner ended: what it still holds goes up, allowed or not.
    void release(Owner owner);

    // Stores the permission and logs it; off also releases what every
    // connection holds.
    void setAllowed(bool allowed);

    // The user on this PC took control back (ESC ESC, or the desktop session
    // that carried remote input closed): off, and everything released, and
    // one log line naming the cause. Safe from any thread.
    static constexpr std::string_view kEscapeStopCause = "ESC pressed twice on this PC";
    void emergencyStop(std::string_view cause = kEscapeStopCause);

    // The program ends: everything released, and nothing injected afterwards.
    void releaseAll();

private:
    // Off, and everything released; the first failure's text.
    std::optional<std::string> switchOff();

    std::mutex mutex_;
    Desktop& desktop_;
    HelperState& state_;
    HeldInput held_;
    Owner nextOwner_ = 1;
    std::atomic<bool> ended_{false};
};

}  // namespace companion
