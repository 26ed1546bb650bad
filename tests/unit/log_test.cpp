#include "base/log.h"

#include <gtest/gtest.h>

using namespace companion;

TEST(InertText, ControlCharactersBecomeEscapes) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"going away", "going away"},
        {"sampai jumpa \xF0\x9F\x91\x8B \xC3\xA9 \\n \xC2\xA0",
         "sampai jumpa \xF0\x9F\x91\x8B \xC3\xA9 \\n \xC2\xA0"},
        {"a\nb\r\tc", R"(a\x0ab\x0d\x09c)"},
        {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        {"\0\x7f"s, R"(\x00\x7f)"},
        {"\xC2\x85\xC2\x9B"
         "2J\xC2\x80",
         R"(\u0085\u009b2J\u0080)"},
        {"\xff\xC3", R"(\xff\xc3)"},
        {"\xE2\x80\xA8", "\xE2\x80\xA8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(inertText(c.in), c.out);
    }
}
