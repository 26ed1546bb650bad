#include "control/program_end.h"

#include "base/console.h"
#include "base/log.h"
#include "base/platform.h"
#include "control/input.h"
#include "control/keyboard_watch.h"
#include "desktop/desktop.h"

#include <string>
#include <utility>

namespace companion {

ProgramEnd::ProgramEnd(RemoteControl& remote, Desktop& desktop, Exit exit)
    : remote_(remote), desktop_(desktop), exit_(std::move(exit)) {}

void ProgramEnd::stopped() {
    ending_.lock();
    letGo();
    consoleOut("\n\U0001F44B Rezura Rode Helper shutting down...\n");
    finish(0);
}

void ProgramEnd::serverFailed(std::string_view why) {
    ending_.lock();
    letGo();
    logLine("Helper server failed: " + std::string(why));
    finish(1);
}

void ProgramEnd::letGo() {
    stopWatchingEscapeKey();
    remote_.releaseAll();
    desktop_.restoreKeyboardMap();
}

void ProgramEnd::finish(int status) {
    // The last lines get their chance; a console that takes nothing does
    // not keep the program from ending.
    drainConsole();
    exit_(status);
    // Only an exit that returns (a watched one) lets a later end run.
    ending_.unlock();
}

}  // namespace companion
