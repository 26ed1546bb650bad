/*
 * Runs each way the program can end against a fake desktop that records its calls, with a button
 * and a key held down beforehand. The exit function handed in only notes the status and returns,
 * so the test can go on to check the console text and send one more input.
 */
#include "base/console.h"
#include "control/helper_state.h"
#include "control/input.h"
#include "control/program_end.h"
#include "fake_desktop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace companion;
using Call = FakeDesktop::Call;

// Every end of the program says why, lets go of what remote input holds,
// puts the keyboard map back once that is done, and only then exits.
TEST(ProgramEnd, EveryEndReleasesRestoresAndExits) {
    struct Case {
        const char* name;
        std::function<void(ProgramEnd&)> end;
        int status;
        std::string out;
        std::string log;
    } cases[] = {
        {"stop signal", [](ProgramEnd& e) { e.stopped(); }, 0,
         "\n\U0001F44B Rezura Rode Helper shutting down...\n", ""},
        {"listener failed", [](ProgramEnd& e) { e.serverFailed("accept tcp 127.0.0.1:8086: Invalid argument"); },
         1, "", "Helper server failed: accept tcp 127.0.0.1:8086: Invalid argument\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because an end shuts remote input off for good.
        FakeDesktop desktop;
        desktop.list = twoMonitors();
        HelperState state;
        RemoteControl remote(desktop, state);
        const auto owner = remote.newOwner();
        for (const char* json : {R"({"action":"mousedown","button":"middle"})", R"({"action":"keydown","vk":124})"})
            remote.apply(decodeRemoteInput(*readControlMembers(json)), owner);
        // Drops the two presses, so that atExit holds only what the end itself sends.
        desktop.takeCalls();

        std::vector<int> exits;
        std::vector<Call> atExit;
        ProgramEnd end(remote, desktop, [&](int status) {
            exits.push_back(status);
            // Taken at the moment of exit: a release sent any later would be missing here and fail
            // the order check.
            atExit = desktop.takeCalls();
        });
        drainConsole();
        testing::internal::CaptureStdout();
        drainConsole();
        testing::internal::CaptureStderr();
        c.end(end);
        // The comma operator drains the console before the captured text is read.
        const std::string out = (drainConsole(), testing::internal::GetCapturedStdout());
        const std::string log = (drainConsole(), testing::internal::GetCapturedStderr());
        EXPECT_EQ(exits, std::vector<int>{c.status});
        EXPECT_EQ(atExit, (std::vector<Call>{release(MouseButton::Middle), keyUp(124), {"keymap restored"}}));
        EXPECT_EQ(out, c.out);
        // Cuts the two space-separated fields before the message: in "A B Helper" the second space
        // is at 3, so the text from 4 is compared.
        EXPECT_EQ(log.empty() ? "" : log.substr(log.find(' ', log.find(' ') + 1) + 1), c.log) << log;
        // Nothing reaches the desktop after the end.
        remote.apply(decodeRemoteInput(*readControlMembers(R"({"action":"keydown","vk":65})")), owner);
        EXPECT_TRUE(desktop.takeCalls().empty());
    }
}
