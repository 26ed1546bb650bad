#pragma once

#include "desktop/desktop.h"

#include <memory>

namespace companion {

// The X11 desktop; it opens its display on first use.
std::unique_ptr<Desktop> makeX11Desktop();

// The Wayland desktop when this is a Wayland session whose compositor and
// desktop portal answer, else null.
std::unique_ptr<Desktop> makeWaylandDesktop();

}  // namespace companion
