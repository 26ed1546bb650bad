/*
 * Turns text into a harmless printable form and writes timestamped lines to standard error.
 * logLine writes its message as given, so text from outside has to pass through inertText before
 * it gets there.
 */
#include "log.h"

#include "system.h"
#include "text.h"

#include <ctime>
#include <mutex>
#include <string>

namespace companion {

std::string inertText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8SequenceLength(text, i);
        if (n == 0 || c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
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
