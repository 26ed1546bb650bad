/*
 * Drives the WebSocket frame encoder and reader without a socket. clientFrame builds the bytes a
 * client would send, faulty ones included, and ScriptedTransport plays them to a WebSocketReader
 * while recording each write and the memory the reader asks to hold. readAll collects messages
 * until the reader reports a failure, which is also how a normal close or the end of the input
 * arrives. The tests then compare messages, failure text and the exact frames written back.
 */
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace companion;

namespace {

// Feeds a byte string (optionally in small pieces) and records what is written.
class ScriptedTransport final : public WebSocketTransport, public ConnectionAccount {
public:
    // A small piece splits headers and payloads across reads; the default lets one read return as
    // much as the reader asks for, up to 1 MiB.
    explicit ScriptedTransport(std::string input, std::size_t piece = 1 << 20)
        : input_(std::move(input)), piece_(piece) {}

    // Returning 0 with error unset means the stream ended; with error set it means the network
    // failed. Either comes only after the whole script has been delivered.
    std::size_t readSome(char* data, std::size_t size, std::optional<std::string>& error) override {
        if (position_ == input_.size()) {
            if (!networkError.empty()) error = networkError;
            return 0;
        }
        std::size_t n = std::min({size, piece_, input_.size() - position_});
        std::copy_n(input_.data() + position_, n, data);
        position_ += n;
        bytesRead += n;
        return n;
    }

    // The frame is recorded even when the write is set to fail, so a test can still see what was
    // attempted.
    std::optional<WriteFailure> write(std::string_view bytes, bool control) override {
        writes.push_back({std::string(bytes), control});
        return failWrites ? std::optional<WriteFailure>(WriteFailure{"write failed", false}) : std::nullopt;
    }

    // The bytes argument is the new total, not an increase, so a smaller value gives memory back.
    // A refusal leaves held and mostHeld as they were. The announced size has a limit of its own
    // if announcedBudget is set and otherwise shares budget; with no budget everything is
    // accepted.
    bool hold(std::size_t bytes, std::uint64_t announced) override {
        if (budget && (announced > announcedBudget.value_or(*budget) || bytes > *budget)) return false;
        held = bytes;
        mostHeld = std::max(mostHeld, bytes);
        return true;
    }

