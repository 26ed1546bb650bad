#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace companion {

enum class ConsoleStream { Out, Err };

// Text bound for standard output and standard error, written in order by one
// thread of its own. A console that takes nothing (a paused terminal, a pipe
// nobody reads, a console window in selection mode) then holds up only that
// thread: whoever hands text in never waits, and no lock is held while the
// text is written. When the queue is full, text is dropped and counted, and
// once the console takes text again one log line says how many were lost.
class ConsoleQueue {
public:
    using Sink = std::function<void(ConsoleStream, std::string_view)>;
    // Returns the log line's text ("YYYY/MM/DD HH:MM:SS " prefix and all).
    using Stamp = std::function<std::string(std::string_view message)>;

    static constexpr std::size_t kMaxItems = 4096;
    static constexpr std::size_t kMaxBytes = 1024 * 1024;

    ConsoleQueue(Sink sink, Stamp stamp, std::size_t maxItems = kMaxItems, std::size_t maxBytes = kMaxBytes);
    ConsoleQueue(const ConsoleQueue&) = delete;
    ConsoleQueue& operator=(const ConsoleQueue&) = delete;
    // Only for a queue whose writer is idle or never started (tests).
    ~ConsoleQueue();

    // Never blocks on the console.
    void write(ConsoleStream stream, std::string text);

    // Waits until everything handed in so far is written, giving up once the
    // console has taken nothing for `stall`. True when all was written.
    bool drain(std::chrono::milliseconds stall);

    // Text dropped so far because the queue was full.
    std::uint64_t dropped() const;

private:
    struct Item {
        ConsoleStream stream = ConsoleStream::Out;
        std::string text;
        std::uint64_t dropped = 0;  // a gap: this many texts were lost here
    };
    void run();

    Sink sink_;
    Stamp stamp_;
    const std::size_t maxItems_;
    const std::size_t maxBytes_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable progress_;
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
    std::size_t texts_ = 0;
    std::uint64_t droppedTotal_ = 0;
    std::uint64_t written_ = 0;
    bool writing_ = false;
    bool started_ = false;
    bool stopping_ = false;
    bool running_ = false;
};

// The program's console: standard output and the log, through one queue.
void consoleOut(std::string text);
void consoleErr(std::string text);
// At an end: see ConsoleQueue::drain.
bool drainConsole(std::chrono::milliseconds stall = std::chrono::milliseconds(1000));

}  // namespace companion
