/*
 * Turns a compositor's keymap text into plain tables and then drops the xkbcommon objects, so
 * later lookups need no xkb calls. For each layout it gathers the unshifted symbols of the known
 * keys, lets layoutKeys() match them to virtual keys, and renumbers the result for the portal.
 */
#include "platform/linux/wayland/seat_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <string>

namespace companion {

namespace {

// Only the first symbol of a level is used; 0 means the key or level has none.
std::uint32_t symAt(xkb_keymap* map, xkb_keycode_t code, xkb_layout_index_t layout, xkb_level_index_t level) {
    const xkb_keysym_t* syms = nullptr;
    int n = xkb_keymap_key_get_syms_by_level(map, code, layout, level, &syms);
    return n > 0 ? syms[0] : 0;
}

}  // namespace

std::shared_ptr<const SeatKeymap> SeatKeymap::compile(const std::string& keymapText) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (context == nullptr) return nullptr;
    // The program's standard error is its log: xkbcommon's own complaints
    // about a compositor's keymap stay out of it.
    xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
    xkb_keymap* map = xkb_keymap_new_from_string(context, keymapText.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
    // The keymap holds its own reference to the context.
    xkb_context_unref(context);
    if (map == nullptr) return nullptr;
    auto result = std::make_shared<SeatKeymap>();
    for (xkb_keycode_t code = xkb_keymap_min_keycode(map); code <= xkb_keymap_max_keycode(map); ++code) {
        KeymapKey key{code, symAt(map, code, 0, 0), symAt(map, code, 0, 1)};
        if (key.plain != 0 || key.shifted != 0) result->keys_.push_back(key);
    }
    // Each layout key by its xkb name, whatever keycodes the keymap uses.
    std::array<xkb_keycode_t, kLayoutKeyLimit> codeOf{};
    // A key without an xkb name keeps 0, which the loops below take as absent.
    for (EvdevKey key = 1; key < kLayoutKeyLimit; ++key)
        if (std::string_view name = xkbKeyName(key); !name.empty())
            codeOf[key] = xkb_keymap_key_by_name(map, std::string(name).c_str());
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(map);
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        const char* name = xkb_keymap_layout_get_name(map, layout);
        // An unnamed layout gets an empty entry, so names and key tables keep the same indexes.
        result->names_.emplace_back(name ? name : "");
        LayoutGroup group{result->names_.back(), {}};
        for (EvdevKey key = 1; key < kLayoutKeyLimit; ++key) {
            // A key with fewer groups than the keymap wraps to its own.
            const xkb_layout_index_t own = codeOf[key] ? xkb_keymap_num_layouts_for_key(map, codeOf[key]) : 0;
            // In layout 2, a key with two groups uses group 2 % 2 = 0. Testing `own` first avoids
            // a division by zero.
            if (own > 0) group.plain[key] = symAt(map, codeOf[key], layout % own, 0);
        }
        VkKeys keys = layoutKeys(group);
        // The portal names a key by the compositor's keycode less 8.
        for (EvdevKey& key : keys)
            if (key != kNoKey)
                key = codeOf[key] > kXkbKeycodeOffset ? static_cast<EvdevKey>(codeOf[key] - kXkbKeycodeOffset)
                                                      : kNoKey;
        result->byLayout_.push_back(keys);
    }
    xkb_keymap_unref(map);
    return result;
}

EvdevKey SeatKeymap::keyFor(std::uint8_t vk, std::uint32_t layout) const {
    if (byLayout_.empty()) return kNoKey;
    // With three layouts, index 4 wraps to 1.
    return byLayout_[layout % byLayout_.size()][vk];
}

std::vector<KeymapKey> keymapKeysFrom(const std::string& keymapText) {
    auto map = SeatKeymap::compile(keymapText);
    // Returns a copy of the keys, as the compiled map goes away here.
    return map ? map->keys() : std::vector<KeymapKey>{};
}

}  // namespace companion
