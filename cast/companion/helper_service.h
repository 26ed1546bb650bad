#pragma once

#include "helper_state.h"
#include "http_router.h"
#include "input.h"
#include "monitors.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace companion {

class Desktop;

// The helper service: what its handlers share, and its routes.
class HelperService {
public:
    HelperService(Desktop& desktop, HelperState& state) : desktop_(desktop), state_(state) {}

    Desktop& desktop() { return desktop_; }
    HelperState& state() { return state_; }
    HeldInput& heldInput() { return heldInput_; }

    void setServerURL(std::string url) { serverURL_ = std::move(url); }
    const std::string& serverURL() const { return serverURL_; }

    // Routes are exact paths; neither method nor host takes part.
    void handle(std::string path, Handler handler) { router_.handle(std::move(path), std::move(handler)); }

    // The router: a registered handler, or the HTTP server's own replies.
    void route(HttpConnection& connection, const Request& request) { router_.route(connection, request); }

private:
    Desktop& desktop_;
    HelperState& state_;
    HeldInput heldInput_;
    std::string serverURL_;
    Router router_;
};

// Listens on 127.0.0.1:8086 and serves for the rest of the process; a listener
// that cannot be opened or fails ends the process with status 1.
void runHelperServer(HelperService& service);

void handleHealth(HelperService& service, HttpConnection& connection, const Request& request);
std::string healthBody(const std::vector<Monitor>& monitors, bool remoteAllowed);

}  // namespace companion
