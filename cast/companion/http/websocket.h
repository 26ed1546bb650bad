#pragma once

#include "http/byte_stream.h"
#include "http/http_connection.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace companion {


// The WebSocket layer reads and writes the connection's own byte stream.
using WebSocketTransport = ByteStream;

struct WebSocketMessage {
    bool binary = false;
    std::string payload;
};

struct WebSocketFailure {
    std::string text;  // why reading ended, as logged on disconnect
};

// The server side of RFC 6455: whole-message reads with the control answers
// written along the way.
class WebSocketReader {
public:
    // What a message holds while it arrives is counted in `account`.
    WebSocketReader(WebSocketTransport& transport, ConnectionAccount& account)
        : transport_(transport), account_(account) {}

    std::variant<WebSocketMessage, WebSocketFailure> readMessage();

    // Runs `waiting` before each read that may block and before a ping is
    // answered: the place for work held back while more input was at hand.
    void beforeWaiting(std::function<void()> waiting) { beforeWaiting_ = std::move(waiting); }

private:
    struct FrameHeader {
        std::uint8_t flags = 0;  // FIN and the three RSV bits, in place
        int opcode = 0;
        bool masked = false;
        std::uint64_t length = 0;
        char mask[4] = {};
        bool final() const { return (flags & 0x80) != 0; }
    };

    // The steps of one frame; a failure ends reading.
    std::optional<WebSocketFailure> readHeader(FrameHeader& header);
    std::string collectFaults(const FrameHeader& header) const;
    // A message's payload while it arrives: the full pieces, then the one
    // being filled, which is the message's payload so far.
    struct Pieces {
        std::vector<std::string> full;
        std::size_t received = 0;
        std::size_t held = 0;  // the capacity of all pieces, as counted in the shared budget
    };
    std::optional<WebSocketFailure> readPayload(const FrameHeader& header, WebSocketMessage& message,
                                                Pieces& pieces);
    std::optional<WebSocketFailure> answerControlFrame(const FrameHeader& header);

    bool fill(std::size_t count);
    std::string take(std::size_t count);
    void consume(std::size_t count);
    WebSocketFailure endOfStream() const;
    WebSocketFailure protocolError(const std::string& faults);
    WebSocketFailure messageTooBig();
    // Counts `bytes` for the message being read; false when they do not fit.
    bool hold(std::size_t bytes);

    WebSocketTransport& transport_;
    ConnectionAccount& account_;
    // Received bytes not yet consumed are buffer_[start_, end_).
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    // Set when the transport fails, for the failure that ends reading.
    std::optional<std::string> transportError_;
    std::function<void()> beforeWaiting_;
    bool messageInProgress_ = false;
    std::int64_t messageLength_ = 0;
};

inline constexpr int kOpContinuation = 0x0;
inline constexpr int kOpText = 0x1;
inline constexpr int kOpBinary = 0x2;
inline constexpr int kOpClose = 0x8;
inline constexpr int kOpPing = 0x9;
inline constexpr int kOpPong = 0xA;

// One unmasked frame with the final bit set.
std::string encodeFrame(int opcode, std::string_view payload);

// "websocket: close CODE (description): reason".
std::string closeText(int code, std::string_view reason);

// The Sec-WebSocket-Accept value for a client key.
std::string webSocketAccept(std::string_view key);

struct HandshakeFailure {
    int status;
    std::string reason;
};

// The upgrade checks in their fixed order; the first that fails decides. An
// Origin header, when sent, must match allowedOrigin.
std::optional<HandshakeFailure> checkHandshake(const Request& request, std::string_view allowedOrigin);

// Whether key is the standard Base64 form of exactly 16 bytes.
bool isValidChallengeKey(std::string_view key);

struct UpgradeFailure {
    std::string text;  // why, as logged after "WebSocket upgrade failed: "
};

// The reply to an upgrade request that failed the checks.
Reply handshakeRefusal(const HandshakeFailure& failure);

// On a connection taken over for an upgrade that passed the checks: writes
// the 101 reply with the Sec-WebSocket-Accept value `accept`. Gives the
// reader of the new WebSocket, or the failure to log.
std::variant<WebSocketReader, UpgradeFailure> openWebSocket(const TakenConnection& connection,
                                                            std::string_view accept);

}  // namespace companion
