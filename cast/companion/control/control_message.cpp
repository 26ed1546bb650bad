#include "control/control_message.h"

#include "base/json.h"

#include <optional>
#include <string>
#include <utility>

namespace companion {

namespace {

// Names match byte for byte; even written all as six-byte \u escapes, none
// is longer than a string the shallow reading hands on whole.
static_assert(6 * std::string_view("set-remote-allowed").size() <= kLongJsonString);

MessageType typeNamed(std::optional<std::string_view> name) {
    if (name == "select-monitor") return MessageType::SelectMonitor;
    if (name == "set-remote-allowed") return MessageType::SetRemoteAllowed;
    if (name == "remote-input") return MessageType::RemoteInput;
    return MessageType::Other;
}

InputAction actionNamed(std::optional<std::string_view> name) {
    static constexpr std::pair<std::string_view, InputAction> actions[] = {
        {"click", InputAction::Click},     {"mousedown", InputAction::MouseDown},
        {"mouseup", InputAction::MouseUp}, {"mousemove", InputAction::MouseMove},
        {"scroll", InputAction::Scroll},   {"keydown", InputAction::KeyDown},
        {"keyup", InputAction::KeyUp},
    };
    for (const auto& [known, action] : actions)
        if (known == name) return action;
    return InputAction::None;
}

MouseButton buttonNamed(std::optional<std::string_view> name) {
    if (name == "right") return MouseButton::Right;
    if (name == "middle") return MouseButton::Middle;
    return MouseButton::Left;
}

// One member's value as the record takes it: at most one of these is set, none
// for an array, an object or null, which count as absent like a wrong type.
struct MemberValue {
    std::optional<bool> boolean;
    std::optional<double> number;
    std::optional<std::string_view> string;
};

// Every member the record reads, each with how its value lands there. A value
// of another JSON type lands as absent, which also clears what an earlier
// occurrence of the member set: the later one wins.
struct Member {
    std::string_view name;
    void (*take)(ControlMembers&, const MemberValue&);
};

constexpr Member kMembers[] = {
    {"type", [](ControlMembers& m, const MemberValue& v) { m.type = typeNamed(v.string); }},
    {"monitor_index", [](ControlMembers& m, const MemberValue& v) { m.monitorIndex = v.number; }},
    {"allowed", [](ControlMembers& m, const MemberValue& v) { m.allowed = v.boolean; }},
    {"action", [](ControlMembers& m, const MemberValue& v) { m.action = actionNamed(v.string); }},
    {"x", [](ControlMembers& m, const MemberValue& v) { m.x = v.number; }},
    {"y", [](ControlMembers& m, const MemberValue& v) { m.y = v.number; }},
    {"button", [](ControlMembers& m, const MemberValue& v) { m.button = buttonNamed(v.string); }},
    {"deltaY", [](ControlMembers& m, const MemberValue& v) { m.deltaY = v.number; }},
    {"vk", [](ControlMembers& m, const MemberValue& v) { m.vk = v.number; }},
};

const Member* memberNamed(std::string_view name) {
    for (const Member& member : kMembers)
        if (member.name == name) return &member;
    return nullptr;
}

// Fills the record from the reading of the top-level object. Nesting below it
// is only counted; nothing of it is kept.
class ControlMessageReader final : public JsonHandler {
public:
    explicit ControlMessageReader(ControlMembers& out) : out_(out) {}

    // At the top only null is a message, one without members.
    bool null() override { return depth_ == 0 || value({}); }
    bool boolean(bool b) override {
        MemberValue v;
        v.boolean = b;
        return value(v);
    }
    bool number(double n) override {
        MemberValue v;
        v.number = n;
        return value(v);
    }
    bool string(std::string_view s) override {
        MemberValue v;
        v.string = s;
        return value(v);
    }
    bool key(std::string_view name) override {
        if (depth_ == 1) member_ = memberNamed(name);
        return true;
    }
    bool startObject() override { return open(); }
    bool endObject() override { return close(); }
    // An array at the top is no control message: no need to read on.
    bool startArray() override { return depth_ > 0 && open(); }
    bool endArray() override { return close(); }

private:
    bool value(const MemberValue& v) {
        if (depth_ == 0) return false;
        if (depth_ == 1 && member_ != nullptr) member_->take(out_, v);
        return true;
    }
    bool open() {
        if (depth_ == 1 && member_ != nullptr) member_->take(out_, {});
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    ControlMembers& out_;
    std::size_t depth_ = 0;
    const Member* member_ = nullptr;
};

}  // namespace

std::optional<ControlMembers> readControlMembers(std::string_view payload) {
    ControlMembers members;
    ControlMessageReader reader(members);
    JsonReadRules rules;
    rules.shallow = true;
    if (!readJson(payload, reader, rules)) return std::nullopt;
    return members;
}

ScreenPoint pointOn(const MonitorFraction& at, const Monitor& monitor) {
    auto coordinate = [](std::int64_t start, double fraction, std::int64_t size) {
        const std::int64_t offset = truncateToInt64(fraction * static_cast<double>(size));
        const auto wrapped = static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(offset);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(wrapped));
    };
    return {coordinate(monitor.Left, at.x, monitor.Width), coordinate(monitor.Top, at.y, monitor.Height)};
}

RemoteInput decodeRemoteInput(const ControlMembers& members) {
    RemoteInput input;
    input.action = members.action;
    if (members.x && members.y) input.at = MonitorFraction{*members.x, *members.y};
    input.button = members.button;
    if (members.deltaY) input.wheel = truncateToInt32(-*members.deltaY);
    if (members.vk) {
        // Codes wrap around 2^32 as the web client's integers would; only the
        // low byte names a key, and 0 names none.
        const auto code = static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncateToInt64(*members.vk)));
        if (code != 0) input.key = VirtualKey{static_cast<std::uint8_t>(code & 0xFF)};
    }
    return input;
}

ControlMessage decodeControlMessage(const ControlMembers& members) {
    switch (members.type) {
        case MessageType::SelectMonitor:
            return SelectMonitor{truncateInRange<std::int64_t>(members.monitorIndex.value_or(0.0))};
        case MessageType::SetRemoteAllowed:
            return SetRemoteAllowed{members.allowed.value_or(false)};
        case MessageType::RemoteInput:
            return decodeRemoteInput(members);
        case MessageType::Other:
            break;
    }
    return UnknownMessage{};
}

std::optional<ControlMessage> readControlMessage(std::string_view payload) {
    std::optional<ControlMembers> members = readControlMembers(payload);
    if (!members) return std::nullopt;
    return decodeControlMessage(*members);
}

}  // namespace companion
