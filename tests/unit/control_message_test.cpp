/*
 * Checks how the text of a control message becomes a typed record, in two stages. The reader,
 * readControlMembers, turns JSON into a flat set of members and refuses text that is not one valid
 * object or null. The decoder, readControlMessage, turns the text into one record per message
 * type, with indexes, wheel amounts and key codes already converted to integers. The conversions
 * and the mapping of fractions to screen points are tested by themselves as well. The tests are
 * tables of independent rows that share no state.
 */
#include "control/control_message.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace companion;
using namespace std::string_literals;

namespace {

// An empty argument stands for a message whose flag was missing or of the wrong type, which the
// reader keeps apart from false.
ControlMembers allowedMessage(std::optional<bool> allowed) {
    ControlMembers m;
    m.type = MessageType::SetRemoteAllowed;
    m.allowed = allowed;
    return m;
}

// Members not set here keep their defaults, so an expected value built this way also demands that
// the reader left them alone.
ControlMembers input(InputAction action) {
    ControlMembers m;
    m.type = MessageType::RemoteInput;
    m.action = action;
    return m;
}

}  // namespace

TEST(ControlMessageReader, ReadsTheMembersTheHandlersUse) {
    struct Case {
        std::string name;
        std::string payload;
        std::optional<ControlMembers> expected;
    };
    // The numbers keep their fractions here because the reader does not round: 1.9 and -120.7 stay
    // doubles, and cutting them to integers is left to the decoder.
    ControlMembers full = input(InputAction::Scroll);
    full.monitorIndex = 1.9;
    full.allowed = true;
    full.x = 0.5;
    full.y = -0.25;
    full.button = MouseButton::Middle;
    full.deltaY = -120.7;
    full.vk = 65;
    ControlMembers right = input(InputAction::Click);
    right.button = MouseButton::Right;
    // Shared by the rows that put an odd extra member before or after the flag. Whatever that
    // member holds, the flag must still be read as false.
    ControlMembers later = allowedMessage(false);
    ControlMembers select;
    select.type = MessageType::SelectMonitor;
    select.monitorIndex = 1;

    // Two outcomes have to be told apart. Empty members mean the text was valid but held nothing
    // of use, as with null or a wrongly cased name; nullopt means the text as a whole was refused.
    // Wrong types and broken UTF-8 fall in the first group, while trailing text, a NUL after the
    // object and a number such as 1e400 fall in the second, even inside a member nobody reads.
    const Case cases[] = {
        {"every member",
         R"({"type":"remote-input","monitor_index":1.9,"allowed":true,"action":"scroll","x":0.5,"y":-0.25,)"
         R"("button":"middle","deltaY":-120.7,"vk":65})",
         full},
        {"null is an object without members", "null", ControlMembers{}},
        {"white space around", " \t\r\n{\"type\":\"set-remote-allowed\",\"allowed\":false}\n ",
         allowedMessage(false)},
        {"names match exactly", R"({"Type":"remote-input","type":"Remote-input"})", ControlMembers{}},
        {"blanks count", R"({"type":" remote-input"})", ControlMembers{}},
        {"wrong types count as absent",
         R"({"type":"remote-input","action":5,"x":"0.5","y":true,"button":2,"deltaY":null,"vk":[65],)"
         R"("allowed":1})",
         input(InputAction::None)},
        {"a later duplicate wins", R"({"type":"remote-input","action":"click","button":"right","type":"x"})",
         [&] {
             // The second type replaces the first with an unknown one, but the action and button
             // read in between stay as they were.
             ControlMembers m = right;
             m.type = MessageType::Other;
             return m;
         }()},
        {"a later duplicate of another type wins",
         R"({"type":"set-remote-allowed","allowed":true,"allowed":"no"})", allowedMessage(std::nullopt)},
        {"a later object or array wins",
         R"({"type":"select-monitor","monitor_index":1,"monitor_index":{"a":1}})",
         [&] {
             // The index is first read as 1, then the object under the same name takes it away
             // again. Keeping the 1 would break the rule that the last duplicate counts.
             ControlMembers m = select;
             m.monitorIndex.reset();
             return m;
         }()},
        {"nested members are not members",
         R"({"type":"select-monitor","a":{"monitor_index":5,"type":"x"},"b":[{"type":"y"}],"monitor_index":1})",
         select},
        {"names written as escapes",
         R"({"\u0074ype":"\u0073\u0065\u006c\u0065\u0063\u0074\u002d\u006d\u006f\u006e\u0069\u0074\u006f\u0072",)"
         R"("monitor_index":1})",
         select},
        {"a long member is read and dropped",
         R"({"type":"set-remote-allowed","z":")" + std::string(100000, 'z') + R"(","allowed":false})", later},
        {"a long number is read and dropped",
         R"({"type":"set-remote-allowed","z":)" + std::string(100000, '7') + R"(e-99990,"allowed":false})",
         later},
        {"unread members are validated", R"({"type":"set-remote-allowed","allowed":false,"z":[1,}]})",
         std::nullopt},
        // The rows of the hostile-message table.
        {"NUL after the object", "{\"type\":\"set-remote-allowed\",\"allowed\":false}\0"s, std::nullopt},
        {"NUL and more text", "{\"type\":\"set-remote-allowed\",\"allowed\":false}\0{\"a\":1}"s,
         std::nullopt},
        {"escaped lone surrogate", R"({"type":"set-remote-allowed","allowed":false,"z":"\ud800"})", later},
        {"number beyond a double", R"({"type":"set-remote-allowed","allowed":false,"z":[1e400]})",
         std::nullopt},
        {"deep nesting in a member",
         R"({"type":"set-remote-allowed","allowed":false,"z":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         later},
        {"unclosed deep nesting", "{\"z\":" + std::string(100000, '['), std::nullopt},
        {"deep nesting at the top", std::string(100000, '['), std::nullopt},
        {"invalid UTF-8 in a string", "{\"type\":\"set-remote-allowed\",\"allowed\":false,\"z\":\"\xff\"}",
         later},
        {"invalid UTF-8 in a name", "{\"type\xff\":\"remote-input\"}", ControlMembers{}},
        // Not objects.
        {"array", "[1,2]", std::nullopt},
        {"string", R"("remote-input")", std::nullopt},
        {"number", "1", std::nullopt},
        {"true", "true", std::nullopt},
        {"empty", "", std::nullopt},
        {"two values", R"({"type":"remote-input"} {})", std::nullopt},
        {"unclosed", R"({"type":"remote-input")", std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the whole optional covers refusal and content in one step, and a member that
        // was set by mistake fails the row too.
        EXPECT_EQ(readControlMembers(c.payload), c.expected);
    }
}

TEST(ControlMessageReader, NamesOfTypesActionsAndButtons) {
    struct Case {
        std::string payload;
        MessageType type;
        InputAction action;
        MouseButton button;
    };
    // Most rows leave out the type, which shows that the action and button are read without it.
    // Names are matched with their case: "Right" is not a known button and leaves the default,
    // Left, and "Click" leaves no action.
    const Case cases[] = {
        {R"({"type":"select-monitor"})", MessageType::SelectMonitor, InputAction::None, MouseButton::Left},
        {R"({"type":"set-remote-allowed"})", MessageType::SetRemoteAllowed, InputAction::None,
         MouseButton::Left},
        {R"({"type":"Select-monitor"})", MessageType::Other, InputAction::None, MouseButton::Left},
        {R"({"action":"click","button":"right"})", MessageType::Other, InputAction::Click,
         MouseButton::Right},
        {R"({"action":"mousedown","button":"middle"})", MessageType::Other, InputAction::MouseDown,
         MouseButton::Middle},
        {R"({"action":"mouseup","button":"Right"})", MessageType::Other, InputAction::MouseUp,
         MouseButton::Left},
        {R"({"action":"mousemove","button":"left"})", MessageType::Other, InputAction::MouseMove,
         MouseButton::Left},
        {R"({"action":"keydown"})", MessageType::Other, InputAction::KeyDown, MouseButton::Left},
        {R"({"action":"keyup"})", MessageType::Other, InputAction::KeyUp, MouseButton::Left},
        {R"({"action":"scroll"})", MessageType::Other, InputAction::Scroll, MouseButton::Left},
        {R"({"action":"Click"})", MessageType::Other, InputAction::None, MouseButton::Left},
        {R"({"action":""})", MessageType::Other, InputAction::None, MouseButton::Left},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        auto message = readControlMembers(c.payload);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->type, c.type);
        EXPECT_EQ(message->action, c.action);
        EXPECT_EQ(message->button, c.button);
    }
}

TEST(ControlMessageReader, NumbersAreDoubles) {
    struct Case {
        std::string number;
        double value;
    };
    // Integers are read as doubles too, so large ones round instead of failing:
    // 9223372036854775807 becomes 9223372036854775808, the nearest double. 18446744073709551616 is
    // one more than an unsigned 64-bit integer can hold, yet it is exact as a double. A value too
    // small for a double, 1e-400, becomes 0 and is not refused.
    const Case cases[] = {
        {"65", 65.0},
        {"-0.5", -0.5},
        {"1e308", 1e308},
        {"-1e308", -1e308},
        {"1e-400", 0.0},
        {"18446744073709551616", 18446744073709551616.0},
        {"9223372036854775807", 9223372036854775807.0},
        {"-9223372036854775808", -9223372036854775808.0},
        {"4.9e-324", 4.9e-324},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // The number is pasted in as text, so the parser meets exactly the spelling in the table.
        auto message = readControlMembers(R"({"x":)" + c.number + "}");
        ASSERT_TRUE(message);
        EXPECT_EQ(message->x, c.value);
    }
}

TEST(ControlMessageReader, IntegerConversions) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // The limits are not symmetric for doubles. The lowest 64-bit integer, minus 2 to the 63rd, is
    // exact, but the highest is not a double: the literal 9223372036854775808.0 is already out of
    // range, and the largest double below it is 9223372036854774784.
    EXPECT_EQ(truncateInRange<std::int64_t>(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(truncateInRange<std::int64_t>(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(truncateInRange<std::int64_t>(9223372036854774784.0), 9223372036854774784);
    EXPECT_EQ(truncateInRange<std::int64_t>(-1.9), -1);
    EXPECT_EQ(truncateInRange<std::int64_t>(kNaN), std::nullopt);
    // The range applies to the number after its fraction is cut: -2147483648.9 becomes the lowest
    // 32-bit integer and fits, while -2147483649.0 does not.
    EXPECT_EQ(truncateInRange<std::int32_t>(-2147483648.9), INT32_MIN);
    EXPECT_EQ(truncateInRange<std::int32_t>(-2147483649.0), std::nullopt);
    EXPECT_EQ(truncateInRange<std::int32_t>(2147483647.9), INT32_MAX);
    EXPECT_EQ(truncateInRange<std::int32_t>(2147483648.0), std::nullopt);
    // This family clamps instead of giving nothing: 3e9 ends at the highest 32-bit value, infinity
    // at the highest 64-bit value, and NaN becomes 0.
    EXPECT_EQ(truncateToInt32(3e9), INT32_MAX);
    EXPECT_EQ(truncateToInt32(-3e9), INT32_MIN);
    EXPECT_EQ(truncateToInt32(kNaN), 0);
    EXPECT_EQ(truncateToInt64(-9.3e18), INT64_MIN);
    EXPECT_EQ(truncateToInt64(std::numeric_limits<double>::infinity()), INT64_MAX);
}

// Remote input built member by member, for the tables.
struct Input {
    RemoteInput made;
    explicit Input(InputAction action) { made.action = action; }
    // Both fractions are set in one call, because the record holds a point either whole or not at
    // all.
    Input& at(double x, double y) { made.at = MonitorFraction{x, y}; return *this; }
    Input& button(MouseButton b) { made.button = b; return *this; }
    Input& wheel(std::int32_t amount) { made.wheel = amount; return *this; }
    // Giving key 0 is different from not calling this: the first stores a key whose code is 0, the
    // second leaves the record without a key.
    Input& key(std::uint8_t vk) { made.key = VirtualKey{vk}; return *this; }
    // The conversion is implicit so that a chain of calls can stand directly in a table row. It
    // returns a copy, so nothing refers to the temporary builder afterwards.
    operator ControlMessage() const { return made; }
};

TEST(ControlMessageDecoder, OneRecordPerTypeInTheDesktopsTerms) {
    struct Case {
        std::string name;
        std::string payload;
        ControlMessage expected;
    };
    // The wheel amount is deltaY cut to an integer with its sign turned: 120.9 gives -120. For
    // -1e12 the result must be the highest 32-bit value, although negating the lowest one in 32
    // bits would overflow. A key code is cut first, then tested for zero, then reduced to its low
    // byte: 0.9 is no key, 256 is key 0, and 321, being 256 + 65, is key 65.
    const Case cases[] = {
        {"no type", R"({"action":"click"})", UnknownMessage{}},
        {"unknown type", R"({"type":"remote-inputs","action":"click"})", UnknownMessage{}},
        {"index truncated toward zero", R"({"type":"select-monitor","monitor_index":1.9})", SelectMonitor{1}},
        {"negative index truncated", R"({"type":"select-monitor","monitor_index":-0.9})", SelectMonitor{0}},
        {"absent index is 0", R"({"type":"select-monitor"})", SelectMonitor{0}},
        {"index beyond 64 bits selects nothing", R"({"type":"select-monitor","monitor_index":1e19})",
         SelectMonitor{std::nullopt}},
        {"allowed", R"({"type":"set-remote-allowed","allowed":true})", SetRemoteAllowed{true}},
        {"allowed not a flag is false", R"({"type":"set-remote-allowed","allowed":"true"})",
         SetRemoteAllowed{false}},
        {"a point needs both fractions", R"({"type":"remote-input","action":"mousemove","x":0.5})",
         Input(InputAction::MouseMove)},
        {"a point", R"({"type":"remote-input","action":"click","x":0.25,"y":-1,"button":"middle"})",
         Input(InputAction::Click).at(0.25, -1).button(MouseButton::Middle)},
        {"the wheel turns against deltaY, truncated", R"({"type":"remote-input","action":"scroll","deltaY":120.9})",
         Input(InputAction::Scroll).wheel(-120)},
        {"a small deltaY is a zero amount", R"({"type":"remote-input","action":"scroll","deltaY":-0.5})",
         Input(InputAction::Scroll).wheel(0)},
        {"deltaY beyond 32 bits saturates", R"({"type":"remote-input","action":"scroll","deltaY":-1e12})",
         Input(InputAction::Scroll).wheel(INT32_MAX)},
        {"a key", R"({"type":"remote-input","action":"keydown","vk":65.7})",
         Input(InputAction::KeyDown).key(65)},
        {"only the low byte names a key", R"({"type":"remote-input","action":"keyup","vk":321})",
         Input(InputAction::KeyUp).key(65)},
        {"a code of 256 is key 0", R"({"type":"remote-input","action":"keyup","vk":256})",
         Input(InputAction::KeyUp).key(0)},
        {"negative codes wrap", R"({"type":"remote-input","action":"keydown","vk":-1})",
         Input(InputAction::KeyDown).key(0xFF)},
        {"code 0 is no key", R"({"type":"remote-input","action":"keydown","vk":0.9})",
         Input(InputAction::KeyDown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readControlMessage(c.payload), std::optional<ControlMessage>(c.expected));
    }
    // Text that is not an object gives no record at all, unlike an object of unknown type, which
    // gives an UnknownMessage.
    EXPECT_EQ(readControlMessage("[]"), std::nullopt);
}

TEST(ControlMessageDecoder, FractionsToScreenPoints) {
    struct Case {
        std::string name;
        MonitorFraction at;
        Monitor monitor;
        ScreenPoint expected;
    };
    const Monitor right{1, "RIGHT", 1920, 0, 1280, 1024, false};
    // A point is the monitor's corner plus the fraction of its size, cut toward zero. For the
    // middle, 1920 + 0.5 * 1280 = 2560. In the second row 0.9999 * 1280 = 1279.872 is cut to 1279,
    // and 0.00099 * 1024 = 1.01376 to 1. Fractions outside 0 to 1 are not clamped. In the last row
    // 2 * 2147483647 = 4294967294 no longer fits in 32 bits and wraps to -2.
    const Case cases[] = {
        {"the middle", {0.5, 0.5}, right, {2560, 512}},
        {"x*W truncated toward zero", {0.9999, 0.00099}, right, {1920 + 1279, 1}},
        {"outside the monitor stays outside", {-0.5, 2}, right, {1280, 2048}},
        {"a monitor left of the origin", {0.5, 0}, Monitor{0, "L", -1280, -100, 1280, 1024, false}, {-640, -100}},
        {"beyond 32 bits wraps", {2, 0}, Monitor{0, "W", 0, 0, 0x7FFFFFFF, 1, false}, {-2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pointOn(c.at, c.monitor), c.expected);
    }
}
