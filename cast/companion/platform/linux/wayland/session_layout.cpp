#include "platform/linux/wayland/session_layout.h"

#include <algorithm>

namespace companion {

std::vector<Monitor> monitorsNow(const SessionLayout& layout, const std::vector<Monitor>& now,
                                 const std::vector<PixelScale>& nowScales, std::vector<PixelScale>* scales) {
    std::vector<Monitor> ordered;
    if (scales) scales->clear();
    for (const Monitor& start : layout.monitors) {
        auto it = std::find_if(now.begin(), now.end(), [&](const Monitor& m) { return m.Name == start.Name; });
        ordered.push_back(it != now.end() ? *it : Monitor{0, start.Name, 0, 0, 0, 0, false});
        if (!scales) continue;
        const auto at = static_cast<std::size_t>(it - now.begin());
        scales->push_back(it != now.end() && at < nowScales.size() ? nowScales[at] : PixelScale{});
    }
    return ordered;
}

bool sessionCovers(const SessionLayout& layout, const std::vector<Monitor>& now) {
    if (now.empty()) return true;
    auto named = [](const std::vector<Monitor>& list, const std::string& name) {
        return std::any_of(list.begin(), list.end(), [&](const Monitor& m) { return m.Name == name; });
    };
    for (const Monitor& m : now)
        if (!named(layout.monitors, m.Name)) return false;
    for (const Monitor& m : layout.monitors)
        if (!named(now, m.Name)) return false;
    return true;
}

std::vector<std::string> monitorsWithoutStream(const SessionLayout& layout) {
    std::vector<std::string> names;
    for (const Monitor& m : layout.monitors)
        if (!streamForMonitor(layout.monitors, layout.streams, m)) names.push_back(m.Name);
    return names;
}

}  // namespace companion
