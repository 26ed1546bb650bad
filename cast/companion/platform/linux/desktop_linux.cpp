#include "platform/linux/desktop_linux.h"

namespace companion {

// Under a Wayland session the X11 path is wrong, not only weaker: XTest never
// reaches Wayland windows and Xwayland reports outputs of its own.
std::unique_ptr<Desktop> makeSystemDesktop() {
    if (auto desktop = makeWaylandDesktop()) return desktop;
    return makeX11Desktop();
}

}  // namespace companion
