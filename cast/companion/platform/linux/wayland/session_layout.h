#pragma once

#include "desktop/monitors.h"
#include "platform/linux/wayland/wayland_input_map.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace companion {

// A remote-control session as it was when it started: its streams, and the
// monitors of that moment in the compositor's order. Never changed once
// made, so a cursor move reads one whole layout or another, never half.
struct SessionLayout {
    std::vector<PortalStream> streams;
    std::vector<Monitor> monitors;
};

// The session's monitors as they are now, in the order of the layout's
// monitors: an output keeps its place by name when the layout changes, and
// one gone since the start keeps it with no size. `scales`, when given, gets
// theirs from `nowScales` (parallel to `now`; 1 where missing).
std::vector<Monitor> monitorsNow(const SessionLayout& layout, const std::vector<Monitor>& now,
                                 const std::vector<PixelScale>& nowScales = {},
                                 std::vector<PixelScale>* scales = nullptr);

// Whether the session still covers the monitors `now`: the same outputs, by
// name, as when it started. A list that is empty (the compositor did not
// answer) says nothing and counts as covered.
bool sessionCovers(const SessionLayout& layout, const std::vector<Monitor>& now);

// The names of the layout's monitors that no stream shows, in order.
std::vector<std::string> monitorsWithoutStream(const SessionLayout& layout);

// Where the desktop keeps the running session's layout.
class SessionLayoutSlot {
public:
    void set(std::shared_ptr<const SessionLayout> layout) { layout_.store(std::move(layout)); }
    std::shared_ptr<const SessionLayout> get() const { return layout_.load(); }

private:
    std::atomic<std::shared_ptr<const SessionLayout>> layout_;
};

}  // namespace companion