    std::vector<std::pair<std::string, bool>> writes;
    // Unset means no limit, which the tests not concerned with memory rely on.
    std::optional<std::size_t> budget;
    std::optional<std::size_t> announcedBudget;
    std::size_t held = 0;
    std::size_t mostHeld = 0;
    std::string networkError;
    bool failWrites = false;
    std::size_t bytesRead = 0;

private:
    std::string input_;
    std::size_t piece_;
    std::size_t position_ = 0;
};

// A client frame: masked unless told otherwise.
std::string clientFrame(int opcode, std::string_view payload, bool fin = true, bool mask = true, int rsv = 0,
                        std::optional<std::uint64_t> claimedLength = {}) {
    std::string f;
    // The first byte is FIN, three reserved bits and the opcode. An rsv of 4 is RSV1, 2 is RSV2
    // and 1 is RSV3; a final text frame with rsv 2 starts with 0xA1.
    f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    // The header can claim a length the payload does not have. Only the payload given is appended,
    // so a test can announce gigabytes at no cost.
    std::uint64_t n = claimedLength.value_or(payload.size());
    char maskBit = mask ? static_cast<char>(0x80) : 0;
    // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 16-bit or 64-bit
    // length, high byte first. So 300 becomes 126, 0x01, 0x2C, and 70000 needs the eight-byte
    // form.
    if (n < 126) {
        f += static_cast<char>(maskBit | static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((n >> shift) & 0xFF);
    }
    // The key goes out before the payload, and payload byte i is XORed with key byte i % 4: an h
    // (0x68) at index 0 is sent as 0x79. Without a mask, neither the key nor the XOR is applied.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (mask) f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

// The code goes high byte first, so 1000 is 0x03 0xE8, and the reason follows with no separator.
std::string closePayload(int code, std::string_view reason = "") {
    std::string p;
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xFF);
    p += reason;
    return p;
}

// Code 1005 stands for "no status received" and may not be sent, so it turns into an empty close
// frame and any reason is dropped.
std::string serverClose(int code, std::string_view reason = "") {
    return encodeFrame(kOpClose, code == 1005 ? "" : closePayload(code, reason));
}

struct Outcome {
    std::vector<WebSocketMessage> messages;
    std::string failure;
};

// The transport serves as both the byte stream and the memory account. The loop ends because each
// script runs out and the reader then returns a failure; messages read before that are kept.
Outcome readAll(ScriptedTransport& transport) {
    WebSocketReader reader(transport, transport);
    Outcome outcome;
    while (true) {
        auto next = reader.readMessage();
        if (auto* failure = std::get_if<WebSocketFailure>(&next)) {
            outcome.failure = failure->text;
            return outcome;
        }
        outcome.messages.push_back(std::get<WebSocketMessage>(next));
    }
}

}  // namespace

TEST(WebSocketAccept, RfcSample) {
    EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Server frames carry no mask bit or key. 300 is 0x012C in the 16-bit form and 70000 is 0x11170 in
// the 64-bit form. The last expected string needs its explicit length of 10, as it holds zero
// bytes that would otherwise end it.
TEST(WebSocketFrames, ServerFramesAreUnmaskedAndFinal) {
    EXPECT_EQ(encodeFrame(kOpText, "hi"), std::string("\x81\x02hi"));
    std::string mid(300, 'a');
    EXPECT_EQ(encodeFrame(kOpText, mid).substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));
    std::string big(70000, 'b');
    EXPECT_EQ(encodeFrame(kOpBinary, big).substr(0, 10), std::string("\x82\x7f\0\0\0\0\0\x01\x11\x70", 10));
}

TEST(WebSocketReader, ReadsWholeMessages) {
    // The script puts a ping and a pong between the fragments of one message, since control frames
    // may arrive there without disturbing it. It also covers all three length forms, an empty
    // message and text that is not UTF-8, which is passed on unchanged.
    std::string longText(70000, 'x');
    std::string input = clientFrame(kOpText, "hello") + clientFrame(kOpBinary, std::string("\x00\xff", 2)) +
                        clientFrame(kOpText, "frag", false) + clientFrame(kOpPing, "p1") +
                        clientFrame(kOpContinuation, "men", false) + clientFrame(kOpPong, "ignored") +
                        clientFrame(kOpContinuation, "ted") + clientFrame(kOpText, std::string(300, 'm')) +
                        clientFrame(kOpText, longText) + clientFrame(kOpText, "\xff\xfe not utf8") +
                        clientFrame(kOpText, "") + clientFrame(kOpClose, closePayload(1001));
    // One byte at a time splits each multi-byte header field, and seven makes frame borders fall
    // inside reads. The results must not depend on how the bytes arrive.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        ScriptedTransport transport(input, piece);
        Outcome outcome = readAll(transport);
        ASSERT_EQ(outcome.messages.size(), 7u);
        EXPECT_EQ(outcome.messages[0].payload, "hello");
        EXPECT_FALSE(outcome.messages[0].binary);
        EXPECT_EQ(outcome.messages[1].payload, std::string("\x00\xff", 2));
        EXPECT_TRUE(outcome.messages[1].binary);
        EXPECT_EQ(outcome.messages[2].payload, "fragmented");
        EXPECT_EQ(outcome.messages[3].payload, std::string(300, 'm'));
        EXPECT_EQ(outcome.messages[4].payload, longText);
        EXPECT_EQ(outcome.messages[5].payload, "\xff\xfe not utf8");
        EXPECT_EQ(outcome.messages[6].payload, "");
        EXPECT_EQ(outcome.failure, "websocket: close 1001 (going away)");
        // The ping and the close are answered, while the client's pong is not. The close answer is
        // written last and repeats code 1001.
        ASSERT_EQ(transport.writes.size(), 2u);
        EXPECT_EQ(transport.writes[0].first, encodeFrame(kOpPong, "p1"));
        EXPECT_TRUE(transport.writes[0].second);
        EXPECT_EQ(transport.writes[1].first, serverClose(1001));
    }
}

