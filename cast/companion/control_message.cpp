/*
 * Turns the JSON text of one control message into a ControlMessage without building a document
 * tree. The parser reports events to a reader, which tracks the nesting depth and the latest
 * top-level key, so that only values directly inside the top-level object reach the record. Text
 * values go through small name lookups whose fallbacks are ordinary enum values, so an unknown
 * name does not stop the parse. A handler that returns false does, and the caller then gets
 * nullopt, not the part filled so far.
 */
#include "control_message.h"

#include "json.h"

#include <string>

namespace companion {

namespace {

// Names match byte for byte; even written all as six-byte \u escapes, none
// is longer than a string the shallow reading hands on whole.
static_assert(6 * std::string_view("set-remote-allowed").size() <= kLongJsonString);

enum class Member { Other, Type, MonitorIndex, Allowed, Action, X, Y, Button, DeltaY, Vk };

// An unknown name becomes Other, for which values are neither stored nor cleared, so extra members
// in a message are harmless to the rest.
Member memberNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Member> members[] = {
        {"type", Member::Type},
        {"monitor_index", Member::MonitorIndex},
        {"allowed", Member::Allowed},
        {"action", Member::Action},
        {"x", Member::X},
        {"y", Member::Y},
        {"button", Member::Button},
        {"deltaY", Member::DeltaY},
        {"vk", Member::Vk},
    };
    for (const auto& [known, member] : members)
        if (known == name) return member;
    return Member::Other;
}

// A new name longer than "set-remote-allowed" must also take its place in the static_assert above,
// which measures that one name only.
MessageType typeNamed(std::string_view name) {
    if (name == "select-monitor") return MessageType::SelectMonitor;
    if (name == "set-remote-allowed") return MessageType::SetRemoteAllowed;
    if (name == "remote-input") return MessageType::RemoteInput;
    return MessageType::Other;
}

InputAction actionNamed(std::string_view name) {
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

// Any text other than "right" or "middle" counts as Left, the same value clearMember() puts back.
MouseButton buttonNamed(std::string_view name) {
    if (name == "right") return MouseButton::Right;
    if (name == "middle") return MouseButton::Middle;
    return MouseButton::Left;
}

// Fills the record from the parse events of the top-level object. Nesting
// below it is only counted; nothing of it is kept.
class ControlMessageReader final : public JsonHandler {
public:
    explicit ControlMessageReader(ControlMessage& out) : out_(out) {}

    // A bare null as the whole payload is accepted and leaves the record as constructed. As a
    // member it clears: {"x":5,"x":null} ends with x empty.
    bool null() override { return depth_ == 0 || scalar(); }
    bool boolean(bool value) override {
        if (!scalar()) return false;
        if (depth_ == 1 && member_ == Member::Allowed) out_.allowed = value;
        return true;
    }
    // The three number events meet as double, so 3 and 3.0 read alike; integers beyond 2^53 may
    // lose their last digits.
    bool number_integer(number_integer_t value) override { return number(static_cast<double>(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value)); }
    bool number_float(number_float_t value, const string_t&) override { return number(value); }
    bool string(string_t& value) override {
        if (!scalar()) return false;
        if (depth_ != 1) return true;
        switch (member_) {
            case Member::Type:
                out_.type = typeNamed(value);
                break;
            case Member::Action:
                out_.action = actionNamed(value);
                break;
            case Member::Button:
                out_.button = buttonNamed(value);
                break;
            default:
                break;
        }
        return true;
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        // An object as a value also replaces an earlier one: {"x":5,"x":{}} leaves x empty. This
        // has to run before the depth grows, while the value still belongs to a top-level member.
        if (depth_ == 1) clearMember();
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        // Deeper keys must not change member_: in {"a":{"type":"remote-input"}} the inner key is
        // passed over, and its value arrives at depth 2, where nothing is stored.
        if (depth_ == 1) member_ = memberNamed(name);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    // An array at the top is no control message: no need to read on.
    bool start_array(std::size_t) override {
        if (depth_ == 0) return false;
        if (depth_ == 1) clearMember();
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // A value that is neither object nor array. At the top only null is one
    // (handled by null()); as a member it first clears what an earlier
    // occurrence of the member set, since the later one wins.
    bool scalar() {
        if (depth_ == 0) return false;
        if (depth_ == 1) clearMember();
        return true;
    }

    // A number given to a member of another kind, such as {"type":5}, is no error: scalar() has
    // already cleared the member, and the switch stores nothing.
    bool number(double value) {
        if (!scalar()) return false;
        if (depth_ != 1) return true;
        switch (member_) {
            case Member::MonitorIndex:
                out_.monitorIndex = value;
                break;
            case Member::X:
                out_.x = value;
                break;
            case Member::Y:
                out_.y = value;
                break;
            case Member::DeltaY:
                out_.deltaY = value;
                break;
            case Member::Vk:
                out_.vk = value;
                break;
            default:
                break;
        }
        return true;
    }

    // Enums go back to the values their lookups use for unknown names, optionals to empty. A new
    // Member needs a case here, or a later value of the wrong kind would leave the earlier one
    // standing.
    void clearMember() {
        switch (member_) {
            case Member::Type:
                out_.type = MessageType::Other;
                break;
            case Member::MonitorIndex:
                out_.monitorIndex.reset();
                break;
            case Member::Allowed:
                out_.allowed.reset();
                break;
            case Member::Action:
                out_.action = InputAction::None;
                break;
            case Member::X:
                out_.x.reset();
                break;
            case Member::Y:
                out_.y.reset();
                break;
            case Member::Button:
                out_.button = MouseButton::Left;
                break;
            case Member::DeltaY:
                out_.deltaY.reset();
                break;
            case Member::Vk:
                out_.vk.reset();
                break;
            case Member::Other:
                break;
        }
    }

    ControlMessage& out_;
    // 0 outside the top-level value, 1 directly inside the top-level object, more within nested
    // values.
    std::size_t depth_ = 0;
    Member member_ = Member::Other;
};

}  // namespace

std::optional<ControlMessage> readControlMessage(std::string_view payload) {
    ControlMessage message;
    ControlMessageReader reader(message);
    JsonReadRules rules;
    rules.shallow = true;
    if (!readJson(payload, reader, rules)) return std::nullopt;
    return message;
}

}  // namespace companion
