#pragma once

#include "desktop/desktop.h"

#include <memory>
#include <string>

namespace companion {

// The X11 desktop; it opens its display on first use.
std::unique_ptr<Desktop> makeX11Desktop();

// The Wayland desktop when its compositor and desktop portal answer; else
// null, with `why` set.
std::unique_ptr<Desktop> makeWaylandDesktop(std::string* why);

// The wlroots desktop (Sway and kin) when the compositor offers both the
// virtual pointer and the virtual keyboard protocols; else null.
std::unique_ptr<Desktop> makeWlrootsDesktop();

}  // namespace companion
