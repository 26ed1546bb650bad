#pragma once

#include "control_message.h"
#include "helper_service.h"
#include "input.h"

#include <optional>
#include <string>
#include <string_view>

namespace companion {

struct HandshakeFailure {
    int status;
    std::string reason;
};

// The upgrade checks in their fixed order; the first that fails decides.
std::optional<HandshakeFailure> checkHandshake(const Request& request, std::string_view serverURL);

// An Origin value is allowed when scheme, host and port equal those of serverURL.
bool originMatches(std::string_view origin, std::string_view serverURL);

// Whether key is the standard Base64 form of exactly 16 bytes.
bool isValidChallengeKey(std::string_view key);

// Handles one control message; returns the reply payload to send, if any.
std::optional<std::string> handleControlMessage(HelperService& service, const ControlMessage& message,
                                                HeldInput::Owner owner);

void handleControlChannel(HelperService& service, HttpConnection& connection, const Request& request);

}  // namespace companion
