#include "control/helper_service.h"

#include "control/control_channel.h"

#include "defaults.h"
#include "desktop/desktop.h"
#include "control/helper_state.h"
#include "http/http_server.h"
#include "control/replies.h"
#include "base/url.h"

namespace companion {

void addHelperRoutes(Router& router, ControlChannel& channel) {
    router.handle("/health", [&channel](HttpConnection& c, const Request& r) {
        handleHealth(channel.desktop, channel.state, c, r);
    });
    router.handle("/ws", [&channel](HttpConnection& c, const Request& r) { handleControlChannel(channel, c, r); });
}

std::string runHelperServer(const Router& router, std::string serverURL) {
    // Never destroyed: the threads of its connections and its owner checks
    // use it until the process ends, also after a failure returns here.
    static HttpServer& server = *new HttpServer;
    if (auto failure = server.listen(kHelperPort)) return *failure;
    ServeOptions options;
    // A channel opened from the web client's own page is the one worth keeping.
    options.isWebClient = [url = std::move(serverURL)](const Request& request) {
        auto origin = request.header("Origin");
        return origin && originMatches(*origin, url);
    };
    return server.serve([&router](HttpConnection& c, const Request& r) { router.route(c, r); },
                        std::move(options));
}

void handleHealth(Desktop& desktop, const HelperState& state, HttpConnection& connection,
                  const Request& request) {
    Headers headers{{"Access-Control-Allow-Origin", "*"},
                    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                    {"Access-Control-Allow-Headers", "*"},
                    {"Access-Control-Allow-Private-Network", "true"}};
    // Only the exact method "OPTIONS" is a preflight; "options" gets the JSON.
    if (request.method == "OPTIONS") {
        connection.reply(request, 200, headers, "");
        return;
    }
    headers.emplace_back("Content-Type", "application/json");
    std::vector<Monitor> monitors = GetMonitors(desktop);
    bool remoteAllowed = state.getRemoteAllowed();
    connection.reply(request, 200, headers, healthBody(monitors, remoteAllowed));
}

}  // namespace companion
