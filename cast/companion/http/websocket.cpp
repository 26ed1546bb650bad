#include "http/websocket.h"

#include "http/http_connection.h"
#include "base/text.h"
#include "base/url.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/version.hpp>

#include <algorithm>

namespace companion {

namespace {

constexpr std::size_t kMaxControlPayload = 125;
// Message memory grows with the bytes that actually arrive, never with what a
// frame header claims.
constexpr std::size_t kReadChunk = 64 * 1024;

bool isDataOpcode(int opcode) {
    return opcode == kOpText || opcode == kOpBinary || opcode == kOpContinuation;
}

bool isValidReceivedCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

std::string closePayload(int code, std::string_view reason) {
    if (code == 1005) return {};
    std::string payload;
    payload += static_cast<char>((code >> 8) & 0xFF);
    payload += static_cast<char>(code & 0xFF);
    payload += reason;
    return payload;
}

// A message is kept in pieces and joined once when complete, so growing
// never copies and a message costs about twice its size at its peak. A new
// piece holds the rest of its frame, or as much as has arrived so far,
// whichever is more, but never more than this: a length that a peer only
// claims costs at most one piece.
constexpr std::uint64_t kPiece = 1024 * 1024;

// The full pieces and then the last one, which is the payload so far.
void joinPieces(std::vector<std::string>& full, std::string& payload) {
    if (full.empty()) return;
    std::size_t total = payload.size();
    for (const std::string& piece : full)
        total += piece.size();
    std::string joined;
    joined.reserve(total);
    for (std::string& piece : full) {
        joined += piece;
        std::string().swap(piece);
    }
    joined += payload;
    full.clear();
    payload = std::move(joined);
}

// How many bytes of extended payload length follow a frame's second byte.
std::size_t extendedLengthBytes(unsigned char secondByte) {
    const int length = secondByte & 0x7F;
    return length == 126 ? 2 : length == 127 ? 8 : 0;
}

// A frame's payload length from its second byte and the extended length
// bytes after it, which must have arrived.
std::uint64_t payloadLength(unsigned char secondByte, const char* extended) {
    const std::size_t bytes = extendedLengthBytes(secondByte);
    if (bytes == 0) return secondByte & 0x7F;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        length = (length << 8) | static_cast<unsigned char>(extended[i]);
    return length;
}

const WebSocketFailure kUnexpectedEOF{closeText(1006, "unexpected EOF")};

}  // namespace

std::string encodeFrame(int opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        frame += static_cast<char>(126);
        frame += static_cast<char>((n >> 8) & 0xFF);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
    }
    frame += payload;
    return frame;
}

std::string closeText(int code, std::string_view reason) {
    std::string text = "websocket: close " + std::to_string(code);
    static constexpr std::pair<int, const char*> descriptions[] = {
        {1000, "normal"},
        {1001, "going away"},
        {1002, "protocol error"},
        {1003, "unsupported data"},
        {1005, "no status"},
        {1006, "abnormal closure"},
        {1007, "invalid payload data"},
        {1008, "policy violation"},
        {1009, "message too big"},
        {1010, "mandatory extension missing"},
        {1011, "internal server error"},
    };
    for (const auto& [known, description] : descriptions) {
        if (known == code) {
            text += " (";
            text += description;
            text += ')';
        }
    }
    if (!reason.empty()) {
        text += ": ";
        text += reason;
    }
    return text;
}

// Boost has no public SHA-1 or Base64; Beast's own helpers serve the
// handshake. Checked against Boost 1.81: the assert makes an upgrade look here
// again (the RFC 6455 sample key in the unit tests checks the result).
static_assert(BOOST_VERSION / 100 == 1081, "check boost::beast::detail::sha1 and base64 against this Boost");

std::string webSocketAccept(std::string_view key) {
    namespace detail = boost::beast::detail;
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    detail::sha1_context context;
    detail::init(context);
    detail::update(context, input.data(), input.size());
    unsigned char digest[detail::sha1_context::digest_size];
    detail::finish(context, digest);
    std::string accept(detail::base64::encoded_size(sizeof(digest)), '\0');
    accept.resize(detail::base64::encode(accept.data(), digest, sizeof(digest)));
    return accept;
}

bool WebSocketReader::fill(std::size_t count) {
    if (buffer_.empty()) {
        buffer_.resize(kReadChunk);
        // Counted like a message: many idle channels hold many of these.
        hold(0);
    }
    while (end_ - start_ < count) {
        // Move the unread rest to the front; a frame header or control frame
        // always fits in one chunk.
        if (start_ > 0) {
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
            end_ -= start_;
            start_ = 0;
        }
        if (beforeWaiting_) beforeWaiting_();
        std::size_t n = transport_.readSome(buffer_.data() + end_, buffer_.size() - end_, transportError_);
        if (n == 0) return false;
        end_ += n;
    }
    return true;
}

std::string WebSocketReader::take(std::size_t count) {
    std::string bytes(buffer_.data() + start_, count);
    consume(count);
    return bytes;
}

