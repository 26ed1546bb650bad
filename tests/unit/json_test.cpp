#include "json.h"
#include "helper_service.h"
#include "monitors.h"

#include <gtest/gtest.h>

using namespace companion;

TEST(JsonWriter, EscapesStrings) {
    struct Case {
        std::string in;
        std::string out;
    };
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
    out.clear();
    appendMonitorListJson(out, {});
    EXPECT_EQ(out, "null");
}

TEST(HealthBody, MatchesTheDocumentedExampleByteForByte) {
    std::string body = healthBody({Monitor{0, "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}}, true);
    EXPECT_EQ(
        body,
        "{\"app\":\"ziredo-vuvo-durevuruz\",\"monitors\":[{\"index\":0,\"name\":\"\\\\\\\\.\\\\DISPLAY1\","
        "\"left\":0,\"top\":0,\"width\":1920,\"height\":1080,\"is_primary\":true}],"
        "\"remote_allowed\":true,\"status\":\"ready\",\"version\":\"1.0.0\"}\n");
    EXPECT_EQ(body.size(), 201u);
    EXPECT_EQ(healthBody({}, false),
              "{\"app\":\"ziredo-vuvo-durevuruz\",\"monitors\":null,\"remote_allowed\":false,"
              "\"status\":\"ready\",\"version\":\"1.0.0\"}\n");
}

TEST(ControlMessageReader, FollowsTheReadingRules) {
    struct Case {
        std::string payload;
        bool valid;
        std::string check;     // member to look at
        std::string expected;  // dumped value, "" for absent
    };
    const Case cases[] = {
        {R"({"type":"x"})", true, "type", "\"x\""},
        {R"(  {"a":1} )", true, "a", "1.0"},
        {"null", true, "type", ""},
        {R"({"a":1,"a":2})", true, "a", "2.0"},
        {R"({"a":1e308})", true, "a", "1e+308"},
        {R"({"a":1e400})", false, "", ""},
        {R"({"a":[1e400]})", false, "", ""},
        {R"({"a":-1e400})", false, "", ""},
        {R"({"a":18446744073709551616})", true, "a", "1.8446744073709552e+19"},
        {R"({"a":1} {"b":2})", false, "", ""},
        {R"([1,2])", false, "", ""},
        {R"("text")", false, "", ""},
        {R"({"a":1)", false, "", ""},
        {"", false, "", ""},
        {"\xEF\xBB\xBF{}", false, "", ""},
        {"{\"a\":\"x\xffy\"}", true, "a", "\"x\xEF\xBF\xBDy\""},
        {"{\"a\":1}\xff", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        auto message = parseControlMessage(c.payload);
        ASSERT_EQ(message.has_value(), c.valid);
        if (!c.valid) continue;
        auto it = message->find(c.check);
        if (c.expected.empty()) {
            EXPECT_EQ(it, message->end());
        } else {
            ASSERT_NE(it, message->end());
            nlohmann::json value = *it;
            if (value.is_number()) value = value.get<double>();
            EXPECT_EQ(value.dump(), c.expected);
        }
    }
}

TEST(ControlMessageReader, WrongTypesCountAsAbsent) {
    auto m = *parseControlMessage(R"({"n":"1","s":2,"b":1,"ok":true,"x":0.5})");
    EXPECT_FALSE(numberMember(m, "n"));
    EXPECT_FALSE(stringMember(m, "s"));
    EXPECT_FALSE(boolMember(m, "b"));
    EXPECT_EQ(boolMember(m, "ok"), true);
    EXPECT_EQ(numberMember(m, "x"), 0.5);
    EXPECT_FALSE(numberMember(m, "missing"));
}
