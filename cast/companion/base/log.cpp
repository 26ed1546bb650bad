#include "base/log.h"

#include "base/console.h"
#include "base/platform.h"
#include "base/text.h"

#include <ctime>
#include <string>

namespace companion {

std::string inertText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    walkUtf8(
        text,
        [&](char32_t cp, std::string_view bytes) {
            if (cp < 0x20 || cp == 0x7F)
                appendByteEscape(out, static_cast<unsigned char>(cp));
            else if (cp >= 0x80 && cp < 0xA0)
                appendUnicodeEscape(out, cp);
            else
                out += bytes;
        },
        [&](unsigned char byte) { appendByteEscape(out, byte); });
    return out;
}

std::string stampedLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localTime(now, local);
    std::string line =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    line.append(message);
    line.push_back('\n');
    return line;
}

void logLine(std::string_view message) {
    // One write per line, from one thread, so lines never interleave and a
    // console that takes nothing holds up no caller.
    consoleErr(stampedLine(message));
}

}  // namespace companion
