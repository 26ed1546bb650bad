/*
 * Routes HTTP requests to handlers by exact path and answers the health request with JSON. The
 * server loop passes each request to the router, which reduces the target to a decoded path,
 * redirects when that path is not in its cleaned form, and only then looks it up. The route table
 * is shared by registration and routing without a lock here, so routes belong before serving
 * starts.
 */
#include "helper_service.h"

#include "defaults.h"
#include "desktop.h"
#include "helper_state.h"
#include "json_write.h"
#include "log.h"
#include "system.h"
#include "text.h"

#include <optional>

namespace companion {

namespace {

// Escapes a path for a Location header: letters, digits and the characters
// that may stand in a path stay, every other byte becomes %XX.
std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give valid indexes into hex: 0xC3 becomes %C3. A
    // literal '%' or '?' is escaped as well, so decoding the result gives the same path back.
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    std::string rooted(path.empty() || path[0] != '/' ? 1 : 0, '/');
    rooted.append(path.data(), path.size());
    // These are views into rooted, which must stay unchanged until cleaned is built. For
    // "/a/./b//../c/" the list goes a, then a b, back to a, then a c, and the result is "/a/c/".
    std::vector<std::string_view> segments;
    std::string_view rest(rooted);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // A ".." at the root is dropped, so the result never climbs above "/".
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string cleaned;
    for (auto segment : segments) {
        cleaned += '/';
        cleaned += segment;
    }
    // The root, or a trailing slash kept.
    if (cleaned.empty() || rooted.back() == '/') cleaned += '/';
    return cleaned;
}

// Registering a path again replaces its handler. The path must already be in cleaned form, with
// its leading slash, or no lookup will match it; "/x" and "/x/" are separate routes.
void HelperService::handle(std::string path, Handler handler) {
    routes_[std::move(path)] = std::move(handler);
}

void HelperService::route(HttpConnection& connection, const Request& request) {
    std::string_view target = request.target;

    if (target == "*") {
        if (request.method == "OPTIONS") {
            connection.reply(request, 200, {}, "");
        } else {
            const bool http11 = request.version >= 11;
            Headers headers;
            if (http11) headers.emplace_back("Connection", "close");
            connection.reply(request, 400, headers, "", http11);
        }
        return;
    }

    // Absolute-form targets ("http://host/path?query") are routed by their path.
    if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
        std::size_t authority = target.find("//") + 2;
        std::size_t end = target.find_first_of("/?", authority);
        // An empty path is the root.
        target =
            end == std::string_view::npos || target[end] == '?' ? std::string_view("/") : target.substr(end);
    }
    std::size_t questionMark = target.find('?');
    std::string_view rawPath = target.substr(0, questionMark);
    std::string_view query =
        questionMark == std::string_view::npos ? std::string_view() : target.substr(questionMark + 1);
    // Decoding comes after the query is split off, so an encoded "%3F" stays part of the path.
    auto path = percentDecode(rawPath);
    if (!path || path->empty() || (*path)[0] != '/') {
        connection.fail(400);
        return;
    }

    std::string cleaned = cleanPath(*path);
    // Cleaning a cleaned path changes nothing, so a client that follows the redirect is not
    // redirected again. The comparison is on decoded text: needless escapes alone cause no
    // redirect.
    if (cleaned != *path) {
        std::string location = escapePath(cleaned);
        if (questionMark != std::string_view::npos && !query.empty()) {
            location += '?';
            // The query is copied as received, still encoded; a bare "?" is dropped.
            location += query;
        }
        replyMovedPermanently(connection, request, location);
        return;
    }

    if (auto it = routes_.find(cleaned); it != routes_.end()) {
        it->second(connection, request);
        return;
    }
    replyNotFound(connection, request);
}

void runHelperServer(HelperService& service) {
    HttpServer server;
    auto failure = server.listen(kHelperPort);
    // Both steps report failure as text, and serve is reached only if listen gave none. When serve
    // returns, its text is logged and the process ends.
    std::string text =
        failure ? *failure
                : server.serve([&service](HttpConnection& c, const Request& r) { service.route(c, r); });
    logLine("Helper server failed: " + text);
    exitNow(1);
}

std::string healthBody(const std::vector<Monitor>& monitors, bool remoteAllowed) {
    std::string body;
    std::string list;
    appendMonitorListJson(list, monitors);
    JsonObjectWriter(body)
        .string("app", kAppName)
        .raw("monitors", list)
        .boolean("remote_allowed", remoteAllowed)
        .string("status", "ready")
        .string("version", kAppVersion)
        .close();
    body += '\n';
    return body;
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
