#include "base/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace companion;
using namespace std::chrono_literals;

namespace {

// A console that takes nothing until the test lets it, as a paused terminal
// or a pipe nobody reads.
struct StuckConsole {
    std::mutex mutex;
    std::vector<std::string> written;
    std::promise<void> entered;
    std::promise<void> flows;
    std::shared_future<void> flowing = flows.get_future().share();
    bool first = true;

    ConsoleQueue::Sink sink() {
        return [this](ConsoleStream stream, std::string_view text) {
            bool wait = false;
            {
                std::lock_guard lock(mutex);
                wait = std::exchange(first, false);
            }
            if (wait) {
                entered.set_value();
                flowing.wait();
            }
            std::lock_guard lock(mutex);
            written.push_back((stream == ConsoleStream::Out ? "out " : "err ") + std::string(text));
        };
    }
};

std::string stamp(std::string_view message) {
    return "LOG " + std::string(message);
}

}  // namespace

// Writers never wait for a console that takes nothing: what does not fit is
// dropped, counted, and said in one line once the console takes text again,
// where the lost text would have been.
TEST(ConsoleQueue, AStuckConsoleHoldsUpNoWriterAndLossesAreCounted) {
    struct Case {
        const char* name;
        std::size_t maxItems;
        std::size_t maxBytes;
        std::vector<std::string> expected;
        std::uint64_t dropped;
    } cases[] = {
        {"by count", 3, 1024,
         {"out a", "err bb", "out cc", "err LOG \u26A0\uFE0F 3 line(s) of output dropped: the console took none meanwhile",
          "out g"},
         3},
        // A short text fits where a longer one did not: each gap sits where its texts were.
        {"by bytes", 100, 4,
         {"out a", "err bb", "err LOG \u26A0\uFE0F 1 line(s) of output dropped: the console took none meanwhile",
          "out d", "err LOG \u26A0\uFE0F 2 line(s) of output dropped: the console took none meanwhile", "out g"},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StuckConsole console;
        ConsoleQueue queue(console.sink(), stamp, c.maxItems, c.maxBytes);
        queue.write(ConsoleStream::Out, "a");
        console.entered.get_future().wait();
        const auto started = std::chrono::steady_clock::now();
        queue.write(ConsoleStream::Err, "bb");
        queue.write(ConsoleStream::Out, "cc");
        for (const char* lost : {"d", "e", "f"})
            queue.write(ConsoleStream::Out, lost);
        // Loose bound: only "never waits for the console" is meant.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_FALSE(queue.drain(50ms));
        console.flows.set_value();
        ASSERT_TRUE(queue.drain(10s));
        queue.write(ConsoleStream::Out, "g");
        ASSERT_TRUE(queue.drain(10s));
        EXPECT_EQ(console.written, c.expected);
        EXPECT_EQ(queue.dropped(), c.dropped);
    }
}
