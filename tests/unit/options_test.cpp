/*
 * Feeds argument lists to parseOptions and checks the outcome, the message and the resulting
 * options, then compares the usage text as a whole. Flags are read from left to right, and the
 * first help flag, error or non-flag argument ends the reading.
 */
#include "options.h"

#include <gtest/gtest.h>

using namespace companion;
using Outcome = ParsedCommandLine::Outcome;

TEST(Options, ParsesEveryForm) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        std::string url;
        bool noBrowser;
        std::string message;
    };
    // A string flag takes the next argument whatever it looks like, so -url -no-browser sets the
    // URL to "-no-browser". A boolean flag takes a value only after =, so in -no-browser false the
    // word false is a plain argument, which ends the flags and leaves the option on. A later flag
    // overrides an earlier one. Flag names are case-sensitive, and one or two dashes mean the
    // same, but three are bad syntax.
    const Case cases[] = {
        {{}, Outcome::Run, "", false, ""},
        {{"-url", "http://a:1"}, Outcome::Run, "http://a:1", false, ""},
        {{"--url", "http://a:1"}, Outcome::Run, "http://a:1", false, ""},
        {{"-url=http://a:1/"}, Outcome::Run, "http://a:1/", false, ""},
        {{"-url=a=b"}, Outcome::Run, "a=b", false, ""},
        {{"-url", "-no-browser"}, Outcome::Run, "-no-browser", false, ""},
        {{"-url="}, Outcome::Run, "", false, ""},
        {{"-url", ""}, Outcome::Run, "", false, ""},
        {{"-url", "one", "-url", "two"}, Outcome::Run, "two", false, ""},
        {{"-no-browser"}, Outcome::Run, "", true, ""},
        {{"--no-browser"}, Outcome::Run, "", true, ""},
        {{"-no-browser", "false"}, Outcome::Run, "", true, ""},
        {{"-no-browser=false"}, Outcome::Run, "", false, ""},
        {{"-no-browser=0"}, Outcome::Run, "", false, ""},
        {{"-no-browser=F"}, Outcome::Run, "", false, ""},
        {{"-no-browser=True"}, Outcome::Run, "", true, ""},
        {{"-no-browser=t"}, Outcome::Run, "", true, ""},
        {{"-no-browser", "-no-browser=FALSE"}, Outcome::Run, "", false, ""},
        {{"extra", "-no-browser"}, Outcome::Run, "", false, ""},
        {{"-", "-no-browser"}, Outcome::Run, "", false, ""},
        {{"--", "-no-browser"}, Outcome::Run, "", false, ""},
        {{"-no-browser", "--", "-bogus"}, Outcome::Run, "", true, ""},
        {{"-h"}, Outcome::Help, "", false, ""},
        {{"-help"}, Outcome::Help, "", false, ""},
        {{"--help"}, Outcome::Help, "", false, ""},
        {{"--h=x"}, Outcome::Help, "", false, ""},
        {{"-no-browser", "-help", "-bogus"}, Outcome::Help, "", true, ""},
        {{"-port", "8"}, Outcome::BadCommandLine, "", false, "flag provided but not defined: -port"},
        {{"-Url=x"}, Outcome::BadCommandLine, "", false, "flag provided but not defined: -Url"},
        {{"-HELP"}, Outcome::BadCommandLine, "", false, "flag provided but not defined: -HELP"},
        {{"-url"}, Outcome::BadCommandLine, "", false, "flag needs an argument: -url"},
        {{"---x"}, Outcome::BadCommandLine, "", false, "bad flag syntax: ---x"},
        {{"-=x"}, Outcome::BadCommandLine, "", false, "bad flag syntax: -=x"},
        {{"--=x"}, Outcome::BadCommandLine, "", false, "bad flag syntax: --=x"},
        {{"-no-browser=yes"},
         Outcome::BadCommandLine,
         "",
         false,
         "invalid boolean value \"yes\" for -no-browser: parse error"},
        {{"-no-browser="},
         Outcome::BadCommandLine,
         "",
         false,
         "invalid boolean value \"\" for -no-browser: parse error"},
        {{"-no-browser=a\"b\\c\td\x01\xff"},
         Outcome::BadCommandLine,
         "",
         false,
         "invalid boolean value \"a\\\"b\\\\c\\td\\x01\\xff\" for -no-browser: parse error"},
        {{"-no-browser=é"},
         Outcome::BadCommandLine,
         "",
         false,
         "invalid boolean value \"é\" for -no-browser: parse error"},
        // Valid characters that do not print are escaped; the others stay.
        {{"-no-browser=\u0085\u00ad\u200b\U0001F600\u2029"},
         Outcome::BadCommandLine,
         "",
         false,
         "invalid boolean value \"\\u0085\\u00ad\\u200b\U0001F600\\u2029\" for -no-browser: parse error"},
    };
    for (const Case& c : cases) {
        std::string name;
        // Brackets keep empty arguments and argument borders visible in a failure: -url followed
        // by an empty string shows as [-url][].
        for (const auto& a : c.args)
            name += "[" + a + "]";
        SCOPED_TRACE(name);
        ParsedCommandLine parsed = parseOptions(c.args);
        EXPECT_EQ(parsed.outcome, c.outcome);
        EXPECT_EQ(parsed.message, c.message);
        // After a bad command line the options are not compared, so the URL and browser columns of
        // those rows carry no meaning. After a help flag they are: what was set before it stays
        // set.
        if (c.outcome != Outcome::BadCommandLine) {
            EXPECT_EQ(parsed.options.url, c.url);
            EXPECT_EQ(parsed.options.noBrowser, c.noBrowser);
        }
    }
}

TEST(Options, UsageTextNamesProgramAndDefaults) {
    // The program name appears exactly as passed in. Descriptions are indented by four spaces and
    // a tab, and only the flag that takes a value shows a type after its name.
    EXPECT_EQ(usageText("./zz"),
              "Usage of ./zz:\n"
              "  -no-browser\n"
              "    \tJangan otomatis membuka browser\n"
              "  -url string\n"
              "    \tURL Rezura Rode server (misal: http://rezura-rode.local:8085 atau "
              "http://192.168.1.100:8085)\n");
}
