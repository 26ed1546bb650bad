/*
 * Checks both directions of the JSON code by exact comparison. Writer output is compared as bytes,
 * from single strings up to whole health replies. The reader reports what it finds through a
 * handler, so EventLog turns those callbacks into one line of text, and events() runs a text
 * through readJson and hands back that line or the word "refused". The reader tables go through
 * events() under three settings: the default rules, shallow reading, and numbers read as zero.
 */
#include "base/json.h"
#include "control/replies.h"
#include "desktop/monitors.h"
#include "text_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace companion;

TEST(JsonWriter, EscapesStrings) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Malformed UTF-8 gives one U+FFFD per bad byte, not one per sequence: the three bytes ED A0
    // 80 come out as three escapes. The row starting with \x00 passes its length, 3, because a
    // std::string built from a bare literal stops at the first NUL. DEL (7F) passes through
    // unescaped, while <, > and & are escaped.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"é ü 日本 \xF0\x9F\x9A\x80", "\"é ü 日本 \xF0\x9F\x9A\x80\""},
        {"\xff", R"("\ufffd")"},
        {"a\xC3", R"("a\ufffd")"},                              // truncated sequence
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\\\\.\\DISPLAY1", R"("\\\\.\\DISPLAY1")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(jsonString(c.in), c.out);
    }
}

TEST(MonitorJson, RecordAndList) {
    std::string out;
    appendMonitorJson(out, Monitor{0, "DP-1", -1920, 0, 1920, 1080, false});
    EXPECT_EQ(
        out,
        R"({"index":0,"name":"DP-1","left":-1920,"top":0,"width":1920,"height":1080,"is_primary":false})");
    // The append functions add to what the string already holds, so the record above has to go
    // before the next exact comparison.
    out.clear();
    // An empty list is written as null, not as [].
    appendMonitorListJson(out, {});
    EXPECT_EQ(out, "null");
}

