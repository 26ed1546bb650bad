#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace companion {

// Which layout of its keymap KWin has active. A Wayland client without the
// keyboard focus is never told the group, so it is asked of KWin's keyboard
// service, and asked again only after KWin announced a switch. One
// session-bus connection of its own, read without a thread: pending
// announcements are taken at each call.
class KdeKeyboardLayout {
public:
    KdeKeyboardLayout();
    ~KdeKeyboardLayout();
    KdeKeyboardLayout(const KdeKeyboardLayout&) = delete;
    KdeKeyboardLayout& operator=(const KdeKeyboardLayout&) = delete;

    // The active layout's index in `keymap` (the compositor's keymap as last
    // announced: a new one, as after a restart of KWin, is asked about
    // afresh); 0 when KWin does not say.
    std::uint32_t current(const void* keymap);

private:
    struct Bus;
    std::mutex mutex_;
    std::unique_ptr<Bus> bus_;
    std::chrono::steady_clock::time_point retryAfter_;
    const void* keymap_ = nullptr;
};

}  // namespace companion
