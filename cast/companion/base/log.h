#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace companion {

// One line on standard error, prefixed "YYYY/MM/DD HH:MM:SS " in local time.
// Written through the console queue (base/console.h): never waits for the console.
void logLine(std::string_view message);
// That line's text, line feed included.
std::string stampedLine(std::string_view message);

// Text a peer chose, made safe to log: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 are shown as escapes, so no peer can start a log
// line of its own or send a terminal sequence. Printable text, non-ASCII
// included, stays as it is.
std::string inertText(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace companion
