/*
 * Runs the helper's WebSocket control channel, from the upgrade request to the disconnect. A
 * request first passes the handshake checks, the origin check among them; then the connection is
 * taken over and the 101 reply written by hand. After that one loop reads a message, acts on it,
 * flushes held-back cursor moves when due and sends the answer if there is one. The permission,
 * the active monitor and the held input live in the service and are shared between connections, so
 * each connection draws an owner number under which its presses are recorded and finally released.
 */
#include "control_channel.h"

#include "desktop.h"
#include "json_write.h"
#include "log.h"
#include "text.h"
#include "websocket.h"

namespace companion {

namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

// Reads scheme://[userinfo@]host[:port] of an absolute URL; the rest is ignored.
std::optional<Origin> parseOrigin(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = url.substr(0, colon);
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme)
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    // The authority ends at the first slash, question mark or hash; without one, find_first_of
    // gives npos and substr takes the whole rest.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" counts, so an "@" inside the userinfo does not become part of the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host contains colons itself, so the port is looked for only after the
    // bracket: "[::1]:8086" gives host "[::1]" and port "8086". The brackets stay part of the
    // host.
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
    }
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    if (host.empty()) return std::nullopt;
    // Ports compare as numbers: "0080" is port 80.
    while (port.size() > 1 && port[0] == '0')
        port.remove_prefix(1);
    Origin origin{lowerAscii(scheme), lowerAscii(host), std::string(port)};
    if (origin.port.empty()) {
        if (origin.scheme == "http") origin.port = "80";
        if (origin.scheme == "https") origin.port = "443";
    }
    return origin;
}

// The monitor object is built separately and put into the payload as raw JSON, so it arrives as a
// nested object and not as a quoted string.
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

