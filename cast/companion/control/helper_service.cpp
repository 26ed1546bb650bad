#include "control/helper_service.h"

#include "control/control_channel.h"

#include "defaults.h"
#include "desktop/desktop.h"
#include "control/helper_state.h"
#include "http/http_server.h"
#include "control/replies.h"

namespace companion {

namespace {

// Any page may read "/health", including from a public origin through
// Chrome's private network checks.
Reply withCors(Reply reply) {
    Headers cors{{"Access-Control-Allow-Origin", "*"},
                 {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                 {"Access-Control-Allow-Headers", "*"},
                 {"Access-Control-Allow-Private-Network", "true"}};
    cors.insert(cors.end(), std::make_move_iterator(reply.headers.begin()),
                std::make_move_iterator(reply.headers.end()));
    reply.headers = std::move(cors);
    return reply;
}

}  // namespace

void addHelperRoutes(Router& router, ControlChannel& channel) {
    router.handle("/health", [&channel](const Request& r) -> Response {
        return withCors(handleHealth(channel.desktop, channel.state, r));
    });
    router.handle("/ws", [&channel](const Request& r) { return handleControlChannel(channel, r); });
}

std::string runHelperServer(const Router& router) {
    // Never destroyed: the threads of its connections and its owner checks
    // use it until the process ends, also after a failure returns here.
    static HttpServer& server = *new HttpServer;
    if (auto failure = server.listen(kHelperPort)) return *failure;
    return server.serve([&router](const Request& r) { return router.route(r); });
}

Reply handleHealth(Desktop& desktop, const HelperState& state, const Request& request) {
    // Only the exact method "OPTIONS" is a preflight; "options" gets the JSON.
    if (request.method == "OPTIONS") return Reply{200, {}, ""};
    std::vector<Monitor> monitors = GetMonitors(desktop);
    bool remoteAllowed = state.getRemoteAllowed();
    return Reply{200, {{"Content-Type", "application/json"}}, healthBody(monitors, remoteAllowed)};
}

}  // namespace companion
