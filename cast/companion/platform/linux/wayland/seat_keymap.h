#pragma once

#include "platform/linux/wayland/wayland_input_map.h"

#include <string>
#include <vector>

namespace companion {

// The keys of an xkb keymap as the compositor sends it (text, version 1):
// each keycode with the first keysym of its first two levels; keys that
// type nothing are left out. Empty when the text does not compile.
std::vector<KeymapKey> keymapKeysFrom(const std::string& keymapText);

}  // namespace companion
