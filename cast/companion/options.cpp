#include "options.h"

#include "defaults.h"
#include "json.h"
#include "text.h"

#include <fmt/format.h>

namespace companion {
namespace {

constexpr std::string_view kNoBrowserHelp = "Jangan otomatis membuka browser";

std::string urlHelp() {
    return fmt::format("URL Rezura Rode server (misal: http://{}:8085 atau http://{}:8085)",
                       kDefaultServerHost, kDefaultServerLan);
}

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

// Code points that are valid but do not print, shown as \u escapes.
bool isHiddenCodePoint(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t n = utf8SequenceLength(text, i);
            if (n == 0) {
                out += fmt::format("\\x{:02x}", c);
                ++i;
                continue;
            }
            char32_t cp = utf8CodePoint(text, i, n);
            if (isHiddenCodePoint(cp))
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
            else
                out.append(text.substr(i, n));
            i += n;
            continue;
        }
        if (const char* escape = shortEscape(c)) {
            out += escape;
            ++i;
            continue;
        }
        switch (c) {
            case '\a':
                out += "\\a";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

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
            if (!value) {
                result.options.noBrowser = true;
            } else if (auto flag = parseBool(*value)) {
                result.options.noBrowser = *flag;
            } else {
                return bad("invalid boolean value " + quoteText(*value) + " for -no-browser: parse error");
            }
        } else if (name == "h" || name == "help") {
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
