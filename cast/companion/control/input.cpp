#include "control/input.h"

#include "desktop/desktop.h"
#include "control/helper_state.h"
#include "base/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <exception>
#include <thread>

namespace companion {

namespace {

// The monitor this message acts on: the active one, or when that has no size
// a fresh enumeration's primary (else first) monitor, used for this message only.
Monitor targetMonitor(Desktop& desktop, HelperState& state) {
    Monitor target = state.getActiveMonitor();
    if (target.Width >= 1 && target.Height >= 1) return target;
    std::vector<Monitor> monitors = GetMonitors(desktop);
    for (const Monitor& m : monitors)
        if (m.IsPrimary) return m;
    return monitors.empty() ? target : monitors.front();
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

// Sends the release of each item, all of them even when one fails; returns
// the first failure's text for the caller to log in its own words.
std::optional<std::string> releaseHeldInput(Desktop& desktop, const std::vector<Press>& items) {
    std::optional<std::string> firstFailure;
    for (const Press& item : items) {
        try {
            desktop.release(item);
        } catch (const std::exception& failure) {
            if (!firstFailure) firstFailure = failure.what();
        } catch (...) {
            if (!firstFailure) firstFailure = "unknown failure";
        }
    }
    return firstFailure;
}

}  // namespace

HeldInput::Stamp HeldInput::sending(Owner owner, Press item) {
    const Stamp stamp = ++clock_;
    held_[item][owner] = Holder{stamp, 0};
    return stamp;
}

void HeldInput::sent(Owner owner, Press item, Stamp press, bool reached) {
    auto it = held_.find(item);
    if (it == held_.end()) return;
    auto holder = it->second.find(owner);
    // Forgotten (an end took it) or pressed again by the same owner meanwhile.
    if (holder == it->second.end() || holder->second.press != press) return;
    if (reached) {
        holder->second.arrived = ++clock_;
        return;
    }
    it->second.erase(holder);
    if (it->second.empty()) held_.erase(it);
}

void HeldInput::released(Press item, Stamp release) {
    auto it = held_.find(item);
    if (it == held_.end()) return;
    std::erase_if(it->second, [&](const auto& entry) {
        return entry.second.arrived != 0 && entry.second.arrived < release;
    });
    if (it->second.empty()) held_.erase(it);
}

std::vector<Press> HeldInput::takeHeldBy(Owner owner) {
    std::vector<Press> items;
    for (auto it = held_.begin(); it != held_.end();) {
        auto holder = it->second.find(owner);
        if (holder != it->second.end()) {
            it->second.erase(holder);
            // Still down for another connection that pressed it; a press of
            // another on its way does not count: sending the release errs
            // towards up, which a later arrival records again.
            const bool heldByOthers = std::any_of(it->second.begin(), it->second.end(),
                                                  [](const auto& entry) { return entry.second.arrived != 0; });
            if (!heldByOthers) items.push_back(it->first);
        }
        if (it->second.empty())
            it = held_.erase(it);
        else
            ++it;
    }
    return items;
}

std::vector<Press> HeldInput::takeAll() {
    std::vector<Press> items;
    for (const auto& [item, holders] : held_)
        if (std::any_of(holders.begin(), holders.end(), [](const auto& entry) { return entry.second.arrived != 0; }))
            items.push_back(item);
    held_.clear();
    return items;
}

RemoteControl::Owner RemoteControl::newOwner() {
    std::lock_guard lock(mutex_);
    return nextOwner_++;
}

void RemoteControl::apply(const RemoteInput& input, Owner owner) {
    Era era = 0;
    {
        std::lock_guard lock(mutex_);
        if (ended_ || !state_.getRemoteAllowed()) return;
        era = era_;
    }
    inject(input, owner, era);
}

void RemoteControl::inject(const RemoteInput& input, Owner owner, Era era) {
    guarded([&] {
        Monitor target = targetMonitor(desktop_, state_);
        if (input.at && target.Width >= 1 && target.Height >= 1) {
            const ScreenPoint point = pointOn(*input.at, target);
            desktop_.moveTo(target, point.x, point.y);
        }
        performAction(input, owner, era);
    });
}

void RemoteControl::performAction(const RemoteInput& input, Owner owner, Era era) {
    switch (input.action) {
        case InputAction::Click:
        case InputAction::MouseDown:
        case InputAction::MouseUp: {
            const MouseButton button = input.button;
            if (input.action != InputAction::MouseUp)
                press(owner, button, era, [&] { desktop_.button(button, true); });
            if (input.action == InputAction::MouseDown) return;
            if (input.action == InputAction::Click)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            releaseItem(button, [&] { desktop_.button(button, false); });
            return;
        }
        case InputAction::Scroll:
            if (input.wheel) desktop_.wheel(*input.wheel);
            return;
        case InputAction::KeyDown:
        case InputAction::KeyUp: {
            if (!input.key) return;
            const VirtualKey key = *input.key;
            if (input.action == InputAction::KeyDown) {
                press(owner, key, era, [&] { desktop_.key(key.vk, true); });
            } else {
                releaseItem(key, [&] { desktop_.key(key.vk, false); });
            }
            return;
        }
        case InputAction::MouseMove:
        case InputAction::None:
            return;
    }
}

void RemoteControl::press(Owner owner, const Press& item, Era era, const std::function<void()>& send) {
    HeldInput::Stamp stamp = 0;
    {
        std::lock_guard lock(mutex_);
        // Off, stopped or ended since the message was let in: off wins.
        if (era_ != era) return;
        stamp = held_.sending(owner, item);
        ++busy_;
    }
    const Busy done(*this);
    try {
        send();
    } catch (...) {
        pressArrived(owner, item, era, stamp, false);
        throw;
    }
    if (!pressArrived(owner, item, era, stamp, true)) desktop_.release(item);
}

RemoteControl::Busy::~Busy() {
    std::lock_guard lock(remote_.mutex_);
    if (--remote_.busy_ == 0) remote_.idle_.notify_all();
}

std::optional<std::string> RemoteControl::sendReleases(std::vector<Press> items) {
    const Busy done(*this);
    return releaseHeldInput(desktop_, items);
}

bool RemoteControl::pressArrived(Owner owner, const Press& item, Era era, HeldInput::Stamp stamp, bool reached) {
    std::lock_guard lock(mutex_);
    // The end that came meanwhile took the record and left this press to us.
    if (era_ != era) return false;
    held_.sent(owner, item, stamp, reached);
    return true;
}

void RemoteControl::releaseItem(const Press& item, const std::function<void()>& send) {
    HeldInput::Stamp stamp = 0;
    {
        std::lock_guard lock(mutex_);
        stamp = held_.releasing();
    }
    send();
    std::lock_guard lock(mutex_);
    held_.released(item, stamp);
}

void RemoteControl::flush() {
    guarded([&] { desktop_.flush(); });
}

void RemoteControl::release(Owner owner) {
    std::vector<Press> items;
    {
        std::lock_guard lock(mutex_);
        items = held_.takeHeldBy(owner);
        ++busy_;
    }
    if (auto stuck = sendReleases(std::move(items)))
        logLine("\u26A0\uFE0F Held input not released at disconnect: " + *stuck);
}

void RemoteControl::setAllowed(bool allowed) {
    std::optional<std::string> stuck;
    if (allowed) {
        std::lock_guard lock(mutex_);
        state_.setRemoteAllowed(true);
    } else {
        stuck = switchOff();
    }
    logf("\U0001F6E1\uFE0F Remote control permission: {}", allowed);
    if (stuck) logLine("\u26A0\uFE0F Held input not released when remote control was switched off: " + *stuck);
}

void RemoteControl::emergencyStop(std::string_view cause) {
    const std::optional<std::string> stuck = switchOff();
    logLine("\U0001F512 Emergency stop: " + std::string(cause) + ", remote control switched off");
    if (stuck) logLine("\u26A0\uFE0F Held input not released at the emergency stop: " + *stuck);
}

void RemoteControl::releaseAll() {
    ended_ = true;
    if (auto stuck = sendReleases(endEra(false)))
        logLine("\u26A0\uFE0F Held input not released at shutdown: " + *stuck);
    // Releases other threads took from the record, and presses still on
    // their way (let go as they land), are done before the process goes;
    // a desktop that never answers holds the end up only for a while.
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, kEndWaitsForOthers, [this] { return busy_ == 0; });
}

std::optional<std::string> RemoteControl::switchOff() {
    // Off at once: from here on a message only looks and leaves.
    state_.setRemoteAllowed(false);
    return sendReleases(endEra(true));
}

std::vector<Press> RemoteControl::endEra(bool off) {
    std::lock_guard lock(mutex_);
    // Switched on again meanwhile by a message: off wins.
    if (off) state_.setRemoteAllowed(false);
    ++era_;
    ++busy_;
    return held_.takeAll();
}

}  // namespace companion
