// The option parser on arbitrary argument lists (NUL-separated arguments), and
// the quoting used in its messages, which must read back to the original bytes.
#include "options.h"
#include "fuzz_check.h"
#include "base/text.h"

#include <cstdint>
#include <string>

using namespace companion;

namespace {

// Upper-case digits give -1, so unquote accepts only lower-case hex in the quoted text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads back a quoted text; nullopt when it is not in the quoted form.
std::optional<std::string> unquote(std::string_view quoted) {
    // The length test comes first: a lone quote mark is both front and back, and size() - 2 would
    // wrap around.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    std::string_view body = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        // A bare quote mark inside the body would have ended the text early, so it must appear
        // escaped.
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the letter after the backslash; a backslash that ends the body has none and
        // is refused.
        if (++i == body.size()) return std::nullopt;
        switch (body[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x': {
                // Both digits must lie within the body. For \x7f, i is 1 at the x and the size is
                // 4, so 3 < 4 passes and 7 * 16 + 15 gives byte 127.
                if (i + 2 >= body.size()) return std::nullopt;
                int hi = hexValue(body[i + 1]), lo = hexValue(body[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                out += static_cast<char>(hi * 16 + lo);
                // Stops on the last digit; the loop's own ++i then moves past it.
                i += 2;
                break;
            }
            case 'u': {
                if (i + 4 >= body.size()) return std::nullopt;
                char32_t cp = 0;
                for (std::size_t k = 1; k <= 4; ++k) {
                    int v = hexValue(body[i + k]);
                    if (v < 0) return std::nullopt;
                    cp = cp * 16 + static_cast<char32_t>(v);
                }
                appendUtf8(out, cp);
                i += 4;
                break;
            }
            // An escape that quoteText starts to produce needs a case here, or the read-back check
            // fails.
            default:
                return std::nullopt;
        }
    }
    return out;
}

// A text shorter than the prefix is simply unequal, since substr stops at the end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Empty pieces are kept, so empty input gives one empty argument and two NULs in a row put an
    // empty argument between their neighbours.
    std::vector<std::string> args = fuzz::split(input, '\0');

    for (const std::string& arg : args) {
        std::string quoted = quoteText(arg);
        // Valid UTF-8, nothing that does not print, and the same bytes read back.
        FUZZ_CHECK(isValidUtf8(quoted));
        // The cast matters where char is signed: bytes of multi-byte characters would be negative
        // and fail the 0x20 test.
        for (char c : quoted)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        // An unreadable quoting gives nullopt, which equals no string, so it fails here as well.
        FUZZ_CHECK(unquote(quoted) == arg);
    }

    ParsedCommandLine parsed = parseOptions(args);
    // Parsing the same list again must lead to the same outcome, so no state may carry over
    // between calls in a way that changes it.
    FUZZ_CHECK(parseOptions(args).outcome == parsed.outcome);
    switch (parsed.outcome) {
        case ParsedCommandLine::Outcome::BadCommandLine:
            // These four forms are the whole set of accepted errors; a new or reworded message in
            // the parser has to be added here.
            FUZZ_CHECK(startsWith(parsed.message, "flag provided but not defined: -") ||
                       startsWith(parsed.message, "bad flag syntax: ") ||
                       parsed.message == "flag needs an argument: -url" ||
                       (startsWith(parsed.message, "invalid boolean value \"") &&
                        parsed.message.ends_with("\" for -no-browser: parse error")));
            break;
        case ParsedCommandLine::Outcome::Help:
            FUZZ_CHECK(parsed.message.empty());
            break;
        case ParsedCommandLine::Outcome::Run: {
            FUZZ_CHECK(parsed.message.empty());
            // The URL is one argument, or what follows "=" in one.
            const std::string& url = parsed.options.url;
            // An empty URL needs no source, as it may simply not have been given.
            bool found = url.empty();
            for (const std::string& arg : args)
                if (arg == url || (arg.size() > url.size() && arg.ends_with("=" + url))) found = true;
            FUZZ_CHECK(found);
            break;
        }
    }

    if (!args.empty()) {
        std::string usage = usageText(args.front());
        // The program name must appear as given, without quoting, whatever bytes it holds.
        FUZZ_CHECK(startsWith(usage, "Usage of " + args.front() + ":\n"));
        FUZZ_CHECK(usage.ends_with(")\n"));
    }
    return 0;
}
