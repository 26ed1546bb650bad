#pragma once

#include "desktop/monitors.h"

#include <string>
#include <vector>

namespace companion {

// What the helper writes for the web client: compact JSON, each reply ended
// by one line feed.

// A monitor under its JSON names, in the record's field order.
void appendMonitorJson(std::string& out, const Monitor& monitor);
// An empty list is written as null.
void appendMonitorListJson(std::string& out, const std::vector<Monitor>& monitors);

// The body of "/health".
std::string healthBody(const std::vector<Monitor>& monitors, bool remoteAllowed);

// The control channel's replies to "select-monitor" and "set-remote-allowed".
std::string monitorSelectedReply(const Monitor& monitor);
std::string remoteAllowedReply(bool allowed);

}  // namespace companion
