// Control-message dispatch against a fake desktop. The first input byte sets
// the scene (monitors, state, failing input); the rest is a run of payloads
// separated by NUL bytes, handled in order as one connection would.
#include "control_channel.h"
#include "fake_desktop.h"
#include "fuzz_check.h"
#include "json.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>

using namespace companion;

namespace {

std::vector<Monitor> monitorsFor(int choice) {
    constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    switch (choice) {
        case 0:
            return {};
        case 1:
            return twoMonitors();
        case 2:  // the edges of what a system reports
            return {Monitor{0, "\\\\.\\DISPLAY1", kMin32, kMin32, kMax32, kMax32, false},
                    Monitor{1, "\xff\xfe bad name <&>", kMax32, kMax32, 1, 1, true}};
        default:  // a monitor without size, then one with
            return {Monitor{0, "", 0, 0, 0, 0, true}, Monitor{1, "second", -1280, -1024, 1280, 1024, false}};
    }
}

std::string expectedAllowedReply(bool allowed) {
    return std::string("{\"allowed\":") + (allowed ? "true" : "false") +
           ",\"type\":\"remote-allowed-updated\"}\n";
}

// Which buttons and keys the desktop was last told are down.
struct Pressed {
    std::map<std::uint32_t, bool> buttons;  // keyed by the release flag
    std::map<std::int64_t, bool> keys;

    void apply(const FakeDesktop::Call& call) {
        static constexpr std::pair<std::uint32_t, std::uint32_t> kButtons[] = {
            {kMouseLeftDown, kMouseLeftUp},
            {kMouseRightDown, kMouseRightUp},
            {kMouseMiddleDown, kMouseMiddleUp}};
        if (call.what == "mouse") {
            for (auto [down, up] : kButtons) {
                if (call.a == down) buttons[up] = true;
                if (call.a == up) buttons[up] = false;
            }
        } else if (call.what == "key") {
            keys[call.a] = (call.b & kKeyUp) == 0;
        }
    }
};

// A point given as fractions within [0, 1] lands on the monitor acted on.
void checkCursor(const FakeDesktop::Call& call, const ControlMessage& message, const Monitor& active,
                 const std::vector<Monitor>& list) {
    Monitor target = active;
    if (target.Width < 1 || target.Height < 1) {
        for (const Monitor& m : list)
            if (m.IsPrimary) {
                target = m;
                break;
            }
        if ((target.Width < 1 || target.Height < 1) && !list.empty()) target = list.front();
    }
    FUZZ_CHECK(target.Width >= 1 && target.Height >= 1);
    double x = numberMember(message, "x").value(), y = numberMember(message, "y").value();
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return;
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    if (target.Left + target.Width > kMax32 || target.Top + target.Height > kMax32) return;
    FUZZ_CHECK(call.a >= target.Left && call.a <= target.Left + target.Width);
    FUZZ_CHECK(call.b >= target.Top && call.b <= target.Top + target.Height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t scene = data[0];
    FakeDesktop desktop;
    desktop.list = monitorsFor(scene & 3);
    if (scene & 0x10) desktop.failWith = "no display";
    HelperState state;
    if ((scene & 4) && !desktop.list.empty()) state.setActiveMonitor(desktop.list.front());
    state.setRemoteAllowed((scene & 8) == 0);
    HelperService service(desktop, state);

    const HeldInput::Owner owner = service.heldInput().newOwner();
    Pressed pressed;
    std::string_view payloads(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (const std::string& payload : fuzz::split(payloads, '\0')) {
        std::optional<ControlMessage> message = parseControlMessage(payload);
        if (!message) continue;
        FUZZ_CHECK(message->is_object());
        const std::string type = stringMember(*message, "type").value_or("");
        // A click holds the button for 20 ms; its press and release are the
        // same calls as mousedown and mouseup, so the fuzzer leaves it out.
        if (type == "remote-input" && stringMember(*message, "action") == "click") continue;

        const Monitor activeBefore = state.getActiveMonitor();
        const bool allowedBefore = state.getRemoteAllowed();
        std::optional<std::string> reply = handleControlMessage(service, *message, owner);
        for (const auto& call : desktop.takeCalls()) {
            FUZZ_CHECK(type == "remote-input" && allowedBefore);
            if (call.what == "cursor") checkCursor(call, *message, activeBefore, desktop.list);
            pressed.apply(call);
        }

        if (type == "set-remote-allowed") {
            bool allowed = boolMember(*message, "allowed").value_or(false);
            FUZZ_CHECK(state.getRemoteAllowed() == allowed);
            FUZZ_CHECK(reply == expectedAllowedReply(allowed));
        } else if (type == "select-monitor" && !reply) {
            FUZZ_CHECK(state.getActiveMonitor() == activeBefore);
        } else if (type == "select-monitor") {
            const Monitor active = state.getActiveMonitor();
            FUZZ_CHECK(active.Index >= 0 && active.Index < static_cast<std::int64_t>(desktop.list.size()));
            std::string monitorJson;
            appendMonitorJson(monitorJson, active);
            FUZZ_CHECK(*reply == "{\"monitor\":" + monitorJson + ",\"type\":\"monitor-selected\"}\n");
            FUZZ_CHECK(parseControlMessage(*reply).has_value());
        } else {
            FUZZ_CHECK(!reply);
            FUZZ_CHECK(state.getActiveMonitor() == activeBefore);
            FUZZ_CHECK(state.getRemoteAllowed() == allowedBefore);
        }
    }

    // A connection that ends leaves nothing pressed.
    releaseHeldInput(desktop, service.heldInput().takeHeldBy(owner));
    for (const auto& call : desktop.takeCalls())
        pressed.apply(call);
    FUZZ_CHECK(service.heldInput().takeAll().empty());
    for (const auto& [button, down] : pressed.buttons)
        FUZZ_CHECK(!down);
    for (const auto& [key, down] : pressed.keys)
        FUZZ_CHECK(!down);
    return 0;
}
