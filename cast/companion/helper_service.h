#pragma once

#include "http_server.h"
#include "monitors.h"

#include <functional>
#include <map>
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
    void handle(std::string path, Handler handler);

    // The router: a registered handler, or the HTTP server's own replies.
    void route(HttpConnection& connection, const Request& request);

private:
    std::map<std::string, Handler, std::less<>> routes_;
};

// Listens on 127.0.0.1:8086 and serves for the rest of the process; a listener
// that cannot be opened or fails ends the process with status 1.
void runHelperServer(HelperService& service);

void handleHealth(Desktop& desktop, const HelperState& state, HttpConnection& connection,
                  const Request& request);
std::string healthBody(const std::vector<Monitor>& monitors, bool remoteAllowed);

// The path as the router sees it: "." and ".." resolved, doubled slashes
// collapsed, a trailing slash kept.
std::string cleanPath(std::string_view path);

}  // namespace companion
