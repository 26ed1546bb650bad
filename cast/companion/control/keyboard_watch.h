#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace companion {

class RemoteControl;

// ESC pressed twice quickly: the second key-down within 500 ms of the first,
// with a key-up between them, so a held key's repeats never count. Times are
// the input system's millisecond clock, which wraps around.
class DoublePressDetector {
public:
    static constexpr std::uint32_t kWindowMs = 500;

    // True when this key-down completes a double press.
    bool keyDown(std::uint32_t timeMs);
    void keyUp();

private:
    bool down_ = false;
    bool firstSeen_ = false;
    std::uint32_t firstDownMs_ = 0;
};

// What a platform's watch reports. It is told about the Escape key only, and
// about its own state; it never learns of any other key.
class EscapeKeyEvents {
public:
    virtual ~EscapeKeyEvents() = default;
    // A key-down or key-up of Escape typed on the PC's own keyboard; input
    // that a program injected is never reported.
    virtual void escapeDown(std::uint32_t timeMs) = 0;
    virtual void escapeUp() = 0;
    // The watch cannot run; said once in the log however often it is called.
    virtual void unavailable(std::string_view reason) = 0;
};

// The platform's watch is watchEscapeKey in base/platform.h.

// Feeds a platform watch into the detector and runs the stop on a thread of
// its own, so that a slow log write never holds up the keyboard.
class KeyboardWatch final : public EscapeKeyEvents {
public:
    explicit KeyboardWatch(RemoteControl& remote) : remote_(remote) {}

    void escapeDown(std::uint32_t timeMs) override;
    void escapeUp() override;
    void unavailable(std::string_view reason) override;

    // Starts the watch and the stop threads; a failure is one log line and
    // the program runs on without the watch.
    void start();

private:
    void runStops();

    RemoteControl& remote_;
    DoublePressDetector detector_;
    std::mutex mutex_;
    std::condition_variable stopRequested_;
    bool stopPending_ = false;
    bool saidUnavailable_ = false;
};

}  // namespace companion
