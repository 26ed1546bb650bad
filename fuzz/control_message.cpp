// Control-message reading and dispatch against a fake desktop. The first
// input byte sets the scene (monitors, state, failing input); the rest is a
// run of payloads separated by 0x1E bytes, handled in order as one connection
// would. Where the reading rules and nlohmann's own DOM reader agree (no NUL,
// no surrogate escapes), the record must be what the DOM holds.
#include "control/control_channel.h"
#include "fake_desktop.h"
#include "control/helper_state.h"
#include "control/replies.h"
#include "fuzz_check.h"
#include "base/json.h"
#include "base/text.h"
#include "text_support.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

using namespace companion;

namespace {

// The two low bits of the scene byte pick the list, so choice runs from 0 to 3 and the default
// label serves 3. With the empty list the entry point sets no active monitor, and a select-monitor
// message that got a reply would fail the index check there.
std::vector<Monitor> monitorsFor(int choice) {
    constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    switch (choice) {
        case 0:
            return {};
        case 1:
            return twoMonitors();
        case 2:  // the edges of what a system reports
            // The far edge of the first monitor is -2147483648 + 2147483647 = -1, so checkCursor
            // can test it. The second one ends at 2147483647 + 1, past 32 bits, and checkCursor
            // skips its range test.
            return {Monitor{0, "\\\\.\\DISPLAY1", kMin32, kMin32, kMax32, kMax32, false},
                    Monitor{1, "\xff\xfe bad name <&>", kMax32, kMax32, 1, 1, true}};
        default:  // a monitor without size, then one with
            // The sizeless monitor is both primary and first, so the fallbacks in checkCursor end
            // on it again: while it is active, a cursor call fails the size check.
            return {Monitor{0, "", 0, 0, 0, 0, true}, Monitor{1, "second", -1280, -1024, 1280, 1024, false}};
    }
}

// Spells the reply out byte for byte, closing newline included, so a change in member order or
// spacing shows up as a mismatch.
std::string expectedAllowedReply(bool allowed) {
    return std::string("{\"allowed\":") + (allowed ? "true" : "false") +
           ",\"type\":\"remote-allowed-updated\"}\n";
}

// Which buttons and keys the desktop was last told are down.
struct Pressed {
    // A button or key that was never reported has no entry and counts as up.
    std::map<std::int64_t, bool> buttons;
    std::map<std::int64_t, bool> keys;

