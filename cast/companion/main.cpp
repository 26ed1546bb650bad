/*
 * Starts the companion: it reads the command line, opens the desktop, prints the banner, then
 * wires remote control, the helper server and the emergency stop together. Long-lived objects are
 * function statics built in dependency order, because detached threads and captureless callbacks
 * refer to them. The main thread then only waits for a stop, while the server runs on its own
 * thread. Both ways of ending, a failed server and a requested stop, go through the same
 * ProgramEnd.
 */
#include "control/control_channel.h"
#include "defaults.h"
#include "desktop/desktop.h"
#include "discovery.h"
#include "control/helper_service.h"
#include "control/helper_state.h"
#include "control/input.h"
#include "control/keyboard_watch.h"
#include "control/program_end.h"
#include "desktop/monitors.h"
#include "options.h"
#include "base/console.h"
#include "base/log.h"
#include "base/platform.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace companion;

namespace {

// The safety line names the stop that works on this desktop.
void printBanner(const std::vector<Monitor>& monitors, const std::string& safety) {
    // Collected into one string and handed over in a single call, so the banner is not put out in
    // pieces.
    const std::string frame(50, '=');
    std::string text = frame + "\n";
    text += "\U0001F680 Rezura Rode Desktop Client (All-in-One)\n";
    text += frame + "\n";
    text += fmt::format("\U0001F5A5\uFE0F  Terdeteksi {} monitor:\n", monitors.size());
    for (const Monitor& m : monitors)
        text += fmt::format("   - Monitor {}: {} ({}x{} at {},{}){}\n", m.Index + 1, inertText(m.Name), m.Width,
                            m.Height, m.Left, m.Top, m.IsPrimary ? " [PRIMARY]" : "");
    text += std::string(50, '-') + "\n";
    text += fmt::format("\U0001F6E1\uFE0F  Helper background aktif di http://127.0.0.1:{}\n", kHelperPort);
    text += "\U0001F512 Emergency Safety: " + safety + "\n";
    text += frame + "\n";
    consoleOut(std::move(text));
}

}  // namespace

int main(int argc, char** argv) {
    initProcess();

    std::vector<std::string> commandLine = commandLineArguments(argc, argv);
    std::string programName = commandLine.empty() ? "" : commandLine.front();
    // An empty command line has no program name to skip, and begin() + 1 would then step past the
    // end.
    std::vector<std::string> args(commandLine.begin() + (commandLine.empty() ? 0 : 1), commandLine.end());
    ParsedCommandLine parsed = parseOptions(args);
    // Help and a bad command line leave with 0 and 2 before any desktop is opened or thread
    // started.
    switch (parsed.outcome) {
        case ParsedCommandLine::Outcome::Help:
            writeStderr(usageText(programName));
            return 0;
        case ParsedCommandLine::Outcome::BadCommandLine:
            writeStderr(parsed.message + "\n" + usageText(programName));
            return 2;
        case ParsedCommandLine::Outcome::Run:
            break;
    }

    const std::string serverURL = resolveServerURL(parsed.options.url);

    std::unique_ptr<Desktop> desktop = makeSystemDesktop();
    std::vector<Monitor> monitors = GetMonitors(*desktop);
    printBanner(monitors, desktop->safetyNote());

    // Process-wide and never destroyed: detached threads use it until exit.
    static HelperState state;
    // The first monitor listed starts as the active one, whether or not it is the primary. With no
    // monitors the state keeps its initial value.
    if (!monitors.empty()) state.setActiveMonitor(monitors.front());

    if (!parsed.options.noBrowser) {
        consoleOut(fmt::format("\U0001F310 Membuka Rezura Rode di browser: {} ...\n", serverURL));
        // The thread owns a copy of the URL, as it is detached and must not refer to a local of
        // main. Its delay does not hold up the start of the helper server below.
        std::thread([url = serverURL] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            openBrowser(url);
        }).detach();
    }

    // Like the state, the desktop and everything that uses it live until the
    // process ends.
    static Desktop& systemDesktop = *desktop.release();
    static RemoteControl remote(systemDesktop, state);
    static ControlChannel channel{systemDesktop, state, remote, serverURL};
    static Router router;
    addHelperRoutes(router, channel);
    static KeyboardWatch keyboardWatch(remote);
    // A non-empty note means the desktop brings its own emergency stop. The keyboard watch is then
    // not started but told why, and the desktop's callbacks drive the same RemoteControl instead.
    if (std::string note = systemDesktop.ownStopNote(); !note.empty()) {
        keyboardWatch.unavailable(note);
        systemDesktop.onOwnStop([] { remote.emergencyStop(systemDesktop.ownStopCause()); });
        systemDesktop.onRefused([] { remote.setAllowed(false); });
    } else {
        keyboardWatch.start();
    }
    static ProgramEnd end(remote, systemDesktop, exitNow);
    std::thread([] { end.serverFailed(runHelperServer(router)); }).detach();

    waitForStop();
    end.stopped();
}
