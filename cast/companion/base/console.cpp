/*
 * Queues text under one mutex and hands it to a sink from a single detached thread, which the
 * first write starts. Callers only append; the writer takes items off the front and calls the sink
 * with the mutex released. One condition variable wakes the writer, the other tells waiters that
 * an item is finished or the writer has ended. The free functions at the end share one
 * process-wide queue.
 */
#include "base/console.h"

#include "base/log.h"
#include "base/platform.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

namespace companion {

ConsoleQueue::ConsoleQueue(Sink sink, Stamp stamp, std::size_t maxItems, std::size_t maxBytes)
    : sink_(std::move(sink)), stamp_(std::move(stamp)), maxItems_(maxItems), maxBytes_(maxBytes) {}

ConsoleQueue::~ConsoleQueue() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    // A detached thread can't be joined, so running_ stands in for the join. The writer leaves its
    // loop only once the queue is empty, so texts still queued reach the sink first.
    progress_.wait(lock, [this] { return !running_; });
}

void ConsoleQueue::write(ConsoleStream stream, std::string text) {
    std::lock_guard lock(mutex_);
    // Both counts include the text now in the sink, as run() subtracts it only afterwards. With
    // maxItems_ 2, one text being written and one queued, the next three writes leave a single gap
    // item with dropped 3.
    if (texts_ >= maxItems_ || bytes_ + text.size() > maxBytes_) {
        ++droppedTotal_;
        // Consecutive losses make one gap; a gap costs one small entry and
        // needs a text let in before it, so gaps are bounded as texts are.
        if (!items_.empty() && items_.back().dropped != 0)
            ++items_.back().dropped;
        else
            items_.push_back(Item{stream, {}, 1});
    } else {
        bytes_ += text.size();
        ++texts_;
        items_.push_back(Item{stream, std::move(text), 0});
    }
    if (!started_) {
        started_ = true;
        running_ = true;
        std::thread([this] { run(); }).detach();
    }
    ready_.notify_one();
}

void ConsoleQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        ready_.wait(lock, [this] { return stopping_ || !items_.empty(); });
        if (items_.empty()) break;
        Item item = std::move(items_.front());
        items_.pop_front();
        // Marks the item that is in neither the queue nor written_ yet; without it drain() would
        // take an empty queue for finished work.
        writing_ = true;
        lock.unlock();
        if (item.dropped != 0)
            sink_(ConsoleStream::Err,
                  stamp_(fmt::format("\u26A0\uFE0F {} line(s) of output dropped: the console took none meanwhile",
                                     item.dropped)));
        else
            sink_(item.stream, item.text);
        lock.lock();
        writing_ = false;
        // A gap was never added to bytes_ or texts_, so subtracting it would wrap these unsigned
        // counts.
        if (item.dropped == 0) {
            bytes_ -= item.text.size();
            --texts_;
        }
        ++written_;
        progress_.notify_all();
    }
    running_ = false;
    progress_.notify_all();
}

bool ConsoleQueue::drain(std::chrono::milliseconds stall) {
    std::unique_lock lock(mutex_);
    while (!items_.empty() || writing_) {
        const std::uint64_t before = written_;
        // Each finished item restarts the wait: with a stall of 1000 ms and one item every 900 ms,
        // this goes on until the queue is empty.
        if (!progress_.wait_for(lock, stall, [&] { return written_ != before || (items_.empty() && !writing_); }))
            return false;
    }
    return true;
}

std::uint64_t ConsoleQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return droppedTotal_;
}

namespace {

ConsoleQueue& console() {
    // Never destroyed: its detached writer may be mid-write when the process ends.
    static ConsoleQueue& queue = *new ConsoleQueue(
        [](ConsoleStream stream, std::string_view text) {
            if (stream == ConsoleStream::Out)
                writeStdout(text);
            else
                writeStderr(text);
        },
        stampedLine);
    return queue;
}

}  // namespace

void consoleOut(std::string text) {
    console().write(ConsoleStream::Out, std::move(text));
}
void consoleErr(std::string text) {
    console().write(ConsoleStream::Err, std::move(text));
}
bool drainConsole(std::chrono::milliseconds stall) {
    return console().drain(stall);
}

}  // namespace companion
