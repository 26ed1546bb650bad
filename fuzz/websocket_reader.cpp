// The bytes a client sends after a good handshake: whole-message reads until
// reading ends, with every control answer the reader writes checked.
#include "fuzz_check.h"
#include "base/text.h"
#include "http/websocket.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace companion;

namespace {

// The first input byte decides how the stream arrives and how writes go.
struct Setup {
    std::size_t piece;  // bytes per readSome at most
    bool networkError;  // the stream ends with an error rather than EOF
    int writeFailure;   // 0 none, 1 transient, 2 permanent
};

Setup setupFrom(std::uint8_t byte) {
    static constexpr std::size_t pieces[] = {1, 2, 3, 7, 64, 4096, 1, 1u << 20};
    return {pieces[byte & 7], (byte & 8) != 0, (byte >> 4) % 3};
}

class FuzzTransport final : public WebSocketTransport {
public:
    FuzzTransport(std::string_view input, Setup setup) : input_(input), setup_(setup) {}

    std::size_t readSome(char* data, std::size_t size, std::optional<std::string>& error) override {
        FUZZ_CHECK(size > 0);
        if (position_ == input_.size()) {
            if (setup_.networkError) error = "read tcp: connection reset by peer";
            return 0;
        }
        std::size_t n = std::min({size, setup_.piece, input_.size() - position_});
        std::memcpy(data, input_.data() + position_, n);
        position_ += n;
        return n;
    }

    std::optional<WriteFailure> write(std::string_view bytes, bool control) override {
        writes.emplace_back(bytes);
        FUZZ_CHECK(control);  // the reader writes only its own control answers
        if (setup_.writeFailure == 1) return WriteFailure{"write tcp: i/o timeout", true};
        if (setup_.writeFailure == 2) return WriteFailure{"write tcp: broken pipe", false};
        return std::nullopt;
    }

    std::vector<std::string> writes;

private:
    std::string_view input_;
    Setup setup_;
    std::size_t position_ = 0;
};

bool validReceivedCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// A control answer: one unmasked final frame, pong or close, short payload.
struct Answer {
    int opcode;
    std::string payload;
};

Answer checkAnswer(const std::string& frame) {
    FUZZ_CHECK(frame.size() >= 2);
    auto b0 = static_cast<unsigned char>(frame[0]);
    auto b1 = static_cast<unsigned char>(frame[1]);
    FUZZ_CHECK((b0 & 0xF0) == 0x80);  // FIN, no RSV bits
    int opcode = b0 & 0x0F;
    FUZZ_CHECK(opcode == kOpPong || opcode == kOpClose);
    FUZZ_CHECK((b1 & 0x80) == 0);  // servers never mask
    FUZZ_CHECK(b1 <= 125);
    FUZZ_CHECK(frame.size() == 2u + b1);
    return {opcode, frame.substr(2)};
}

struct Outcome {
    std::vector<std::pair<bool, std::string>> messages;
    std::string failure;
    std::vector<std::string> writes;

    bool operator==(const Outcome&) const = default;
};

Outcome readAll(std::string_view stream, Setup setup) {
    FuzzTransport transport(stream, setup);
    ConnectionAccount unlimited;
    WebSocketReader reader(transport, unlimited);
    Outcome outcome;
    std::size_t payloadBytes = 0;
    while (true) {
        auto next = reader.readMessage();
        if (auto* ended = std::get_if<WebSocketFailure>(&next)) {
            outcome.failure = ended->text;
            break;
        }
        auto& message = std::get<WebSocketMessage>(next);
        payloadBytes += message.payload.size();
        // Every message costs at least a two-byte header and a four-byte mask.
        FUZZ_CHECK(payloadBytes <= stream.size());
        outcome.messages.emplace_back(message.binary, std::move(message.payload));
    }
    outcome.writes = std::move(transport.writes);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Setup setup = setupFrom(data[0]);
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    Outcome outcome = readAll(stream, setup);
    // How the bytes are split up on the way changes nothing.
    Setup whole = setup;
    whole.piece = std::size_t{1} << 20;
    FUZZ_CHECK(readAll(stream, whole) == outcome);

    const std::string& failure = outcome.failure;
    const std::vector<std::string>& writes = outcome.writes;
    FUZZ_CHECK(!failure.empty());

    // Pongs along the way, then at most one close, which is always the last write.
    std::optional<Answer> close;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        Answer answer = checkAnswer(writes[i]);
        if (answer.opcode == kOpClose) {
            FUZZ_CHECK(i + 1 == writes.size());
            close = answer;
        } else if (setup.writeFailure == 2) {
            // A pong that cannot be written ends reading at once.
            FUZZ_CHECK(i + 1 == writes.size());
            FUZZ_CHECK(failure == "write tcp: broken pipe");
        }
    }

    if (!close) {
        FUZZ_CHECK(failure == closeText(1006, "unexpected EOF") ||
                   failure == "websocket: read limit exceeded" ||
                   failure == "read tcp: connection reset by peer" || failure == "write tcp: broken pipe");
        return 0;
    }
    const std::string& payload = close->payload;
    if (payload.empty()) {
        FUZZ_CHECK(failure == closeText(1005, ""));
        return 0;
    }
    FUZZ_CHECK(payload.size() >= 2);
    int code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    std::string reason = payload.substr(2);
    if (reason.empty()) {
        // The client's own valid code, echoed without a reason.
        FUZZ_CHECK(validReceivedCloseCode(code));
        FUZZ_CHECK(failure.rfind(closeText(code, ""), 0) == 0);
    } else {
        // A protocol error: 1002 and the faults, cut to fit a control frame.
        FUZZ_CHECK(code == 1002);
        FUZZ_CHECK(failure.rfind("websocket: " + reason, 0) == 0);
        FUZZ_CHECK(payload.size() == 125 || failure == "websocket: " + reason);
    }
    return 0;
}
