#include "control/input.h"

#include "desktop/desktop.h"
#include "control/helper_state.h"
#include "base/log.h"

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

void HeldInput::sent(Owner owner, Press item, bool reached) {
    auto it = held_.find(item);
    // Released or pressed again through another connection meanwhile.
    if (it == held_.end() || it->second.owner != owner || !it->second.onItsWay) return;
    if (reached)
        it->second.onItsWay = false;
    else
        held_.erase(it);
}

std::vector<Press> HeldInput::takeHeldBy(Owner owner) {
    std::vector<Press> items;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.owner == owner && !it->second.onItsWay) {
            items.push_back(it->first);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    return items;
}

std::vector<Press> HeldInput::takeAll() {
    std::vector<Press> items;
    for (const auto& [item, holder] : held_)
        if (!holder.onItsWay) items.push_back(item);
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
            desktop_.button(button, false);
            // Whoever pressed it, the button is up now.
            releasedBy(button);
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
                desktop_.key(key.vk, false);
                releasedBy(key);
            }
            return;
        }
        case InputAction::MouseMove:
        case InputAction::None:
            return;
    }
}

void RemoteControl::press(Owner owner, const Press& item, Era era, const std::function<void()>& send) {
    {
        std::lock_guard lock(mutex_);
        // Off, stopped or ended since the message was let in: off wins.
        if (era_ != era) return;
        held_.sending(owner, item);
        ++busy_;
    }
    const Busy done(*this);
    try {
        send();
    } catch (...) {
        pressArrived(owner, item, era, false);
        throw;
    }
    if (!pressArrived(owner, item, era, true)) desktop_.release(item);
}

RemoteControl::Busy::~Busy() {
    std::lock_guard lock(remote_.mutex_);
    if (--remote_.busy_ == 0) remote_.idle_.notify_all();
}

std::optional<std::string> RemoteControl::sendReleases(std::vector<Press> items) {
    const Busy done(*this);
    return releaseHeldInput(desktop_, items);
}

bool RemoteControl::pressArrived(Owner owner, const Press& item, Era era, bool reached) {
    std::lock_guard lock(mutex_);
    // The end that came meanwhile took the record and left this press to us.
    if (era_ != era) return false;
    held_.sent(owner, item, reached);
    return true;
}

void RemoteControl::releasedBy(const Press& item) {
    std::lock_guard lock(mutex_);
    held_.released(item);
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