void WebSocketReader::consume(std::size_t count) {
    start_ += count;
    if (start_ == end_) start_ = end_ = 0;
}

WebSocketFailure WebSocketReader::endOfStream() const {
    return transportError_ ? WebSocketFailure{*transportError_} : kUnexpectedEOF;
}

WebSocketFailure WebSocketReader::protocolError(const std::string& faults) {
    std::string payload = closePayload(1002, faults);
    if (payload.size() > kMaxControlPayload) payload.resize(kMaxControlPayload);
    transport_.write(encodeFrame(kOpClose, payload), true);
    return {"websocket: " + faults};
}

// A message that cannot fit in the memory peers may make the program hold
// ends the connection: a peer must not end the program by sending.
WebSocketFailure WebSocketReader::messageTooBig() {
    transport_.write(encodeFrame(kOpClose, closePayload(1009, "")), true);
    return {"websocket: read limit exceeded"};
}

bool WebSocketReader::hold(std::size_t bytes) {
    return account_.hold(bytes + buffer_.size(), static_cast<std::uint64_t>(messageLength_));
}

// Everything wrong with a frame's first two bytes, in one close reason.
std::string WebSocketReader::collectFaults(const FrameHeader& header) const {
    std::string faults;
    auto fault = [&faults](const std::string& text) {
        if (!faults.empty()) faults += ", ";
        faults += text;
    };
    if (header.flags & 0x40) fault("RSV1 set");
    if (header.flags & 0x20) fault("RSV2 set");
    if (header.flags & 0x10) fault("RSV3 set");
    switch (header.opcode) {
        case kOpClose:
        case kOpPing:
        case kOpPong:
            if (header.length > kMaxControlPayload) fault("len > 125 for control");
            if (!header.final()) fault("FIN not set on control");
            break;
        case kOpText:
        case kOpBinary:
            if (messageInProgress_) fault("data before FIN");
            break;
        case kOpContinuation:
            if (!messageInProgress_) fault("continuation after FIN");
            break;
        default:
            fault("bad opcode " + std::to_string(header.opcode));
    }
    if (!header.masked) fault("bad MASK");
    return faults;
}

// The frame header up to and including the mask; faults are answered with a
// close frame before the extended length is read.
std::optional<WebSocketFailure> WebSocketReader::readHeader(FrameHeader& header) {
    if (!fill(2)) return endOfStream();
    const auto b0 = static_cast<unsigned char>(buffer_[start_]);
    const auto b1 = static_cast<unsigned char>(buffer_[start_ + 1]);
    consume(2);
    header.flags = static_cast<std::uint8_t>(b0 & 0xF0);
    header.opcode = b0 & 0x0F;
    header.masked = (b1 & 0x80) != 0;
    header.length = b1 & 0x7F;

    const std::string faults = collectFaults(header);
    if (isDataOpcode(header.opcode)) messageInProgress_ = !header.final();
    if (!faults.empty()) return protocolError(faults);

    if (const std::size_t bytes = extendedLengthBytes(b1)) {
        if (!fill(bytes)) return endOfStream();
        header.length = payloadLength(b1, buffer_.data() + start_);
        consume(bytes);
        if (header.length >> 63) return WebSocketFailure{"websocket: read limit exceeded"};
    }
    if (!fill(4)) return endOfStream();
    std::copy_n(buffer_.data() + start_, 4, header.mask);
    consume(4);
    return std::nullopt;
}

// A data frame's payload, unmasked onto the message; a first frame starts a
// new message.
std::optional<WebSocketFailure> WebSocketReader::readPayload(const FrameHeader& header,
                                                             WebSocketMessage& message, Pieces& pieces) {
    if (header.opcode != kOpContinuation) {
        message = WebSocketMessage{header.opcode == kOpBinary, {}};
        pieces = {};
        messageLength_ = 0;
    }
    // The total of a fragmented message must stay a valid length too.
    if (static_cast<std::uint64_t>(messageLength_) + header.length > INT64_MAX)
        return WebSocketFailure{"websocket: read limit exceeded"};
    messageLength_ += static_cast<std::int64_t>(header.length);
    // A message announced larger than the budget is refused before any of it is read.
    if (!hold(pieces.held)) return messageTooBig();

    // The message grows in pieces sized by what has arrived, never by what a
    // frame header claims, and is joined once at its end: about its own size
    // in memory, never the doubling of one growing string.
    std::uint64_t remaining = header.length;
    std::size_t maskIndex = 0;
    while (remaining > 0) {
        if (end_ == start_ && !fill(1)) return endOfStream();
        std::string& piece = message.payload;
        if (piece.empty() || piece.size() == piece.capacity()) {
            const auto size = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max<std::uint64_t>(remaining, pieces.received), kPiece));
            if (!hold(pieces.held + size)) return messageTooBig();
            if (!piece.empty()) pieces.full.push_back(std::move(piece));
            piece = std::string();
            piece.reserve(size);
            pieces.held += size;
        }
        std::size_t n = std::min({static_cast<std::size_t>(std::min<std::uint64_t>(remaining, end_ - start_)),
                                  piece.capacity() - piece.size()});
        std::size_t start = piece.size();
        piece.append(buffer_.data() + start_, n);
        consume(n);
        for (std::size_t i = start; i < start + n; ++i)
            piece[i] ^= header.mask[maskIndex++ & 3];
        remaining -= n;
        pieces.received += n;
    }
    return std::nullopt;
}

