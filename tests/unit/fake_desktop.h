#pragma once

#include "desktop/desktop.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace companion {

// Records every input call; monitors are whatever the test sets.
class FakeDesktop final : public Desktop {
public:
    struct Call {
        std::string what;  // "cursor" (x, y), "button" (MouseButton, down), "wheel" (amount), "key" (vk, down), "keymap restored"
        std::int64_t a = 0;
        std::int64_t b = 0;
        bool operator==(const Call&) const = default;
    };

    std::vector<Monitor> monitors() override {
        std::lock_guard lock(mutex);
        ++enumerations;
        return list;
    }
    void moveTo(const Monitor& monitor, std::int32_t x, std::int32_t y) override {
        {
            std::lock_guard lock(mutex);
            cursorMonitors.push_back(monitor.Name);
        }
        record({"cursor", x, y});
    }
    void button(MouseButton button, bool down) override {
        record({"button", static_cast<std::int64_t>(button), down});
    }
    void wheel(std::int32_t amount) override { record({"wheel", amount, 0}); }
    void key(std::uint8_t vk, bool down) override { record({"key", vk, down}); }
    void flush() override {
        std::lock_guard lock(mutex);
        ++flushes;
    }
    void restoreKeyboardMap() override {
        std::lock_guard lock(mutex);
        calls.push_back({"keymap restored"});
    }

    void remoteControlAllowed() override {
        std::lock_guard lock(mutex);
        ++consentRequests;
    }
    void remoteControlOff() override {
        std::lock_guard lock(mutex);
        ++offNotices;
    }

    std::vector<Call> takeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    std::vector<Monitor> list;
    std::vector<Call> calls;
    std::vector<std::string> cursorMonitors;  // the monitor each move was computed on
    int enumerations = 0;
    int consentRequests = 0;  // times the web client allowed remote control
    int offNotices = 0;       // times it switched remote control off
    int flushes = 0;
    std::string failWith;  // when set, input calls throw this text

private:
    void record(Call call) {
        std::lock_guard lock(mutex);
        if (!failWith.empty()) throw std::runtime_error(failWith);
        calls.push_back(std::move(call));
    }
};

// The calls a test expects, by name.
inline FakeDesktop::Call cursor(std::int64_t x, std::int64_t y) {
    return {"cursor", x, y};
}
inline FakeDesktop::Call press(MouseButton button) {
    return {"button", static_cast<std::int64_t>(button), true};
}
inline FakeDesktop::Call release(MouseButton button) {
    return {"button", static_cast<std::int64_t>(button), false};
}
inline FakeDesktop::Call wheel(std::int64_t amount) {
    return {"wheel", amount, 0};
}
inline FakeDesktop::Call keyDown(std::int64_t vk) {
    return {"key", vk, true};
}
inline FakeDesktop::Call keyUp(std::int64_t vk) {
    return {"key", vk, false};
}

inline std::vector<Monitor> twoMonitors() {
    return {Monitor{0, "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true},
            Monitor{1, "\\\\.\\DISPLAY2", 1920, 0, 1280, 1024, false}};
}

}  // namespace companion
