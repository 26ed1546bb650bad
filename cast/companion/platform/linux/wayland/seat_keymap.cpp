#include "platform/linux/wayland/seat_keymap.h"

#include <xkbcommon/xkbcommon.h>

namespace companion {

std::vector<KeymapKey> keymapKeysFrom(const std::string& keymapText) {
    std::vector<KeymapKey> keys;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (context == nullptr) return keys;
    xkb_keymap* map =
        xkb_keymap_new_from_string(context, keymapText.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (map != nullptr) {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(map); code <= xkb_keymap_max_keycode(map); ++code) {
            auto first = [&](xkb_level_index_t level) -> std::uint32_t {
                const xkb_keysym_t* syms = nullptr;
                int n = xkb_keymap_key_get_syms_by_level(map, code, 0, level, &syms);
                return n > 0 ? syms[0] : 0;
            };
            KeymapKey key{code, first(0), first(1)};
            if (key.plain != 0 || key.shifted != 0) keys.push_back(key);
        }
        xkb_keymap_unref(map);
    }
    xkb_context_unref(context);
    return keys;
}

}  // namespace companion