TEST(WebSocketReader, AnswersAndEndsAsTheClientAsks) {
    struct Case {
        std::string name;
        std::string input;
        std::string failure;
        std::vector<std::string> writes;
    };
    std::string longReason(200, 'r');
    // A valid close is answered with its code alone, though the failure text keeps the reason. A
    // payload of no bytes or one byte counts as no status. Protocol faults are answered with 1002
    // and the same text as the failure without its prefix; several faults in one header are joined
    // in a fixed order. The end of the stream gets no answer: the eight bytes of "eof inside
    // payload" are two of header, four of key and two of hello.
    const Case cases[] = {
        {"close 1000 with reason",
         clientFrame(kOpClose, closePayload(1000, "bye")),
         "websocket: close 1000 (normal): bye",
         {serverClose(1000)}},
        {"close 4000",
         clientFrame(kOpClose, closePayload(4000, "app")),
         "websocket: close 4000: app",
         {serverClose(4000)}},
        {"close 1012 no description",
         clientFrame(kOpClose, closePayload(1012)),
         "websocket: close 1012",
         {serverClose(1012)}},
        {"close without status",
         clientFrame(kOpClose, ""),
         "websocket: close 1005 (no status)",
         {encodeFrame(kOpClose, "")}},
        {"close with one byte",
         clientFrame(kOpClose, "x"),
         "websocket: close 1005 (no status)",
         {encodeFrame(kOpClose, "")}},
        {"close 1005 sent",
         clientFrame(kOpClose, closePayload(1005)),
         "websocket: bad close code 1005",
         {serverClose(1002, "bad close code 1005")}},
        {"close 999",
         clientFrame(kOpClose, closePayload(999)),
         "websocket: bad close code 999",
         {serverClose(1002, "bad close code 999")}},
        {"close 5000",
         clientFrame(kOpClose, closePayload(5000)),
         "websocket: bad close code 5000",
         {serverClose(1002, "bad close code 5000")}},
        {"close bad utf8",
         clientFrame(kOpClose, closePayload(1000, "\xc3")),
         "websocket: invalid utf8 payload in close frame",
         {serverClose(1002, "invalid utf8 payload in close frame")}},
        {"unmasked",
         clientFrame(kOpText, "hi", true, false),
         "websocket: bad MASK",
         {serverClose(1002, "bad MASK")}},
        {"rsv bits",
         clientFrame(kOpText, "hi", true, true, 7),
         "websocket: RSV1 set, RSV2 set, RSV3 set",
         {serverClose(1002, "RSV1 set, RSV2 set, RSV3 set")}},
        {"rsv2 only",
         clientFrame(kOpText, "hi", true, true, 2),
         "websocket: RSV2 set",
         {serverClose(1002, "RSV2 set")}},
        {"continuation first",
         clientFrame(kOpContinuation, "x"),
         "websocket: continuation after FIN",
         {serverClose(1002, "continuation after FIN")}},
        {"data inside message",
         clientFrame(kOpText, "a", false) + clientFrame(kOpBinary, "b"),
         "websocket: data before FIN",
         {serverClose(1002, "data before FIN")}},
        {"bad opcode 3", clientFrame(3, "x"), "websocket: bad opcode 3", {serverClose(1002, "bad opcode 3")}},
        {"bad opcode 11 unmasked",
         clientFrame(11, "x", true, false),
         "websocket: bad opcode 11, bad MASK",
         {serverClose(1002, "bad opcode 11, bad MASK")}},
        {"long control",
         clientFrame(kOpPing, std::string(126, 'p')),
         "websocket: len > 125 for control",
         {serverClose(1002, "len > 125 for control")}},
        {"fragmented control",
         clientFrame(kOpPing, "p", false),
         "websocket: FIN not set on control",
         {serverClose(1002, "FIN not set on control")}},
        {"every fault at once",
         clientFrame(kOpClose, std::string(126, 'c'), false, false, 7),
         "websocket: RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK",
         {serverClose(
             1002, "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK")}},
        {"data before FIN and continuation faults",
         clientFrame(kOpText, "a", false) + clientFrame(kOpText, "b", true, false, 4),
         "websocket: RSV1 set, data before FIN, bad MASK",
         {serverClose(1002, "RSV1 set, data before FIN, bad MASK")}},
        {"64-bit length with top bit",
         clientFrame(kOpText, "", true, true, 0, 0x8000000000000000ull),
         "websocket: read limit exceeded",
         {}},
        {"eof at frame start", "", "websocket: close 1006 (abnormal closure): unexpected EOF", {}},
        {"eof inside header",
         clientFrame(kOpText, "hello").substr(0, 1),
         "websocket: close 1006 (abnormal closure): unexpected EOF",
         {}},
        {"eof inside payload",
         clientFrame(kOpText, "hello").substr(0, 8),
         "websocket: close 1006 (abnormal closure): unexpected EOF",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport transport(c.input);
        Outcome outcome = readAll(transport);
        EXPECT_EQ(outcome.failure, c.failure);
        std::vector<std::string> writes;
        // The flag is checked here for each frame, so that the comparison below needs only the
        // bytes.
        for (auto& w : transport.writes) {
            EXPECT_TRUE(w.second) << "control answers are time-limited";
            writes.push_back(w.first);
        }
        EXPECT_EQ(writes, c.writes);
    }
}

TEST(WebSocketReader, ProtocolErrorReasonIsCutTo125Bytes) {
    // A reason longer than fits: every fault of a data frame inside a message.
    ScriptedTransport transport(clientFrame(kOpText, "a", false) + clientFrame(9, "x", true, false, 7) +
                                clientFrame(kOpText, "b"));
    Outcome outcome = readAll(transport);
    ASSERT_EQ(transport.writes.size(), 1u);
    // 127 is a two-byte header plus the 125 bytes a control frame may carry. The close code takes
    // two of those, which leaves 123 for the reason.
    EXPECT_LE(transport.writes[0].first.size(), 127u);
}

// The transport reports the error only after the text frame has been delivered, so that message
// still counts. The error text comes through as it is, without the websocket prefix or a close
// code.
TEST(WebSocketReader, NetworkFailureEndsWithItsText) {
    ScriptedTransport transport(clientFrame(kOpText, "x"));
    transport.networkError = "read tcp 127.0.0.1:8086->127.0.0.1:5000: read: connection reset by peer";
    Outcome outcome = readAll(transport);
    EXPECT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.failure, transport.networkError);
}

