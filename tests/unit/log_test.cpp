#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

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

TEST(LineLimit, StormsAreCountedAndToldOncePerSecond) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::size_t burst;
        std::size_t perSecond;
        int lines;
        std::chrono::microseconds gap;
        int passed;
        int summaries;
    };
    const Case cases[] = {
        // Ordinary use never reaches the burst: every line as it is.
        {"a few clients", 10000, 100, 50, 200ms, 50, 0},
        {"a burst up to the brim", 10000, 100, 10000, 0us, 10000, 0},
        // A steady trickle under the refill rate never runs dry.
        {"steady under the rate", 10, 100, 5000, 20ms, 5000, 0},
        {"one line over the brim", 10, 100, 11, 0us, 10, 1},
        // 2,200 lines a second for ten seconds: the bucket and its refill of
        // 100 a second pass; from the bucket's running dry (after about 4.8 s)
        // one line a second tells the rest.
        {"a ten second storm", 10000, 100, 22000, 454us, 10000 + 999, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto now = std::chrono::steady_clock::time_point{} + 1h;
        LineLimit limit(c.burst, c.perSecond, [&] { return now; });
        int passed = 0;
        int summaries = 0;
        long long told = 0;
        std::optional<std::chrono::steady_clock::time_point> lastSummary;
        auto tell = [&] {
            auto line = limit.due();
            if (!line) return;
            ASSERT_EQ(line->rfind("log: left out ", 0), 0u) << *line;
            EXPECT_TRUE(line->ends_with(" line(s) about connections")) << *line;
            if (lastSummary) {
                EXPECT_GE(now - *lastSummary, 1s);
            }
            lastSummary = now;
            ++summaries;
            told += std::stoll(line->substr(std::string("log: left out ").size()));
        };
        for (int i = 0; i < c.lines; ++i) {
            tell();
            passed += limit.pass() ? 1 : 0;
            now += c.gap;
        }
        // Nothing is told before its second is over, and all of it after.
        if (auto at = limit.dueAt()) {
            EXPECT_GT(*at, now - c.gap);
            now = *at - 1us;
            EXPECT_EQ(limit.due(), std::nullopt);
            now = *at;
            tell();
        }
        EXPECT_EQ(limit.dueAt(), std::nullopt);
        EXPECT_NEAR(passed, c.passed, 2);
        EXPECT_NEAR(summaries, c.summaries, 1);
        EXPECT_EQ(told, c.lines - passed);
    }
}
