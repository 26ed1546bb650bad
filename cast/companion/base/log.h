#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

// One line on standard error, prefixed "YYYY/MM/DD HH:MM:SS " in local time.
// Written through the console queue (base/console.h): never waits for the console.
void logLine(std::string_view message);
// A line about a connection coming or going. Such lines pass as they are up
// to a generous burst; a storm of connections beyond it is counted instead,
// and one line a second says how many were left out.
void connectionLogLine(std::string_view message);
// That line's text, line feed included.
std::string stampedLine(std::string_view message);

// Text a peer chose, made safe to log: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 are shown as escapes, so no peer can start a log
// line of its own or send a terminal sequence. Printable text, non-ASCII
// included, stays as it is.
std::string inertText(std::string_view text);

// How many lines of one kind may pass: a bucket of `burst` lines, refilled
// by `perSecond` lines each second. Lines beyond it are counted, and once the
// second in which the first of them was left out is over, one line tells
// how many. Not thread-safe: its owner locks.
class LineLimit {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t kBurst = 10000;
    static constexpr std::size_t kPerSecond = 100;

    explicit LineLimit(
        std::size_t burst = kBurst, std::size_t perSecond = kPerSecond,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Whether a line may be written now; one that may not is counted.
    bool pass();
    // The line telling how many were left out, once it is due.
    std::optional<std::string> due();
    // When due() will have a line; none while nothing is left out.
    std::optional<std::chrono::steady_clock::time_point> dueAt() const;

private:
    void refill(std::chrono::steady_clock::time_point now);

    const std::size_t burst_;
    const std::size_t perSecond_;
    Clock clock_;
    // Lines that may pass now, in millionths of a line.
    std::uint64_t tokens_;
    std::chrono::steady_clock::time_point filledAt_;
    std::uint64_t leftOut_ = 0;
    std::chrono::steady_clock::time_point firstLeftOut_{};
};

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace companion