// The text frame is already at hand when the pong fails, yet it must not be delivered: the failed
// write ends reading and its text becomes the failure.
TEST(WebSocketReader, FailedPongEndsReading) {
    ScriptedTransport transport(clientFrame(kOpPing, "x") + clientFrame(kOpText, "after"));
    transport.failWrites = true;
    Outcome outcome = readAll(transport);
    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_EQ(outcome.failure, "write failed");
}

TEST(WebSocketReader, HugeClaimedLengthCostsOnlyWhatArrives) {
    // A header claiming 2^62 bytes followed by a few bytes and the end of the
    // stream: memory stays at what was received and reading ends cleanly.
    std::string input = clientFrame(kOpBinary, "", true, true, 0, 1ull << 62) + std::string(1000, 'z');
    ScriptedTransport transport(input);
    Outcome outcome = readAll(transport);
    EXPECT_EQ(outcome.failure, "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(transport.bytesRead, input.size());
}

TEST(WebSocketReader, AMessageThatCannotFitTheBudgetIsRefusedWith1009BeforeItGrows) {
    const std::size_t budget = 64 * 1024;
    // The first frame carries the opcode and the rest are continuations; only the last, where i +
    // 1 equals count, has FIN set.
    auto fragments = [](std::size_t count, std::size_t size) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i)
            out += clientFrame(i == 0 ? kOpBinary : kOpContinuation, std::string(size, 'f'), i + 1 == count);
        return out;
    };
    // Sent after a message that fills the budget, this one fits only if the bytes of the first
    // have been given back.
    const std::string small = clientFrame(kOpText, "{}");
    struct Case {
        std::string name;
        std::string input;
        std::size_t messages;  // read whole before the end
        std::string failure;
    };
    // The whole allowance is 131072 bytes, 65536 of them the reader's buffer. Four fragments of
    // 7000 make 28000, twice that is 56000, and with the buffer 121536 fits. Eight of 5000 make
    // 40000, and 80000 plus the buffer is 145536, which is refused although the message alone is
    // within the budget.
    const std::vector<Case> cases = {
        {"one frame announcing 3 GiB", clientFrame(kOpBinary, "", true, true, 0, 3ull << 30) + std::string(1000, 'z'),
         0, "websocket: read limit exceeded"},
        {"one frame just past the budget", clientFrame(kOpBinary, std::string(budget + 1, 'x')), 0,
         "websocket: read limit exceeded"},
        {"fragments adding up past the budget", fragments(40, 4096), 0, "websocket: read limit exceeded"},
        {"one frame within the budget, then another", clientFrame(kOpBinary, std::string(budget, 'x')) + small, 2,
         "websocket: close 1006 (abnormal closure): unexpected EOF"},
        // Joined, a fragmented message stands twice for a moment.
        {"fragments within half the budget", fragments(4, 7000) + small, 2,
         "websocket: close 1006 (abnormal closure): unexpected EOF"},
        {"fragments past half the budget", fragments(8, 5000), 0, "websocket: read limit exceeded"},
    };
    // The reader's own buffer counts with the message it reads.
    const std::size_t reader = 64 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport transport(c.input, 4096);
        // The total held includes the reader's buffer, but an announced length covers the message
        // alone, so the two limits differ by that buffer.
        transport.budget = budget + reader;
        transport.announcedBudget = budget;
        Outcome outcome = readAll(transport);
        EXPECT_EQ(outcome.messages.size(), c.messages);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_LE(transport.mostHeld, budget + reader);
        // A refusal for size sends one close frame with code 1009 and no reason. The other cases
        // just run out of input, which writes nothing.
        if (c.failure == "websocket: read limit exceeded") {
            ASSERT_EQ(transport.writes.size(), 1u);
            EXPECT_EQ(transport.writes[0].first, serverClose(1009));
            EXPECT_TRUE(transport.writes[0].second);
        } else {
            EXPECT_TRUE(transport.writes.empty());
            // A handled message's bytes are given back when the next read begins.
            EXPECT_EQ(transport.held, reader);
        }
    }
}

