#include "control/control_channel.h"

#include "desktop/desktop.h"
#include "control/helper_state.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/text.h"
#include "http/websocket.h"

#include <utility>

namespace companion {

namespace {

std::string monitorSelectedReply(const Monitor& monitor) {
    std::string payload;
    std::string json;
    appendMonitorJson(json, monitor);
    JsonObjectWriter(payload).raw("monitor", json).string("type", "monitor-selected").close();
    payload += '\n';
    return payload;
}

std::string remoteAllowedReply(bool allowed) {
    std::string payload;
    JsonObjectWriter(payload).boolean("allowed", allowed).string("type", "remote-allowed-updated").close();
    payload += '\n';
    return payload;
}

}  // namespace

std::optional<std::string> handleControlMessage(ControlChannel& channel, const ControlMessage& message,
                                                RemoteControl::Owner owner) {
    switch (message.type) {
        case MessageType::RemoteInput:
            channel.remote.apply(message, owner);
            return std::nullopt;

        case MessageType::SelectMonitor: {
            // An index beyond the 64-bit range selects nothing.
            const std::optional<std::int64_t> index =
                truncateInRange<std::int64_t>(message.monitorIndex.value_or(0.0));
            if (!index) return std::nullopt;
            std::vector<Monitor> monitors = GetMonitors(channel.desktop);
            if (*index < 0 || *index >= static_cast<std::int64_t>(monitors.size())) return std::nullopt;
            Monitor selected = monitors[static_cast<std::size_t>(*index)];
            channel.state.setActiveMonitor(selected);
            logf("\U0001F3AF Active Monitor set to: {} ({}x{})", inertText(selected.Name), selected.Width,
                 selected.Height);
            return monitorSelectedReply(selected);
        }

        case MessageType::SetRemoteAllowed: {
            const bool allowed = message.allowed.value_or(false);
            channel.remote.setAllowed(allowed);
            if (allowed)
                channel.desktop.remoteControlAllowed();
            else
                channel.desktop.remoteControlOff();
            return remoteAllowedReply(allowed);
        }

        case MessageType::Other:
            break;
    }
    return std::nullopt;
}

void handleControlChannel(ControlChannel& channel, HttpConnection& connection, const Request& request) {
    auto upgrade = acceptWebSocket(connection, request, channel.serverURL);
    if (auto* failure = std::get_if<UpgradeFailure>(&upgrade)) {
        logLine("WebSocket upgrade failed: " + failure->text);
        return;
    }
    logLine("\U0001F50C Rezura Rode web client connected to helper!");

    WebSocketReader& reader = std::get<WebSocketReader>(upgrade);
    const RemoteControl::Owner owner = channel.remote.newOwner();
    // Moves of messages that arrived together go out together, once no more
    // input is at hand: before the reader waits, answers a ping, or a reply
    // tells the client that what it sent before has reached the desktop.
    bool movesHeld = false;
    auto sendMoves = [&] {
        if (std::exchange(movesHeld, false)) channel.remote.flush();
    };
    reader.beforeWaiting(sendMoves);
    while (true) {
        auto next = reader.readMessage();
        auto* failure = std::get_if<WebSocketFailure>(&next);
        if (failure != nullptr) {
            sendMoves();
            // What this connection still holds goes up, allowed or not.
            channel.remote.release(owner);
            logLine("Helper client disconnected: " + inertText(failure->text));
            return;
        }
        std::optional<ControlMessage> message = readControlMessage(std::get<WebSocketMessage>(next).payload);
        if (!message) continue;
        if (message->type != MessageType::Other) connection.transport().noteValidMessage();
        std::optional<std::string> answer = handleControlMessage(channel, *message, owner);
        movesHeld |= message->type == MessageType::RemoteInput;
        if (answer) {
            sendMoves();
            connection.transport().write(encodeFrame(kOpText, *answer), false);
        }
    }
}

}  // namespace companion