TEST(HealthBody, MatchesTheDocumentedExampleByteForByte) {
    // The name is 12 characters long, \\.\DISPLAY1. JSON doubles its three backslashes, which
    // makes 15, and the C++ literal below doubles them once more.
    std::string body = healthBody({Monitor{0, "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}}, true);
    EXPECT_EQ(
        body,
        "{\"app\":\"ziredo-vuvo-durevuruz\",\"monitors\":[{\"index\":0,\"name\":\"\\\\\\\\.\\\\DISPLAY1\","
        "\"left\":0,\"top\":0,\"width\":1920,\"height\":1080,\"is_primary\":true}],"
        "\"remote_allowed\":true,\"status\":\"ready\",\"version\":\"1.0.0\"}\n");
    // The size counts the newline that ends the body.
    EXPECT_EQ(body.size(), 201u);
    EXPECT_EQ(healthBody({}, false),
              "{\"app\":\"ziredo-vuvo-durevuruz\",\"monitors\":null,\"remote_allowed\":false,"
              "\"status\":\"ready\",\"version\":\"1.0.0\"}\n");
}

namespace {

// Renders the parse events as text: s"..." strings, k"..." keys, numbers by
// their double value, { } [ ] and the literals.
class EventLog final : public JsonHandler {
public:
    std::string text;

    bool null() override { return add("null"); }
    bool boolean(bool value) override { return add(value ? "true" : "false"); }
    // The shortest form that reads back as the same double, so a difference in the last bit shows.
    // Negative zero prints as -0, which lets the tables tell it from 0.
    bool number(double value) override { return add(fmt::format("{}", value)); }
    // The decoded bytes go in without escaping, so expected texts hold raw UTF-8 and a quote
    // inside a value looks like a closing one.
    bool string(std::string_view value) override { return add("s\"" + std::string(value) + "\""); }
    bool startObject() override { return add("{"); }
    bool key(std::string_view name) override { return add("k\"" + std::string(name) + "\""); }
    bool endObject() override { return add("}"); }
    bool startArray() override { return add("["); }
    bool endArray() override { return add("]"); }

private:
    // Puts one space between events and none before the first, so [1,"x"] becomes [ 1 s"x" ]. It
    // returns true for every event: a "refused" in these tests therefore comes from the reader's
    // own rules and not from the handler.
    bool add(const std::string& event) {
        if (!text.empty()) text += ' ';
        text += event;
        return true;
    }
};

// The events, or "refused".
std::string events(std::string_view text, JsonReadRules rules = {}) {
    EventLog log;
    // Whatever was logged before a fault is dropped, so a refused text compares equal to "refused"
    // however far the reader got.
    return readJson(text, log, rules) ? log.text : "refused";
}

}  // namespace

TEST(JsonReader, SharedRules) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string events;
    };
    const Case cases[] = {
        {R"(  {"a":[1,"x",true,null]} )", R"({ k"a" [ 1 s"x" true null ] })"},
        {"\t\r\n null \n", "null"},
        {"", "refused"},
        {"{} {}", "refused"},
        {"{}x", "refused"},
        {"\xEF\xBB\xBF{}", "refused"},
        // A NUL anywhere is a fault, not the end of the text.
        {"{}\0"s, "refused"},
        {"{}\0  more"s, "refused"},
        {"{\"a\":\"x\0\"}"s, "refused"},
        {"{\"a\"\0:1}"s, "refused"},
        {"\0"s, "refused"},
        // Invalid UTF-8 inside a string reads as U+FFFD, outside it is malformed.
        {"\"x\xffy\xC3\"", "s\"x\xEF\xBF\xBDy\xEF\xBF\xBD\""},
        {"\"\xED\xA0\x80\"", "s\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\"\xF0\x9F\x9A\x80 \xC3\xA9\"", "s\"\xF0\x9F\x9A\x80 \xC3\xA9\""},
        {"{\"a\":1}\xff", "refused"},
        // Escapes of lone surrogates are well formed and read as U+FFFD; pairs join.
        {R"("\ud800")", "s\"\xEF\xBF\xBD\""},
        {R"("\udc00x\uDBFF")", "s\"\xEF\xBF\xBDx\xEF\xBF\xBD\""},
        {R"("\ud83d\ude80")", "s\"\xF0\x9F\x9A\x80\""},
        {R"("\ud800\u0041")",
         "s\"\xEF\xBF\xBD"
         "A\""},
        {R"("\ud800\ud800\udc00")", "s\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
        {R"("\\ud800")", R"(s"\ud800")"},
        {R"("\u12")", "refused"},
        {R"("\x")", "refused"},
        {"\"a\nb\"", "refused"},
        {R"("abc)", "refused"},
        // Numbers: a value beyond a double's range refuses the text.
        {"[1e308,-0.5,18446744073709551616]", "[ 1e+308 -0.5 1.8446744073709552e+19 ]"},
        {"[1e400]", "refused"},
        {"[-1e400]", "refused"},
        {"[1e-400]", "[ 0 ]"},
        // An integer zero has no sign, as an integer reader gives it.
        {"[-0,-0.0,-0e1]", "[ 0 -0 -0 ]"},
        {"[01]", "refused"},
        {"[1.]", "refused"},
        {"[1e]", "refused"},
        {"[1-2]", "refused"},
        {"[-]", "refused"},
        {"[+1]", "refused"},
        // Long numbers read as the same double, without being copied.
        {"[1" + std::string(100, '0') + ".0]", "[ 1e+100 ]"},
        {"[0." + std::string(5000, '0') + "1]", "[ 0 ]"},
        {"[1" + std::string(400, '0') + "]", "refused"},
        {"[-0.000" + std::string(100, '0') + "e103]", "[ -0 ]"},
        {"[1" + std::string(100, '0') + "e-100]", "[ 1 ]"},
        {"[1e-" + std::string(100, '9') + "]", "[ 0 ]"},
        {"[1e" + std::string(100, '9') + "]", "refused"},
        {"[0e" + std::string(100, '9') + "]", "[ 0 ]"},
        // 2^53 + 1 is halfway between two doubles: any nonzero digit after it
        // rounds up, however far away; without one the tie goes to even.
        {"[9007199254740993." + std::string(100, '0') + "1]", "[ 9007199254740994 ]"},
        {"[9007199254740993." + std::string(2000, '0') + "1]", "[ 9007199254740994 ]"},
        {"[9007199254740993." + std::string(2000, '0') + "]", "[ 9007199254740992 ]"},
        {"[" + std::string(2000, '1') + "]", "refused"},
        {"[" + std::string(100, '1') + "e-90]", "[ 1111111111.1111112 ]"},
    };
    for (const Case& c : cases) {
        // Some texts run to thousands of digits; the first 80 characters are enough to find the
        // row.
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(events(c.text), c.events);
    }
}

TEST(JsonReader, ShallowReading) {
    JsonReadRules shallow;
    shallow.shallow = true;
    const std::string placeholder = "s\"" + std::string(kLongJsonStringPlaceholder) + "\"";
    // Exactly at the limit, which still arrives whole; the rows below add one more character to
    // cross it.
    const std::string longText(kLongJsonString, 'x');
    // 100,000 levels, closed again: a reader that used a stack frame per level would risk running
    // out of stack here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string name;
        std::string text;
        std::string events;
    };
    // Skipped content is still checked in full, so a fault inside a nested array or behind an
    // over-long string refuses the text. The placeholder constant starts with s", and substr(2)
    // cuts that off so the same text can follow k" for a name. The nested NUL row gives its
    // length, 11, to keep the bytes after the NUL.
    const Case cases[] = {
        {"a string at the limit", "[\"" + longText + "\"]", "[ s\"" + longText + "\" ]"},
        {"a longer one", "[\"" + longText + "y\"]", "[ " + placeholder + " ]"},
        {"a long name", "{\"" + longText + "y\":\"\\u0041\"}", "{ k\"" + placeholder.substr(2) + " s\"A\" }"},
        {"long strings are checked whole", "[\"" + longText + "\\q\"]", "refused"},
        {"raw control character", "[\"" + longText + "\n\"]", "refused"},
        {"short escape", "[\"" + longText + "\\u00\"]", "refused"},
        {"not closed", "[\"" + longText + "]", "refused"},
        {"lone surrogate, invalid UTF-8, escaped quote", "[\"" + longText + "\\ud800\xff\\\"\"]",
         "[ " + placeholder + " ]"},
        {"members' arrays and objects arrive empty",
         R"({"a":[1,{"b":[true,false,null,"s",-0.5e3]},[]],"c":{"d":{}},"e":1})",
         R"({ k"a" [ ] k"c" { } k"e" 1 })"},
        {"deep nesting", "{\"a\":" + deep + "}", R"({ k"a" [ ] })"},
        {"deep nesting not closed", "{\"a\":" + std::string(100000, '[') + "}", "refused"},
        {"white space inside", "{\"a\" : [ 1 , { \"b\" : 2 } ]\n}", R"({ k"a" [ ] })"},
        {"nested number beyond a double", R"({"a":[[1e400]]})", "refused"},
        {"nested long number beyond a double", "{\"a\":[1" + std::string(400, '0') + "]}", "refused"},
        {"nested tiny number", R"({"a":[1e-400, 0.)" + std::string(1000, '0') + "1]}", R"({ k"a" [ ] })"},
        {"nested NUL", std::string("{\"a\":[1,\0]}", 11), "refused"},
        {"nested trailing comma", R"({"a":[1,]})", "refused"},
        {"nested missing colon", R"({"a":{"b" 1}})", "refused"},
        {"nested bad literal", R"({"a":[nul]})", "refused"},
        {"nested number key", R"({"a":{1:2}})", "refused"},
        {"nested mismatched close", R"({"a":[1}})", "refused"},
        {"nested glued number", R"({"a":[01]})", "refused"},
        {"nested invalid UTF-8 outside strings", "{\"a\":[\xff]}", "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(events(c.text, shallow), c.events);
    }
}

TEST(JsonReader, NumbersAsZero) {
    JsonReadRules zero;
    zero.numbersAsZero = true;
    // 1e400 passes here although the default rules refuse it, since its value is not used. The
    // grammar still holds, as the next rows show.
    EXPECT_EQ(events("[1e400,-2.5,7]", zero), "[ 0 0 0 ]");
    EXPECT_EQ(events("[1.5.5]", zero), "refused");
    EXPECT_EQ(events("[01]", zero), "refused");
    EXPECT_EQ(events("[--1]", zero), "refused");
}
