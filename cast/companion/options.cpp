/*
 * Parses the command line into a ParsedCommandLine and builds the usage text. Parsing goes left to
 * right and stops at the first error, help request or non-option. Nothing is printed here: the
 * caller acts on the outcome and the message.
 */
#include "options.h"

#include "defaults.h"
#include "base/text.h"

#include <fmt/format.h>

namespace companion {
namespace {

constexpr std::string_view kNoBrowserHelp = "Jangan otomatis membuka browser";

std::string urlHelp() {
    return fmt::format("URL Rezura Rode server (misal: http://{}:8085 atau http://{}:8085)",
                       kDefaultServerHost, kDefaultServerLan);
}

// Accepts just these spellings, so "yes" or "tRUE" gives nullopt, which parseOptions reports as an
// error.
std::optional<bool> parseBool(std::string_view value) {
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
        if (value == yes) return true;
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
        if (value == no) return false;
    return std::nullopt;
}

ParsedCommandLine bad(std::string message) {
    ParsedCommandLine result;
    result.outcome = ParsedCommandLine::Outcome::BadCommandLine;
    result.message = std::move(message);
    return result;
}

}  // namespace

// One or two dashes mean the same, and a repeated option overwrites the earlier value. Arguments
// left after the options end are ignored without an error.
ParsedCommandLine parseOptions(const std::vector<std::string>& args) {
    ParsedCommandLine result;
    for (std::size_t next = 0; next < args.size();) {
        const std::string& arg = args[next];
        // "-" alone and anything not starting with "-" end the options.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options and is dropped
        }
        std::string name = arg.substr(dashes);
        // Refuses "---url" and "-=x". From here on the name has at least one character that is not
        // "=".
        if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
        ++next;

        std::optional<std::string> value;
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }

        if (name == "url") {
            if (!value) {
                if (next == args.size()) return bad("flag needs an argument: -url");
                value = args[next++];
            }
            result.options.url = *value;
        } else if (name == "no-browser") {
            // A boolean takes its value only after "=". In "-no-browser false" the flag is set,
            // and "false" then ends the options as a plain argument.
            if (!value) {
                result.options.noBrowser = true;
            } else if (auto flag = parseBool(*value)) {
                result.options.noBrowser = *flag;
            } else {
                return bad("invalid boolean value " + quoteText(*value) + " for -no-browser: parse error");
            }
        } else if (name == "h" || name == "help") {
            // Returns at once, so a mistake after the help flag goes unreported, while one before
            // it wins.
            result.outcome = ParsedCommandLine::Outcome::Help;
            return result;
        } else {
            return bad("flag provided but not defined: -" + name);
        }
    }
    return result;
}

std::string usageText(std::string_view programName) {
    return fmt::format("Usage of {}:\n  -no-browser\n    \t{}\n  -url string\n    \t{}\n", programName,
                       kNoBrowserHelp, urlHelp());
}

}  // namespace companion
