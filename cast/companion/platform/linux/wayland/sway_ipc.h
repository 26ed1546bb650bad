#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace companion {

// Sway's own stop for remote control: a key binding added at run time over
// Sway's IPC socket for as long as remote control is on, whose command does
// nothing but tell this program (a "binding" event) that the user at the PC
// pressed it. No other wlroots compositor offers this.
class SwayStopBinding {
public:
    // The keys, in Sway's words and as the user reads them.
    static constexpr std::string_view kKeys = "Ctrl+Mod1+Escape";
    static constexpr std::string_view kKeysForUser = "Ctrl+Alt+Esc";

    // Null when `socketPath` (Sway's SWAYSOCK) is empty or no Sway answers
    // there. `pressed` runs on a thread of the binding's own each time the
    // user presses the keys while the binding is in place, once the binding
    // is removed.
    static std::unique_ptr<SwayStopBinding> open(const std::string& socketPath,
                                                 std::function<void()> pressed);
    ~SwayStopBinding();
    SwayStopBinding(const SwayStopBinding&) = delete;
    SwayStopBinding& operator=(const SwayStopBinding&) = delete;

    // Adds the binding unless it is in place; the failure's text when Sway
    // refused it or did not answer.
    std::string add();
    // Removes it if it is in place, and waits for Sway's answer.
    void remove();

    struct Impl;

private:
    explicit SwayStopBinding(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace companion
