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

// What remote input holds down on the PC, and which connection pressed each
// button or key. The record follows the desktop: a release through any
// connection clears it, a connection that ends releases only what it still
// holds. Not locked: RemoteControl keeps it under its own lock.
class HeldInput {
public:
    using Owner = std::uint64_t;
    struct Item {
        bool key = false;
        std::uint32_t code = 0;  // a button's release flags, or a key's virtual-key code
        auto operator<=>(const Item&) const = default;
    };

    void pressed(Owner owner, Item item) { held_[item] = owner; }
    void released(Item item) { held_.erase(item); }
    // Forgets and returns what owner holds.
    std::vector<Item> takeHeldBy(Owner owner);
    // Forgets and returns what anyone holds.
    std::vector<Item> takeAll();

private:
    std::map<Item, Owner> held_;
};

// Moves the cursor on the target monitor and performs the message's action.
// Never throws: any failure becomes one log line.
void handleRemoteInput(Desktop& desktop, HelperState& state, const ControlMessage& message, HeldInput& held,
                       HeldInput::Owner owner);

// Sends the cursor moves the desktop still holds back; a failure is logged as
// one inside handleRemoteInput is, since it is one of its moves that failed.
void flushRemoteInput(Desktop& desktop);

// Sends the release of each item, all of them even when one fails; returns
// the first failure's text for the caller to log in its own words.
[[nodiscard]] std::optional<std::string> releaseHeldInput(Desktop& desktop,
                                                          const std::vector<HeldInput::Item>& items);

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
