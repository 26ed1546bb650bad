#pragma once

#include "http/http_connection.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace companion {

// A connection's byte stream in memory: reads hand out the input in pieces of
// at most `piece` bytes, writes are collected.
class MemoryStream final : public ConnectionStream {
public:
    explicit MemoryStream(std::string input, std::size_t piece = 4096)
        : input_(std::move(input)), piece_(piece) {}

    std::size_t readSome(char* data, std::size_t size, std::optional<std::string>&) override {
        std::size_t n = std::min({size, piece_, input_.size() - position_});
        std::memcpy(data, input_.data() + position_, n);
        position_ += n;
        return n;
    }

    std::optional<WriteFailure> write(std::string_view bytes, bool) override {
        output.append(bytes);
        return std::nullopt;
    }

    // The most the request buffer held while a request was read; once it is
    // handled, the request's own copy counts too.
    void setBuffered(std::size_t bytes) override {
        if (activity == Activity::WaitingForRequest) mostBuffered = std::max(mostBuffered, bytes);
    }
    void setActivity(Activity now) override { activity = now; }
    void setQueued(std::size_t bytes) override {
        mostQueued = std::max(mostQueued, bytes);
        queued = bytes;
    }

    std::size_t consumed() const { return position_; }

    std::string output;
    std::size_t mostBuffered = 0;
    Activity activity = Activity::WaitingForRequest;
    std::size_t mostQueued = 0;
    std::size_t queued = 0;

private:
    std::string input_;
    std::size_t piece_;
    std::size_t position_ = 0;
};

}  // namespace companion
