/*
 * Turns two quick Escape presses into an emergency stop of remote control. The platform watch
 * reports key events on one thread, the detector judges them, and a pending flag under the mutex
 * hands the stop to a second thread.
 */
#include "control/keyboard_watch.h"
#include "base/platform.h"

#include "control/input.h"
#include "base/log.h"

#include <exception>
#include <string>
#include <thread>

namespace companion {

bool DoublePressDetector::keyDown(std::uint32_t timeMs) {
    // A key-down without a key-up since the last one is the key repeating.
    if (down_) return false;
    down_ = true;
    // Unsigned difference: the clock may have wrapped between the presses.
    if (firstSeen_ && static_cast<std::uint32_t>(timeMs - firstDownMs_) <= kWindowMs) {
        // The pair is used up: with key-downs at 0, 300 and 600 ms, the second returns true and
        // the third starts a new pair.
        firstSeen_ = false;
        return true;
    }
    // A press that comes too late is itself a first press: after 0 and 700 ms, one at 1000 ms
    // completes the pair.
    firstSeen_ = true;
    firstDownMs_ = timeMs;
    return false;
}

void DoublePressDetector::keyUp() {
    down_ = false;
}

void KeyboardWatch::escapeDown(std::uint32_t timeMs) {
    if (!detector_.keyDown(timeMs)) return;
    std::lock_guard lock(mutex_);
    stopPending_ = true;
    stopRequested_.notify_one();
}

void KeyboardWatch::escapeUp() {
    detector_.keyUp();
}

void KeyboardWatch::unavailable(std::string_view reason) {
    {
        std::lock_guard lock(mutex_);
        if (saidUnavailable_) return;
        saidUnavailable_ = true;
    }
    logLine("\u26A0\uFE0F Keyboard watch unavailable, ESC ESC will not stop remote control: " +
            std::string(reason));
}

void KeyboardWatch::runStops() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The flag keeps a request made before this wait began; several made during one stop
            // merge into one.
            stopRequested_.wait(lock, [&] { return stopPending_; });
            stopPending_ = false;
        }
        // Runs without the lock, so escapeDown can record another request meanwhile.
        remote_.emergencyStop();
    }
}

// Both threads are detached and use this object, so it must outlive them.
void KeyboardWatch::start() {
    try {
        std::thread([this] { runStops(); }).detach();
        std::thread([this] { watchEscapeKey(*this); }).detach();
    } catch (const std::exception& failure) {
        unavailable(failure.what());
    }
}

}  // namespace companion
