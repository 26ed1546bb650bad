#include "desktop/monitors.h"

#include "base/json_write.h"

namespace companion {

void markPrimaryAtOrigin(std::vector<Monitor>& monitors) {
    for (const Monitor& m : monitors)
        if (m.IsPrimary) return;
    for (Monitor& m : monitors) {
        if (m.Left == 0 && m.Top == 0) {
            m.IsPrimary = true;
            return;
        }
    }
}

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

}  // namespace companion
