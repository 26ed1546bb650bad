#pragma once

#include "control/control_message.h"
#include "desktop/input_events.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
// connections pressed each. Desktop calls run outside any lock, so a press
// and a release of one item through two connections may reach the desktop
// in either order; the record therefore errs towards "down": a release
// forgets only the presses that had reached the desktop before it was sent,
// and an item stays recorded while any connection that pressed it may still
// hold it. A press is recorded before it is sent, so that an end which lands
// while it is on its way knows of it. Not locked: RemoteControl keeps it
// under its own lock.
class HeldInput {
public:
    using Owner = std::uint64_t;
    // Orders presses and releases as the record saw them.
    using Stamp = std::uint64_t;

    // A press about to be sent; its stamp names it in sent().
    Stamp sending(Owner owner, Press item);
    // That press returned from the desktop, or failed and is forgotten.
    void sent(Owner owner, Press item, Stamp press, bool reached);
    // A release about to be sent; its stamp goes to released().
    Stamp releasing() { return ++clock_; }
    // The release sent since `release` went out: the presses that had
    // returned before it are up; later ones or ones still on their way may
    // have landed after it and stay.
    void released(Press item, Stamp release);
    // Forgets what owner holds; returns the items nobody else holds now,
    // which are to be let go.
    std::vector<Press> takeHeldBy(Owner owner);
    // Forgets everything and returns what reached the desktop; a press still
    // on its way is let go by its sender when it arrives.
    std::vector<Press> takeAll();
    bool empty() const { return held_.empty(); }

private:
    struct Holder {
        Stamp press = 0;
        Stamp arrived = 0;  // 0 while on its way
    };
    std::map<Press, std::map<Owner, Holder>> held_;
    Stamp clock_ = 0;
};

// The one owner of remote control: the permission's effect, the held input
// and every input call into the desktop. Its lock covers only the record and
// the gate, never a call into the desktop, so an input stuck in the desktop
// (a consent dialog, a slow portal) or a click's pause holds up neither
// another connection's messages nor a switch-off or a stop. Every end
// (switch-off, stop, program end) starts a new era: a press admitted before
// it that reaches the desktop after it is let go at once by its sender, so
// nothing pressed stays down. Lock order: this lock, then HelperState's.
class RemoteControl {
public:
    using Owner = HeldInput::Owner;

    RemoteControl(Desktop& desktop, HelperState& state) : desktop_(desktop), state_(state) {}

    Owner newOwner();

    // A "remote-input" message from owner, injected while remote control is
    // on and the program is not ending. Moves the cursor on the target
    // monitor and performs the message's action. Never throws: any failure
    // becomes one log line.
    void apply(const RemoteInput& input, Owner owner);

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
    using Era = std::uint64_t;

    void inject(const RemoteInput& input, Owner owner, Era era);
    void performAction(const RemoteInput& input, Owner owner, Era era);
    // Sends a press through `send`, recorded first; skipped when an end came
    // since the message was admitted, and let go when one came meanwhile.
    void press(Owner owner, const Press& item, Era era, const std::function<void()>& send);
    // Whether the press may stay recorded as held: false when an end came
    // while it was on its way.
    bool pressArrived(Owner owner, const Press& item, Era era, HeldInput::Stamp stamp, bool reached);
    // Sends the release of item through `send` and updates the record.
    void releaseItem(const Press& item, const std::function<void()>& send);
    // Off, and everything released; the first failure's text.
    std::optional<std::string> switchOff();
    // Starts a new era (switching off too, when off) and takes every held
    // item, counted busy until sendReleases has sent them.
    std::vector<Press> endEra(bool off);
    std::optional<std::string> sendReleases(std::vector<Press> items);

    // Counts a press on its way, or releases being sent, as busy until it
    // goes out of scope; the program's end waits for none to be left.
    class Busy {
    public:
        explicit Busy(RemoteControl& remote) : remote_(remote) {}
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        RemoteControl& remote_;
    };
    static constexpr std::chrono::seconds kEndWaitsForOthers{2};

    std::mutex mutex_;
    Desktop& desktop_;
    HelperState& state_;
    HeldInput held_;
    Owner nextOwner_ = 1;
    Era era_ = 0;
    int busy_ = 0;
    std::condition_variable idle_;
    std::atomic<bool> ended_{false};
};

}  // namespace companion
