#pragma once

#include "http/http_router.h"
#include "desktop/monitors.h"

#include <string>
#include <vector>

namespace companion {

class Desktop;
class HelperState;
struct ControlChannel;

// Registers the helper's routes on router: "/health", and the control
// channel on "/ws". Each is given what it uses from channel, which outlives
// every connection.
void addHelperRoutes(Router& router, ControlChannel& channel);

// Listens on 127.0.0.1:8086 and serves router for the rest of the process.
// Returns only when the listener cannot be opened or fails for good, with the
// failure's text.
std::string runHelperServer(const Router& router);

// The answer of "/health" without its CORS headers, which its route adds:
// the monitors and whether remote control is allowed; empty for a preflight.
Reply handleHealth(Desktop& desktop, const HelperState& state, const Request& request);

}  // namespace companion
