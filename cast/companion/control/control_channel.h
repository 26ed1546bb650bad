#pragma once

#include "control/control_message.h"
#include "http/http_connection.h"
#include "control/input.h"

#include <optional>
#include <string>

namespace companion {

class Desktop;
class HelperState;

// What the control channel's handlers use; all of it outlives every connection.
struct ControlChannel {
    Desktop& desktop;
    HelperState& state;
    RemoteControl& remote;
    std::string serverURL;  // the only page origin allowed to open the channel
};

// Handles one control message; returns the reply payload to send, if any.
std::optional<std::string> handleControlMessage(ControlChannel& channel, const ControlMessage& message,
                                                RemoteControl::Owner owner);

// Answers "/ws": the upgrade checks' refusal, or a takeover that serves the
// control channel over the new WebSocket.
Response handleControlChannel(ControlChannel& channel, const Request& request);

}  // namespace companion