// A code with a known description shows it in brackets, and others, such as 3001, show the number
// alone. The colon appears only when there is a reason.
TEST(CloseText, DescriptionsAndReasons) {
    EXPECT_EQ(closeText(1000, ""), "websocket: close 1000 (normal)");
    EXPECT_EQ(closeText(1006, "unexpected EOF"), "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(closeText(1011, "x"), "websocket: close 1011 (internal server error): x");
    EXPECT_EQ(closeText(1010, ""), "websocket: close 1010 (mandatory extension missing)");
    EXPECT_EQ(closeText(3001, "r"), "websocket: close 3001: r");
}

// Work held back while input was at hand is done before the reader can
// block, and before a ping is answered, not after.
TEST(WebSocketReader, RunsItsWaitingHookBeforeEachReadAndBeforeAPong) {
    ScriptedTransport transport(clientFrame(kOpText, "move") + clientFrame(kOpPing, "p") +
                                clientFrame(kOpText, "move") + clientFrame(kOpPong, "q"));
    WebSocketReader reader(transport, transport);
    std::vector<std::pair<std::size_t, std::size_t>> seen;  // (bytes read, frames written) at each call
    // Each call notes how far the transport has got, which places the hook in time against reads
    // and writes.
    reader.beforeWaiting([&] { seen.emplace_back(transport.bytesRead, transport.writes.size()); });
    // The pong frame is as long as the ping, so the ping's size counts twice: 2 * 10 + 2 * 7 = 34
    // bytes. One read takes them all, which is why the later entries show the full count.
    const std::size_t all = clientFrame(kOpText, "move").size() * 2 + clientFrame(kOpPing, "p").size() * 2;
    ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(reader.readMessage()));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
    // The ping: the hook first, then the pong; the second move needs no read.
    ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(reader.readMessage()));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {all, 0}}));
    ASSERT_EQ(transport.writes.size(), 1u);
    EXPECT_EQ(transport.writes[0].first, encodeFrame(kOpPong, "p"));
    // The pong is dropped; then the read that finds the end.
    ASSERT_TRUE(std::holds_alternative<WebSocketFailure>(reader.readMessage()));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {all, 0}, {all, 1}}));
}
