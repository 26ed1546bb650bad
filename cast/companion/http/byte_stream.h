#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

struct WriteFailure {
    std::string text;
    bool transient = false;  // a timeout or a reset: worth reading on
};

// The byte stream under one connection, for HTTP and for what takes the
// connection over after it.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at least one byte. Returns 0 at the end of the stream, or 0 with
    // error set when the network failed.
    virtual std::size_t readSome(char* data, std::size_t size, std::optional<std::string>& error) = 0;
    // Writes all bytes. Control answers (pong, close) give up after 1 s.
    virtual std::optional<WriteFailure> write(std::string_view bytes, bool control) = 0;
};

// What the layer that took a connection over tells the server about it: the
// bytes its peer makes it hold, and the moments it did what it is kept for.
// The server counts and ranks by them without knowing what they stand for.
// This base counts nothing and refuses nothing.
class ConnectionAccount {
public:
    virtual ~ConnectionAccount() = default;
    // The connection now holds `bytes` for what its peer is sending, which
    // has announced `announced` bytes so far. False when that cannot fit in
    // what peers may make the program hold together: it is to be refused,
    // and nothing more is counted. Giving bytes back always succeeds.
    virtual bool hold(std::size_t bytes, std::uint64_t announced) {
        (void)bytes;
        (void)announced;
        return true;
    }
    // Of the channels asked to be kept longest, the one that marked itself
    // useful last is never closed to make room.
    virtual void markUseful() {}
};

}  // namespace companion
