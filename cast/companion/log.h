#pragma once

#include <fmt/format.h>

#include <string_view>

namespace companion {

// One line on standard error, prefixed "YYYY/MM/DD HH:MM:SS " in local time.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace companion
