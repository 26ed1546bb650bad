#include "platform/linux/desktop_linux.h"
#include "base/platform.h"

#include "base/log.h"

#include <cstdlib>

namespace companion {

// The desktop portal first, where it offers remote control with a pointer
// and a keyboard; else a compositor that takes virtual input devices
// (wlroots: Sway and kin). Under a Wayland session the X11 path is wrong,
// not only weaker: XTest never reaches Wayland windows and Xwayland reports
// outputs of its own. So the user is told when it is taken all the same.
std::unique_ptr<Desktop> makeSystemDesktop() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display != nullptr && display[0] != '\0') {
        std::string why;
        if (auto desktop = makeWaylandDesktop(&why)) return desktop;
        if (auto desktop = makeWlrootsDesktop()) {
            logLine(
                "\U0001F5A5\uFE0F Remote control through the compositor's virtual pointer and keyboard (" +
                why + ")");
            return desktop;
        }
        logLine("\u26A0\uFE0F Wayland desktop not used (" + why +
                "): using the X11 desktop instead, which reaches only X11 (Xwayland) windows");
    }
    return makeX11Desktop();
}

}  // namespace companion
