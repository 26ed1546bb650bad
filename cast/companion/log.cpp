#include "log.h"

#include "system.h"

#include <ctime>
#include <mutex>
#include <string>

namespace companion {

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
