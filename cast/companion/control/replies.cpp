/*
 * Builds the JSON texts the helper sends, from the monitor object up to whole replies. The append
 * functions add to the caller's string, while the others return a complete body ended by a line
 * feed.
 */
#include "control/replies.h"

#include "base/json_write.h"
#include "defaults.h"

namespace companion {

void appendMonitorJson(std::string& out, const Monitor& monitor) {
    JsonObjectWriter(out)
        .integer("index", monitor.Index)
        .string("name", monitor.Name)
        .integer("left", monitor.Left)
        .integer("top", monitor.Top)
        .integer("width", monitor.Width)
        .integer("height", monitor.Height)
        .boolean("is_primary", monitor.IsPrimary)
        .close();
}

// Adds to what out already holds. Two monitors give "[{...},{...}]", with the comma written before
// each element but the first.
void appendMonitorListJson(std::string& out, const std::vector<Monitor>& monitors) {
    if (monitors.empty()) {
        out += "null";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (i > 0) out += ',';
        appendMonitorJson(out, monitors[i]);
    }
    out += ']';
}

std::string healthBody(const std::vector<Monitor>& monitors, bool remoteAllowed) {
    std::string body;
    std::string list;
    // The list is finished in its own string first, because the outer object takes it as one ready
    // JSON value; passed as a string it would arrive quoted.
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

std::string monitorSelectedReply(const Monitor& monitor) {
    std::string payload;
    std::string json;
    appendMonitorJson(json, monitor);
    JsonObjectWriter(payload).raw("monitor", json).string("type", "monitor-selected").close();
    payload += '\n';
    return payload;
}

// Echoes the value it is given, so the caller passes the permission it has just stored.
std::string remoteAllowedReply(bool allowed) {
    std::string payload;
    JsonObjectWriter(payload).boolean("allowed", allowed).string("type", "remote-allowed-updated").close();
    payload += '\n';
    return payload;
}

}  // namespace companion
