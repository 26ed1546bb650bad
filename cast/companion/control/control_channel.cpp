/*
 * Serves the control channel, from the upgrade request to the last message. handleControlChannel
 * checks the handshake and returns a takeover whose callback opens the WebSocket and runs the read
 * loop. Each payload is decoded into a variant and dispatched by its type to a handleMessage
 * overload, whose optional text goes back as a frame. An owner value obtained per connection ties
 * remote input to it, so that what it holds can be released when it ends.
 */
#include "control/control_channel.h"

#include "desktop/desktop.h"
#include "control/helper_state.h"
#include "control/replies.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "http/websocket.h"

#include <utility>
#include <variant>

namespace companion {

namespace {

std::optional<std::string> handleMessage(ControlChannel& channel, const SelectMonitor& message,
                                         RemoteControl::Owner) {
    if (!message.index) return std::nullopt;
    // The monitors are listed anew for each selection, so the index counts in the list as it
    // stands now.
    std::vector<Monitor> monitors = GetMonitors(channel.desktop);
    const std::int64_t index = *message.index;
    // The size is cast to signed so that a negative index compares as negative. With two monitors,
    // 0 and 1 are accepted, while -1 and 2 change nothing and get no reply.
    if (index < 0 || index >= static_cast<std::int64_t>(monitors.size())) return std::nullopt;
    Monitor selected = monitors[static_cast<std::size_t>(index)];
    channel.state.setActiveMonitor(selected);
    logf("\U0001F3AF Active Monitor set to: {} ({}x{})", inertText(selected.Name), selected.Width, selected.Height);
    return monitorSelectedReply(selected);
}

std::optional<std::string> handleMessage(ControlChannel& channel, const SetRemoteAllowed& message,
                                         RemoteControl::Owner) {
    channel.remote.setAllowed(message.allowed);
    if (message.allowed)
        channel.desktop.remoteControlAllowed();
    else
        channel.desktop.remoteControlOff();
    return remoteAllowedReply(message.allowed);
}

std::optional<std::string> handleMessage(ControlChannel& channel, const RemoteInput& message,
                                         RemoteControl::Owner owner) {
    // The owner goes along with the input so that release(owner) at disconnect can find what this
    // connection holds.
    channel.remote.apply(message, owner);
    return std::nullopt;
}

std::optional<std::string> handleMessage(ControlChannel&, const UnknownMessage&, RemoteControl::Owner) {
    return std::nullopt;
}

}  // namespace

std::optional<std::string> handleControlMessage(ControlChannel& channel, const ControlMessage& message,
                                                RemoteControl::Owner owner) {
    // Overload resolution picks the handler, so a new alternative in ControlMessage needs its own
    // handleMessage or this stops compiling.
    return std::visit([&](const auto& typed) { return handleMessage(channel, typed, owner); }, message);
}

namespace {

// Serves one opened control channel until its peer leaves or breaks the protocol.
void runControlChannel(ControlChannel& channel, WebSocketReader& reader, const TakenConnection& connection) {
    connectionLogLine("\U0001F50C Rezura Rode web client connected to helper!");
    const RemoteControl::Owner owner = channel.remote.newOwner();
    // Moves of messages that arrived together go out together, once no more
    // input is at hand: before the reader waits, answers a ping, or a reply
    // tells the client that what it sent before has reached the desktop.
    bool movesHeld = false;
    auto sendMoves = [&] {
        // The exchange clears the flag as it tests it, so flush runs at most once for a batch of
        // inputs and not at all when none came.
        if (std::exchange(movesHeld, false)) channel.remote.flush();
    };
    // The hook refers to movesHeld on this stack frame, while the reader belongs to the caller, so
    // nothing may read from it after this function returns.
    reader.beforeWaiting(sendMoves);
    while (true) {
        auto next = reader.readMessage();
        auto* failure = std::get_if<WebSocketFailure>(&next);
        if (failure != nullptr) {
            // Held moves go out before the release, so the pointer has reached its last position
            // when buttons and keys go up.
            sendMoves();
            // What this connection still holds goes up, allowed or not.
            channel.remote.release(owner);
            connectionLogLine("Helper client disconnected: " + inertText(failure->text));
            return;
        }
        std::optional<ControlMessage> message = readControlMessage(std::get<WebSocketMessage>(next).payload);
        // An unreadable payload is skipped without an answer and the connection stays open; only a
        // reader failure ends the loop.
        if (!message) continue;
        // A well-formed message of unknown type does not count as use of the connection.
        if (!std::holds_alternative<UnknownMessage>(*message)) connection.account.markUseful();
        std::optional<std::string> answer = handleControlMessage(channel, *message, owner);
        movesHeld |= std::holds_alternative<RemoteInput>(*message);
        if (answer) {
            // For two inputs followed by a monitor selection, both are applied, the selection is
            // handled, the moves are flushed once, and then the reply is written.
            sendMoves();
            connection.stream.write(encodeFrame(kOpText, *answer), false);
        }
    }
}

}  // namespace

Response handleControlChannel(ControlChannel& channel, const Request& request) {
    if (auto failure = checkHandshake(request, channel.serverURL)) {
        connectionLogLine("WebSocket upgrade failed: " + failure->reason);
        return handshakeRefusal(*failure);
    }
    // The header is dereferenced without a test, so this has to stay behind the handshake check.
    std::string accept = webSocketAccept(*request.header("Sec-Websocket-Key"));
    // A channel opened from the web client's own page is the one worth keeping.
    auto origin = request.header("Origin");
    // A missing or different Origin only makes this flag false; it refuses nothing here.
    const bool webClient = origin && originMatches(*origin, channel.serverURL);
    // The callback runs after this function has returned, so it owns the accept value and keeps
    // nothing of the request; the channel is held by reference and must outlive it.
    auto run = [&channel, accept = std::move(accept)](TakenConnection connection) {
        auto opened = openWebSocket(connection, accept);
        if (auto* failure = std::get_if<UpgradeFailure>(&opened)) {
            connectionLogLine("WebSocket upgrade failed: " + failure->text);
            return;
        }
        runControlChannel(channel, std::get<WebSocketReader>(opened), connection);
    };
    return Takeover{std::move(run), webClient};
}

}  // namespace companion
