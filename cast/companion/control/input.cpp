#include "control/input.h"

#include "desktop/desktop.h"
#include "control/helper_state.h"
#include "base/log.h"

#include <chrono>
#include <exception>
#include <thread>

namespace companion {

namespace {

struct ButtonFlags {
    std::uint32_t press;
    std::uint32_t release;
};

ButtonFlags buttonFlags(MouseButton button) {
    switch (button) {
        case MouseButton::Right:
            return {kMouseRightDown, kMouseRightUp};
        case MouseButton::Middle:
            return {kMouseMiddleDown, kMouseMiddleUp};
        case MouseButton::Left:
            break;
    }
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
            const ButtonFlags button = buttonFlags(message.button);
            const HeldInput::Item item{false, button.release};
            if (message.action != InputAction::MouseUp) desktop.mouseEvent(button.press, 0);
            if (message.action == InputAction::MouseDown) {
                held.pressed(owner, item);
                return;
            }
            if (message.action == InputAction::Click)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            desktop.mouseEvent(button.release, 0);
            // Whoever pressed it, the button is up now.
            held.released(item);
            return;
        }
        case InputAction::Scroll:
            if (message.deltaY)
                desktop.mouseEvent(kMouseWheel,
                                   static_cast<std::uint32_t>(truncateToInt32(-*message.deltaY)));
            return;
        case InputAction::KeyDown:
        case InputAction::KeyUp: {
            if (!message.vk) return;
            auto code = static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncateToInt64(*message.vk)));
            if (code == 0) return;
            auto key = static_cast<std::uint8_t>(code & 0xFF);
            if (message.action == InputAction::KeyDown) {
                desktop.keybdEvent(key, 0);
                held.pressed(owner, {true, key});
            } else {
                desktop.keybdEvent(key, kKeyUp);
                held.released({true, key});
            }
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

}  // namespace

void handleRemoteInput(Desktop& desktop, HelperState& state, const ControlMessage& message, HeldInput& held,
                       HeldInput::Owner owner) {
    guarded([&] {
        Monitor target = targetMonitor(desktop, state);
        if (message.x && message.y && target.Width >= 1 && target.Height >= 1) {
            std::int64_t px =
                addWrapping(target.Left, truncateToInt64(*message.x * static_cast<double>(target.Width)));
            std::int64_t py =
                addWrapping(target.Top, truncateToInt64(*message.y * static_cast<double>(target.Height)));
            desktop.setCursorPosOn(target, static_cast<std::int32_t>(static_cast<std::uint32_t>(px)),
                                   static_cast<std::int32_t>(static_cast<std::uint32_t>(py)));
        }
        performAction(desktop, message, held, owner);
    });
}

std::vector<HeldInput::Item> HeldInput::takeHeldBy(Owner owner) {
    std::vector<Item> items;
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

std::vector<HeldInput::Item> HeldInput::takeAll() {
    std::vector<Item> items;
    for (const auto& entry : held_)
        items.push_back(entry.first);
    held_.clear();
    return items;
}

void flushRemoteInput(Desktop& desktop) {
    guarded([&] { desktop.flushCursorMoves(); });
}

std::optional<std::string> releaseHeldInput(Desktop& desktop, const std::vector<HeldInput::Item>& items) {
    std::optional<std::string> firstFailure;
    for (const HeldInput::Item& item : items) {
        try {
            if (item.key)
                desktop.keybdEvent(static_cast<std::uint8_t>(item.code), kKeyUp);
            else
                desktop.mouseEvent(item.code, 0);
        } catch (const std::exception& failure) {
            if (!firstFailure) firstFailure = failure.what();
        } catch (...) {
            if (!firstFailure) firstFailure = "unknown failure";
        }
    }
    return firstFailure;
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
