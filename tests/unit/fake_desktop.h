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
        std::string what;  // "cursor", "mouse", "key"
        std::int64_t a = 0;
        std::int64_t b = 0;
        bool operator==(const Call&) const = default;
    };

    std::vector<Monitor> monitors() override {
        std::lock_guard lock(mutex);
        ++enumerations;
        return list;
    }
    void setCursorPos(std::int32_t x, std::int32_t y) override { record({"cursor", x, y}); }
    void setCursorPosOn(const Monitor& monitor, std::int32_t x, std::int32_t y) override {
        {
            std::lock_guard lock(mutex);
            cursorMonitors.push_back(monitor.Name);
        }
        setCursorPos(x, y);
    }
    void mouseEvent(std::uint32_t flags, std::uint32_t data) override { record({"mouse", flags, data}); }
    void keybdEvent(std::uint8_t vk, std::uint32_t flags) override { record({"key", vk, flags}); }

    void remoteControlAllowed() override {
        std::lock_guard lock(mutex);
        ++consentRequests;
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
    std::string failWith;  // when set, input calls throw this text

private:
    void record(Call call) {
        std::lock_guard lock(mutex);
        if (!failWith.empty()) throw std::runtime_error(failWith);
        calls.push_back(std::move(call));
    }
};

inline std::vector<Monitor> twoMonitors() {
    return {Monitor{0, "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true},
            Monitor{1, "\\\\.\\DISPLAY2", 1920, 0, 1280, 1024, false}};
}

}  // namespace companion
