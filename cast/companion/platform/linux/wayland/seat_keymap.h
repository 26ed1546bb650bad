#pragma once

#include "platform/linux/vk_layout.h"
#include "platform/linux/wayland/wayland_input_map.h"

#include <memory>
#include <string>
#include <vector>

namespace companion {

// An xkb keymap as the compositor sends it (text, version 1), compiled once
// and shared by every key press until the compositor announces another.
class SeatKeymap {
public:
    // Null when the text does not compile.
    static std::shared_ptr<const SeatKeymap> compile(const std::string& keymapText);

    // The keys of the first layout with the first keysym of their first
    // two levels; keys that type nothing are left out.
    const std::vector<KeymapKey>& keys() const { return keys_; }

    std::size_t layouts() const { return byLayout_.size(); }
    // The xkb description of each layout ("German").
    const std::vector<std::string>& layoutNames() const { return names_; }

    // The key of `vk` under `layout` (an index past the last wraps as xkb
    // wraps groups), as the portal names keys: the keymap's keycode less 8;
    // kNoKey when the code goes by keysym.
    EvdevKey keyFor(std::uint8_t vk, std::uint32_t layout) const;

private:
    std::vector<KeymapKey> keys_;
    std::vector<std::string> names_;
    std::vector<VkKeys> byLayout_;
};

// The text's keys as SeatKeymap::keys() gives them; empty when it does not
// compile.
std::vector<KeymapKey> keymapKeysFrom(const std::string& keymapText);

}  // namespace companion
