#pragma once

#include <functional>
#include <mutex>
#include <string_view>

namespace companion {

class Desktop;
class RemoteControl;

// The one way the program ends once remote input can reach the desktop:
// every button and key still held let go and the keyboard map put back
// before anything is written (a console that takes nothing must not keep a
// key down), then its last line, then the exit. Keys still down would stay down after the process is
// gone, and a spare keycode must be up before its mapping goes.
class ProgramEnd {
public:
    using Exit = std::function<void(int status)>;

    // `exit` ends the process; it is only replaced where the end is watched.
    ProgramEnd(RemoteControl& remote, Desktop& desktop, Exit exit);

    // A stop signal: the farewell line, status 0.
    void stopped();
    // The helper's listener could not be opened or failed: its line, status 1.
    void serverFailed(std::string_view why);

private:
    void letGo();
    void finish(int status);

    RemoteControl& remote_;
    Desktop& desktop_;
    Exit exit_;
    // Held by the first end for good: a second one waits for the exit.
    std::mutex ending_;
};

}  // namespace companion
