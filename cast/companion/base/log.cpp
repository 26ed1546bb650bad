#include "base/log.h"

#include "base/platform.h"
#include "base/text.h"

#include <ctime>
#include <mutex>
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

void logLine(std::string_view message) {
    static std::mutex mutex;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localTime(now, local);
    std::string line =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    line.append(message);
    line.push_back('\n');
    // One write per line so lines from different threads never interleave.
    std::lock_guard lock(mutex);
    writeStderr(line);
}

}  // namespace companion
