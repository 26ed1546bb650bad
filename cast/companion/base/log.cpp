#include "base/log.h"

#include "base/console.h"
#include "base/platform.h"
#include "base/text.h"

#include <condition_variable>
#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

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

namespace {

constexpr std::uint64_t kMicro = 1000000;

// The limit on connection lines, and the one thread that tells what was left
// out once a second is over even when no other line follows. The thread
// starts with the first line left out: ordinary runs never have it. Never
// destroyed, so it outlives every connection thread at the exit.
class ConnectionLines {
public:
    void write(std::string_view message) {
        std::unique_lock lock(mutex_);
        if (auto summary = limit_.due()) logLine(*summary);
        if (limit_.pass()) {
            logLine(message);
            return;
        }
        if (!teller_) {
            teller_ = true;
            std::thread([this] { tell(); }).detach();
        }
        wake_.notify_one();
    }

private:
    void tell() {
        std::unique_lock lock(mutex_);
        while (true) {
            auto at = limit_.dueAt();
            if (!at)
                wake_.wait(lock);
            else if (std::chrono::steady_clock::now() < *at)
                wake_.wait_until(lock, *at);
            else if (auto summary = limit_.due())
                logLine(*summary);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    LineLimit limit_;
    bool teller_ = false;
};

}  // namespace

LineLimit::LineLimit(std::size_t burst, std::size_t perSecond, Clock clock)
    : burst_(burst), perSecond_(perSecond), clock_(std::move(clock)), tokens_(burst * kMicro),
      filledAt_(clock_()) {}

void LineLimit::refill(std::chrono::steady_clock::time_point now) {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - filledAt_).count();
    if (elapsed <= 0) return;
    filledAt_ = now;
    // Past a full bucket's worth of time, the bucket is full whatever it held.
    std::uint64_t full = burst_ * kMicro;
    if (perSecond_ == 0) return;
    if (static_cast<std::uint64_t>(elapsed) >= full / perSecond_ + 1) {
        tokens_ = full;
        return;
    }
    tokens_ = std::min(full, tokens_ + static_cast<std::uint64_t>(elapsed) * perSecond_);
}

bool LineLimit::pass() {
    auto now = clock_();
    refill(now);
    if (tokens_ >= kMicro) {
        tokens_ -= kMicro;
        return true;
    }
    if (leftOut_++ == 0) firstLeftOut_ = now;
    return false;
}

std::optional<std::chrono::steady_clock::time_point> LineLimit::dueAt() const {
    if (leftOut_ == 0) return std::nullopt;
    return firstLeftOut_ + std::chrono::seconds(1);
}

std::optional<std::string> LineLimit::due() {
    auto at = dueAt();
    if (!at || clock_() < *at) return std::nullopt;
    std::string line = "log: left out " + std::to_string(leftOut_) + " line(s) about connections";
    leftOut_ = 0;
    return line;
}

void connectionLogLine(std::string_view message) {
    static auto* lines = new ConnectionLines;
    lines->write(message);
}

void logLine(std::string_view message) {
    // One write per line, from one thread, so lines never interleave and a
    // console that takes nothing holds up no caller.
    consoleErr(stampedLine(message));
}

}  // namespace companion