// Ping is answered with a pong, pong is dropped, close is echoed and ends
// reading.
std::optional<WebSocketFailure> WebSocketReader::answerControlFrame(const FrameHeader& header) {
    const auto length = static_cast<std::size_t>(header.length);
    if (!fill(length)) return endOfStream();
    std::string payload = take(length);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] ^= header.mask[i & 3];

    if (header.opcode == kOpPong) return std::nullopt;
    if (header.opcode == kOpPing) {
        if (beforeWaiting_) beforeWaiting_();
        auto failure = transport_.write(encodeFrame(kOpPong, payload), true);
        if (failure && !failure->transient) return WebSocketFailure{failure->text};
        return std::nullopt;
    }
    int code = 1005;
    std::string reason;
    if (payload.size() >= 2) {
        code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        if (!isValidReceivedCloseCode(code)) return protocolError("bad close code " + std::to_string(code));
        reason = payload.substr(2);
        if (!isValidUtf8(reason)) return protocolError("invalid utf8 payload in close frame");
    }
    transport_.write(encodeFrame(kOpClose, closePayload(code, "")), true);
    return WebSocketFailure{closeText(code, reason)};
}

std::variant<WebSocketMessage, WebSocketFailure> WebSocketReader::readMessage() {
    transportError_.reset();
    // The message before this one has been handled: its bytes are given back.
    messageLength_ = 0;
    hold(0);
    WebSocketMessage message;
    Pieces pieces;
    while (true) {
        FrameHeader header;
        if (auto failure = readHeader(header)) return *failure;
        if (!isDataOpcode(header.opcode)) {
            if (auto failure = answerControlFrame(header)) return *failure;
            continue;
        }
        if (auto failure = readPayload(header, message, pieces)) return *failure;
        if (header.final()) {
            // Joined, the message stands once more beside its pieces for a moment.
            if (!pieces.full.empty() && !hold(pieces.held + pieces.received)) return messageTooBig();
            joinPieces(pieces.full, message.payload);
            hold(message.payload.capacity());
            return message;
        }
    }
}

bool isValidChallengeKey(std::string_view key) {
    // Line breaks inside Base64 text are skipped by the standard decoder.
    std::string compact;
    for (char c : key)
        if (c != '\r' && c != '\n') compact += c;
    if (compact.size() != 24 || compact.substr(22) != "==") return false;
    for (std::size_t i = 0; i < 22; ++i) {
        char c = compact[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/';
        if (!ok) return false;
    }
    return true;
}

std::optional<HandshakeFailure> checkHandshake(const Request& request, std::string_view allowedOrigin) {
    const std::string notWebSocket = "websocket: the client is not using the websocket protocol: ";
    if (!headerHasToken(request, "Connection", "upgrade"))
        return HandshakeFailure{400, notWebSocket + "'upgrade' token not found in 'Connection' header"};
    if (!headerHasToken(request, "Upgrade", "websocket"))
        return HandshakeFailure{400, notWebSocket + "'websocket' token not found in 'Upgrade' header"};
    if (request.method != "GET") return HandshakeFailure{405, notWebSocket + "request method is not GET"};
    if (!headerHasToken(request, "Sec-Websocket-Version", "13"))
        return HandshakeFailure{
            400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
    if (std::optional<std::string_view> origin = request.header("Origin")) {
        if (!originMatches(*origin, allowedOrigin))
            return HandshakeFailure{403, "websocket: request origin not allowed by Upgrader.CheckOrigin"};
    }
    std::optional<std::string_view> key = request.header("Sec-Websocket-Key");
    if (!key || !isValidChallengeKey(*key))
        return HandshakeFailure{400,
                                "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                                "Base64 encoded value of 16-byte in length"};
    return std::nullopt;
}

Reply handshakeRefusal(const HandshakeFailure& failure) {
    return Reply{failure.status,
                 {{"Content-Type", "text/plain; charset=utf-8"},
                  {"Sec-Websocket-Version", "13"},
                  {"X-Content-Type-Options", "nosniff"}},
                 std::string(statusText(failure.status)) + "\n"};
}

std::variant<WebSocketReader, UpgradeFailure> openWebSocket(const TakenConnection& connection,
                                                            std::string_view accept) {
    if (connection.unreadBytes) return UpgradeFailure{"websocket: client sent data before handshake is complete"};
    std::string switching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept) + "\r\n\r\n";
    WebSocketTransport& transport = connection.stream;
    if (auto failure = transport.write(switching, false)) return UpgradeFailure{failure->text};
    return WebSocketReader(transport, connection.account);
}

}  // namespace companion
