#pragma once

#include "http/http_router.h"
#include "desktop/monitors.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace companion {

class Desktop;
class HelperState;

// The helper service's routes; each handler is given what it uses.
class HelperService {
public:
    // Routes are exact paths; neither method nor host takes part.
    void handle(std::string path, Handler handler) { router_.handle(std::move(path), std::move(handler)); }

    // The router: a registered handler, or the HTTP server's own replies.
    void route(HttpConnection& connection, const Request& request) { router_.route(connection, request); }

private:
    Router router_;
};

// Listens on 127.0.0.1:8086 and serves for the rest of the process; a listener
// that cannot be opened or fails ends the process with status 1. A WebSocket
// whose Origin is that of serverURL is the web client's own, kept longest.
void runHelperServer(HelperService& service, std::string serverURL);

void handleHealth(Desktop& desktop, const HelperState& state, HttpConnection& connection,
                  const Request& request);
std::string healthBody(const std::vector<Monitor>& monitors, bool remoteAllowed);

}  // namespace companion
