#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace companion {

struct Options {
    std::string url;
    bool noBrowser = false;
};

struct ParsedCommandLine {
    enum class Outcome { Run, Help, BadCommandLine };
    Outcome outcome = Outcome::Run;
    Options options;
    std::string message;  // the one error line for BadCommandLine, without line end
};

// args are the arguments after the program name.
ParsedCommandLine parseOptions(const std::vector<std::string>& args);

// The usage text, every line ended by a line feed.
std::string usageText(std::string_view programName);

}  // namespace companion
