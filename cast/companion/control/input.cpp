#include "control/input.h"

#include "desktop/desktop.h"
#include "control/helper_state.h"
#include "base/log.h"

#include <chrono>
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

std::int64_t addWrapping(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

void performAction(Desktop& desktop, const ControlMessage& message, HeldInput& held, HeldInput::Owner owner) {
    switch (message.action) {
        case InputAction::Click:
        case InputAction::MouseDown:
        case InputAction::MouseUp: {
            const Press button = message.button;
            if (message.action != InputAction::MouseUp) desktop.button(message.button, true);
            if (message.action == InputAction::MouseDown) {
                held.pressed(owner, button);
                return;
            }
            if (message.action == InputAction::Click)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            desktop.button(message.button, false);
            // Whoever pressed it, the button is up now.
            held.released(button);
            return;
        }
        case InputAction::Scroll:
            if (message.deltaY) desktop.wheel(truncateToInt32(-*message.deltaY));
            return;
        case InputAction::KeyDown:
        case InputAction::KeyUp: {
            if (!message.vk) return;
            auto code = static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncateToInt64(*message.vk)));
            if (code == 0) return;
            const VirtualKey key{static_cast<std::uint8_t>(code & 0xFF)};
            const bool down = message.action == InputAction::KeyDown;
            desktop.key(key.vk, down);
            if (down)
                held.pressed(owner, key);
            else
                held.released(key);
            return;
        }
        case InputAction::MouseMove:
        case InputAction::None:
            return;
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

// Moves the cursor on the target monitor and performs the message's action.
// Never throws: any failure becomes one log line.
void handleRemoteInput(Desktop& desktop, HelperState& state, const ControlMessage& message, HeldInput& held,
                       HeldInput::Owner owner) {
    guarded([&] {
        Monitor target = targetMonitor(desktop, state);
        if (message.x && message.y && target.Width >= 1 && target.Height >= 1) {
            std::int64_t px =
                addWrapping(target.Left, truncateToInt64(*message.x * static_cast<double>(target.Width)));
            std::int64_t py =
                addWrapping(target.Top, truncateToInt64(*message.y * static_cast<double>(target.Height)));
            desktop.moveTo(target, static_cast<std::int32_t>(static_cast<std::uint32_t>(px)),
                                   static_cast<std::int32_t>(static_cast<std::uint32_t>(py)));
        }
        performAction(desktop, message, held, owner);
    });
}

// Sends the cursor moves the desktop still holds back; a failure is logged as
// one inside handleRemoteInput is, since it is one of its moves that failed.
void flushRemoteInput(Desktop& desktop) {
    guarded([&] { desktop.flush(); });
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

std::vector<Press> HeldInput::takeHeldBy(Owner owner) {
    std::vector<Press> items;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second == owner) {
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
    for (const auto& entry : held_)
        items.push_back(entry.first);
    held_.clear();
    return items;
}

RemoteControl::Owner RemoteControl::newOwner() {
    std::lock_guard lock(mutex_);
    return nextOwner_++;
}

void RemoteControl::apply(const ControlMessage& message, Owner owner) {
    std::lock_guard lock(mutex_);
    if (ended_ || !state_.getRemoteAllowed()) return;
    handleRemoteInput(desktop_, state_, message, held_, owner);
}

void RemoteControl::flush() {
    std::lock_guard lock(mutex_);
    flushRemoteInput(desktop_);
}

void RemoteControl::release(Owner owner) {
    std::optional<std::string> stuck;
    {
        std::lock_guard lock(mutex_);
        stuck = releaseHeldInput(desktop_, held_.takeHeldBy(owner));
    }
    if (stuck) logLine("\u26A0\uFE0F Held input not released at disconnect: " + *stuck);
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
    // Before the lock, for the reason switchOff gives.
    ended_ = true;
    std::optional<std::string> stuck;
    {
        std::lock_guard lock(mutex_);
        stuck = releaseHeldInput(desktop_, held_.takeAll());
    }
    if (stuck) logLine("\u26A0\uFE0F Held input not released at shutdown: " + *stuck);
}

std::optional<std::string> RemoteControl::switchOff() {
    // Off before the lock is taken: from here on a message only looks and
    // leaves, so the lock comes free at once however fast messages arrive,
    // and only an injection already under way is waited for.
    state_.setRemoteAllowed(false);
    std::lock_guard lock(mutex_);
    // Switched on again meanwhile by a message: off wins.
    state_.setRemoteAllowed(false);
    return releaseHeldInput(desktop_, held_.takeAll());
}

}  // namespace companion
