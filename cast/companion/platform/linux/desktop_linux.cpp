#include "platform/linux/desktop_linux.h"
#include "base/platform.h"

#include "base/log.h"

#include <cstdlib>

namespace companion {

// Under a Wayland session the X11 path is wrong, not only weaker: XTest never
// reaches Wayland windows and Xwayland reports outputs of its own. So the
// user is told when it is taken all the same.
std::unique_ptr<Desktop> makeSystemDesktop() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display != nullptr && display[0] != '\0') {
        std::string why;
        if (auto desktop = makeWaylandDesktop(&why)) return desktop;
        logLine("\u26A0\uFE0F Wayland desktop not used (" + why + "): using the X11 desktop instead");
    }
    return makeX11Desktop();
}

}  // namespace companion