// A URL that cannot be parsed matches nothing, not even itself; the origin "null", which browsers
// send for opaque origins, has no colon and therefore fails.
bool originMatches(std::string_view origin, std::string_view serverURL) {
    auto a = parseOrigin(origin);
    auto b = parseOrigin(serverURL);
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

bool isValidChallengeKey(std::string_view key) {
    // Line breaks inside Base64 text are skipped by the standard decoder.
    std::string compact;
    for (char c : key)
        if (c != '\r' && c != '\n') compact += c;
    // Sixteen bytes are 128 bits, which take 22 Base64 characters of 6 bits (132) and two padding
    // signs, 24 in all. The four spare bits of the last character are not checked.
    if (compact.size() != 24 || compact.substr(22) != "==") return false;
    for (std::size_t i = 0; i < 22; ++i) {
        char c = compact[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/';
        if (!ok) return false;
    }
    return true;
}

// Returns the first failure found, so the order decides the status: a POST without the upgrade
// tokens gets 400, and only one that has both gets 405. Nothing is written here; the caller
// replies and logs.
std::optional<HandshakeFailure> checkHandshake(const Request& request, std::string_view serverURL) {
    const std::string notWebSocket = "websocket: the client is not using the websocket protocol: ";
    if (!headerHasToken(request, "Connection", "upgrade"))
        return HandshakeFailure{400, notWebSocket + "'upgrade' token not found in 'Connection' header"};
    if (!headerHasToken(request, "Upgrade", "websocket"))
        return HandshakeFailure{400, notWebSocket + "'websocket' token not found in 'Upgrade' header"};
    if (request.method != "GET") return HandshakeFailure{405, notWebSocket + "request method is not GET"};
    if (!headerHasToken(request, "Sec-Websocket-Version", "13"))
        return HandshakeFailure{
            400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
    // A request without an Origin header passes, since clients other than browsers need not send
    // one. When the header is there, it must match the server's URL.
    if (std::optional<std::string_view> origin = request.header("Origin")) {
        if (!originMatches(*origin, serverURL))
            return HandshakeFailure{403, "websocket: request origin not allowed by Upgrader.CheckOrigin"};
    }
    std::optional<std::string_view> key = request.header("Sec-Websocket-Key");
    if (!key || !isValidChallengeKey(*key))
        return HandshakeFailure{400,
                                "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                                "Base64 encoded value of 16-byte in length"};
    return std::nullopt;
}

// Performs one message and returns the reply to send, or nothing when the message gets none.
// Remote input is never answered, and neither is a monitor selection that selects nothing.
std::optional<std::string> handleControlMessage(HelperService& service, const ControlMessage& message,
                                                HeldInput::Owner owner) {
    HelperState& state = service.state();
    switch (message.type) {
        case MessageType::RemoteInput:
            if (!state.getRemoteAllowed()) return std::nullopt;
            handleRemoteInput(service.desktop(), state, message, service.heldInput(), owner);
            // An emergency stop during the injection released what was held
            // before this message pressed anything; what it pressed goes too.
            if (!state.getRemoteAllowed()) {
                if (auto stuck = releaseHeldInput(service.desktop(), service.heldInput().takeHeldBy(owner)))
                    logLine("\u26A0\uFE0F Held input not released at the emergency stop: " + *stuck);
            }
            return std::nullopt;

        case MessageType::SelectMonitor: {
            // An index beyond the 64-bit range selects nothing.
            const std::optional<std::int64_t> index =
                truncateInRange<std::int64_t>(message.monitorIndex.value_or(0.0));
            // A message without an index counts as index 0 and so selects the first monitor.
            if (!index) return std::nullopt;
            std::vector<Monitor> monitors = GetMonitors(service.desktop());
            // The index is checked against a fresh enumeration, not the one the client last saw:
            // with two monitors, 0 and 1 are valid, and 2 leaves the active monitor unchanged.
            if (*index < 0 || *index >= static_cast<std::int64_t>(monitors.size())) return std::nullopt;
            Monitor selected = monitors[static_cast<std::size_t>(*index)];
            state.setActiveMonitor(selected);
            logf("\U0001F3AF Active Monitor set to: {} ({}x{})", selected.Name, selected.Width,
                 selected.Height);
            return monitorSelectedReply(selected);
        }

        case MessageType::SetRemoteAllowed: {
            // A message without the value switches remote control off, so only an explicit true
            // allows it.
            const bool allowed = message.allowed.value_or(false);
            state.setRemoteAllowed(allowed);
            logf("\U0001F6E1\uFE0F Remote control permission: {}", allowed);
            return remoteAllowedReply(allowed);
        }

        case MessageType::Other:
            break;
    }
    return std::nullopt;
}

void handleControlChannel(HelperService& service, HttpConnection& connection, const Request& request) {
    if (auto failure = checkHandshake(request, service.serverURL())) {
        // The client sees only the status text as the body; the detailed reason goes to the log.
        std::string text(statusText(failure->status));
        connection.reply(request, failure->status,
                         {{"Content-Type", "text/plain; charset=utf-8"},
                          {"Sec-Websocket-Version", "13"},
                          {"X-Content-Type-Options", "nosniff"}},
                         text + "\n");
        logLine("WebSocket upgrade failed: " + failure->reason);
        return;
    }

    connection.takeOver();
    // A client has to wait for the 101 reply before it sends frames, so bytes already here end the
    // attempt. The connection has been taken over by now, and no HTTP error is written.
    if (connection.hasUnreadBytes()) {
        logLine("WebSocket upgrade failed: websocket: client sent data before handshake is complete");
        return;
    }
    // The header can be dereferenced because checkHandshake refuses a request without it; moving
    // this above that check would break the guarantee.
    std::string accept = webSocketAccept(*request.header("Sec-Websocket-Key"));
    std::string switching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    WebSocketTransport& transport = connection.transport();
    if (auto failure = transport.write(switching, false)) {
        logLine("WebSocket upgrade failed: " + failure->text);
        return;
    }
    logLine("\U0001F50C Rezura Rode web client connected to helper!");

    WebSocketReader reader(transport);
    // One number for the whole connection, so that its end releases its own presses and leaves
    // alone what another connection still holds.
    const HeldInput::Owner owner = service.heldInput().newOwner();
    Desktop& desktop = service.desktop();
    while (true) {
        auto next = reader.readMessage();
        auto* failure = std::get_if<WebSocketFailure>(&next);
        if (failure != nullptr) {
            // Held-back moves go out before the releases, so that a button held in a drag goes up
            // where the cursor was last sent. A failed read is the only way out of this loop.
            flushRemoteInput(desktop);
            // What this connection still holds goes up, allowed or not.
            if (auto stuck = releaseHeldInput(service.desktop(), service.heldInput().takeHeldBy(owner)))
                logLine("\u26A0\uFE0F Held input not released at disconnect: " + *stuck);
            logLine("Helper client disconnected: " + inertText(failure->text));
            return;
        }
        std::optional<ControlMessage> message = readControlMessage(std::get<WebSocketMessage>(next).payload);
        std::optional<std::string> answer;
        // A payload that yields no message is passed over without an answer, and the connection
        // stays open.
        if (message) answer = handleControlMessage(service, *message, owner);
        // Moves of messages already here go out with the last of them; a reply
        // tells the client that what it sent before has reached the desktop.
        if (answer || !reader.hasBufferedFrame()) flushRemoteInput(desktop);
        if (answer) transport.write(encodeFrame(kOpText, *answer), false);
    }
}

}  // namespace companion