    // The last call for a code wins, so a release overwrites the earlier press. Calls of other
    // kinds, such as cursor, change neither map.
    void apply(const FakeDesktop::Call& call) {
        if (call.what == "button") buttons[call.a] = call.b != 0;
        if (call.what == "key") keys[call.a] = call.b != 0;
    }
};

// A point given as fractions within [0, 1] lands on the monitor acted on.
void checkCursor(const FakeDesktop::Call& call, const ControlMembers& message, const Monitor& active,
                 const std::vector<Monitor>& list) {
    // Rebuilds the expected target independently of the helper: the active monitor if it has a
    // size, else the first primary one, else the first in the list.
    Monitor target = active;
    if (target.Width < 1 || target.Height < 1) {
        for (const Monitor& m : list)
            if (m.IsPrimary) {
                target = m;
                break;
            }
        if ((target.Width < 1 || target.Height < 1) && !list.empty()) target = list.front();
    }
    // If none of the three candidates has a size, there is nowhere to put the cursor, so the call
    // itself is the failure.
    FUZZ_CHECK(target.Width >= 1 && target.Height >= 1);
    // value() throws when the member is absent, so a cursor call for a message lacking x or y also
    // ends the run as a crash.
    double x = message.x.value(), y = message.y.value();
    // Fractions outside the range are not judged here; the target check above has already applied
    // to them.
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return;
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    if (target.Left + target.Width > kMax32 || target.Top + target.Height > kMax32) return;
    // Both ends are inclusive: with Left -1280 and Width 1280, x = 0 may give -1280 and x = 1 may
    // give 0.
    FUZZ_CHECK(call.a >= target.Left && call.a <= target.Left + target.Width);
    FUZZ_CHECK(call.b >= target.Top && call.b <= target.Top + target.Height);
}

// The record as read by nlohmann's DOM parser, for payloads whose rules it
// follows itself; nullopt when it refuses the payload.
std::optional<ControlMembers> domRecord(std::string_view payload) {
    // nlohmann skips a leading byte order mark, while the reading rules refuse it, so it has to be
    // caught before parsing.
    if (payload.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    bool finite = true;
    auto check = [&finite](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        if (event == nlohmann::json::parse_event_t::value && value.is_number_float() &&
            !std::isfinite(value.get<double>()))
            finite = false;
        // Returning false would drop the value from the DOM; the callback only notes numbers that
        // are not finite, and the whole payload is refused afterwards.
        return true;
    };
    // nlohmann rejects invalid UTF-8, so the bad bytes are replaced first; the record is then
    // compared as if the payload had held U+FFFD.
    const std::string text = replaceInvalidUtf8(payload);
    nlohmann::json dom = nlohmann::json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
    if (dom.is_discarded() || !finite) return std::nullopt;
    // A bare null reads as a record with every member at its default, whereas other non-objects,
    // such as [1] or 3, are refused.
    if (dom.is_null()) return ControlMembers{};
    if (!dom.is_object()) return std::nullopt;
    ControlMembers m;
    auto string = [&](const char* name) -> std::string {
        auto it = dom.find(name);
        return it != dom.end() && it->is_string() ? it->get<std::string>() : std::string("\x01");
    };
    // Integers and fractions both come out as double; a string such as "1" or a boolean counts as
    // absent.
    auto number = [&](const char* name) -> std::optional<double> {
        auto it = dom.find(name);
        if (it == dom.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    const std::string type = string("type");
    if (type == "select-monitor") m.type = MessageType::SelectMonitor;
    if (type == "set-remote-allowed") m.type = MessageType::SetRemoteAllowed;
    if (type == "remote-input") m.type = MessageType::RemoteInput;
    const std::string action = string("action");
    const std::pair<const char*, InputAction> actions[] = {
        {"click", InputAction::Click},     {"mousedown", InputAction::MouseDown},
        {"mouseup", InputAction::MouseUp}, {"mousemove", InputAction::MouseMove},
        {"scroll", InputAction::Scroll},   {"keydown", InputAction::KeyDown},
        {"keyup", InputAction::KeyUp}};
    for (const auto& [name, value] : actions)
        if (action == name) m.action = value;
    // Any other text, "left" included, keeps the default button.
    const std::string button = string("button");
    if (button == "right") m.button = MouseButton::Right;
    if (button == "middle") m.button = MouseButton::Middle;
    if (auto it = dom.find("allowed"); it != dom.end() && it->is_boolean()) m.allowed = it->get<bool>();
    m.monitorIndex = number("monitor_index");
    m.x = number("x");
    m.y = number("y");
    m.deltaY = number("deltaY");
    m.vk = number("vk");
    return m;
}

bool domFollowsTheRules(std::string_view payload) {
    if (payload.find('\0') != std::string_view::npos) return false;
    for (std::size_t i = 0; (i = payload.find("\\u", i)) != std::string_view::npos; i += 2)
        if (i + 2 < payload.size() && (payload[i + 2] == 'd' || payload[i + 2] == 'D')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Bits 0 and 1 choose the monitors, bit 2 makes the first one active, bit 3 turns remote input
    // off and bit 4 makes the desktop fail. For example, 0x0D gives two monitors, the first
    // active, with remote input off.
    const std::uint8_t scene = data[0];
    FakeDesktop desktop;
    desktop.list = monitorsFor(scene & 3);
    if (scene & 0x10) desktop.failWith = "no display";
    HelperState state;
    if ((scene & 4) && !desktop.list.empty()) state.setActiveMonitor(desktop.list.front());
    state.setRemoteAllowed((scene & 8) == 0);
    RemoteControl remote(desktop, state);
    ControlChannel channel{desktop, state, remote, "http://localhost:8085"};

    // One owner serves all payloads and pressed lives outside the loop, so a key pressed by one
    // message can be checked against a later switch-off or the final release.
    const RemoteControl::Owner owner = remote.newOwner();
    Pressed pressed;
    std::string_view payloads(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (const std::string& payload : fuzz::split(payloads, '\x1e')) {
        const std::optional<ControlMembers> message = readControlMembers(payload);
        // Compares the optionals whole: both readers must refuse the payload, or both must give
        // equal records.
        if (domFollowsTheRules(payload)) FUZZ_CHECK(message == domRecord(payload));
        if (!message) continue;
        const ControlMessage decoded = decodeControlMessage(*message);
        // A click holds the button for 20 ms; its press and release are the
        // same calls as mousedown and mouseup, so the fuzzer leaves it out.
        if (message->type == MessageType::RemoteInput && message->action == InputAction::Click) continue;

        // Taken before dispatch because the handler may change both; the calls must be judged by
        // the state the message met.
        const Monitor activeBefore = state.getActiveMonitor();
        const bool allowedBefore = state.getRemoteAllowed();
        std::optional<std::string> reply = handleControlMessage(channel, decoded, owner);
        // A set-remote-allowed message without a boolean "allowed" counts as switching off.
        const bool switchOff = message->type == MessageType::SetRemoteAllowed && !message->allowed.value_or(false);
        for (const auto& call : desktop.takeCalls()) {
            // Switching off sends only releases.
            FUZZ_CHECK((message->type == MessageType::RemoteInput && allowedBefore) ||
                       (switchOff && (call.what == "key" || call.what == "button") && call.b == 0));
            if (call.what == "cursor") checkCursor(call, *message, activeBefore, desktop.list);
            pressed.apply(call);
        }

        if (message->type == MessageType::SetRemoteAllowed) {
            bool allowed = message->allowed.value_or(false);
            FUZZ_CHECK(state.getRemoteAllowed() == allowed);
            FUZZ_CHECK(reply == expectedAllowedReply(allowed));
            // Off leaves nothing down, unless the desktop refused the releases.
            if (!allowed && desktop.failWith.empty()) {
                for (const auto& [button, down] : pressed.buttons)
                    FUZZ_CHECK(!down);
                for (const auto& [key, down] : pressed.keys)
                    FUZZ_CHECK(!down);
            }
        } else if (message->type == MessageType::SelectMonitor && !reply) {
            // No reply means the selection was refused, and a refusal must not move the active
            // monitor.
            FUZZ_CHECK(state.getActiveMonitor() == activeBefore);
        } else if (message->type == MessageType::SelectMonitor) {
            const Monitor active = state.getActiveMonitor();
            FUZZ_CHECK(active.Index >= 0 && active.Index < static_cast<std::int64_t>(desktop.list.size()));
            std::string monitorJson;
            appendMonitorJson(monitorJson, active);
            FUZZ_CHECK(*reply == "{\"monitor\":" + monitorJson + ",\"type\":\"monitor-selected\"}\n");
            // The reply must itself be readable as a control message, although its type is none of
            // those the helper acts on.
            FUZZ_CHECK(readControlMessage(*reply).has_value());
        } else {
            // Remote input and unknown types end here: they are never answered and change neither
            // setting.
            FUZZ_CHECK(!reply);
            FUZZ_CHECK(state.getActiveMonitor() == activeBefore);
            FUZZ_CHECK(state.getRemoteAllowed() == allowedBefore);
        }
    }

    // A connection that ends leaves nothing pressed.
    remote.release(owner);
    for (const auto& call : desktop.takeCalls())
        pressed.apply(call);
    // The second release must find nothing left to send. This is checked before the early return
    // below, so it holds for a failing desktop too.
    remote.release(owner);
    FUZZ_CHECK(desktop.takeCalls().empty());
    const bool released = desktop.failWith.empty();
    // When the desktop fails, the releases cannot be counted on to lift anything, so the final
    // state of the maps proves nothing.
    if (!released) return 0;
    for (const auto& [button, down] : pressed.buttons)
        FUZZ_CHECK(!down);
    for (const auto& [key, down] : pressed.keys)
        FUZZ_CHECK(!down);
    return 0;
}
