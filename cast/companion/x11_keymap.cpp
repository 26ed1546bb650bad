/*
 * Finds the X11 keycode to send for a keysym, lending unused keycodes to keysyms the keyboard
 * lacks. SpareKeys works on a cached copy of the server's keyboard map: a lookup tries its own
 * bindings, then the map, and on a press may bind a spare code on the server and in the copy. The
 * keycode of a press is remembered until its release, which also protects that binding from reuse.
 * Once restore has been called, no new bindings are made.
 */
#include "x11_keymap.h"

#include <X11/keysym.h>

#include <array>

namespace companion::x11 {

namespace {

struct VkKeysym {
    std::uint8_t vk;
    Keysym keysym;
};

constexpr auto kKeyTable = [] {
    std::array<VkKeysym, 256> table{};
    std::size_t n = 0;
    auto add = [&](std::uint8_t vk, Keysym sym) { table[n++] = {vk, sym}; };
    add(0x08, XK_BackSpace);
    add(0x09, XK_Tab);
    add(0x0C, XK_Clear);
    add(0x0D, XK_Return);
    add(0x10, XK_Shift_L);
    add(0x11, XK_Control_L);
    add(0x12, XK_Alt_L);
    add(0x13, XK_Pause);
    add(0x14, XK_Caps_Lock);
    add(0x1B, XK_Escape);
    add(0x20, XK_space);
    add(0x21, XK_Prior);
    add(0x22, XK_Next);
    add(0x23, XK_End);
    add(0x24, XK_Home);
    add(0x25, XK_Left);
    add(0x26, XK_Up);
    add(0x27, XK_Right);
    add(0x28, XK_Down);
    add(0x2C, XK_Print);
    add(0x2D, XK_Insert);
    add(0x2E, XK_Delete);
    for (int i = 0; i < 10; ++i)
        add(static_cast<std::uint8_t>(0x30 + i), XK_0 + i);
    for (int i = 0; i < 26; ++i)
        add(static_cast<std::uint8_t>(0x41 + i), XK_a + i);
    add(0x5B, XK_Super_L);
    add(0x5C, XK_Super_R);
    add(0x5D, XK_Menu);
    for (int i = 0; i < 10; ++i)
        add(static_cast<std::uint8_t>(0x60 + i), XK_KP_0 + i);
    add(0x6A, XK_KP_Multiply);
    add(0x6B, XK_KP_Add);
    add(0x6C, XK_KP_Separator);
    add(0x6D, XK_KP_Subtract);
    add(0x6E, XK_KP_Decimal);
    add(0x6F, XK_KP_Divide);
    for (int i = 0; i < 24; ++i)
        add(static_cast<std::uint8_t>(0x70 + i), XK_F1 + i);
    add(0x90, XK_Num_Lock);
    add(0x91, XK_Scroll_Lock);
    add(0xA0, XK_Shift_L);
    add(0xA1, XK_Shift_R);
    add(0xA2, XK_Control_L);
    add(0xA3, XK_Control_R);
    add(0xA4, XK_Alt_L);
    add(0xA5, XK_Alt_R);
    add(0xBA, XK_semicolon);
    add(0xBB, XK_equal);
    add(0xBC, XK_comma);
    add(0xBD, XK_minus);
    add(0xBE, XK_period);
    add(0xBF, XK_slash);
    add(0xC0, XK_grave);
    add(0xDB, XK_bracketleft);
    add(0xDC, XK_backslash);
    add(0xDD, XK_bracketright);
    add(0xDE, XK_apostrophe);
    // Index the table by virtual-key code; NoSymbol marks codes without a key.
    std::array<Keysym, 256> byVk{};
    for (std::size_t i = 0; i < n; ++i)
        byVk[table[i].vk] = table[i].keysym;
    return byVk;
}();

}  // namespace

Keysym keysymForVk(std::uint8_t vk) {
    return kKeyTable[vk];
}

Keysym KeyboardMap::at(int code, int column) const {
    // Codes and columns out of range read as empty, so callers may probe without checking first.
    if (code < minCode || code > maxCode || column < 0 || column >= perCode) return kNoSymbol;
    return syms[static_cast<std::size_t>((code - minCode) * perCode + column)];
}

void KeyboardMap::set(Keycode code, Keysym sym) {
    if (code < minCode || code > maxCode) return;
    // The other columns are cleared so that no symbol from the code's earlier use stays in the
    // copy.
    for (int column = 0; column < perCode; ++column)
        syms[static_cast<std::size_t>((code - minCode) * perCode + column)] = column == 0 ? sym : kNoSymbol;
}

bool KeyboardMap::isSpare(int code) const {
    for (int column = 0; column < perCode; ++column)
        if (at(code, column) != kNoSymbol) return false;
    return true;
}

Keycode SpareKeys::keycodeFor(KeyboardMapServer& server, Keysym sym, bool press) {
    if (!press) {
        auto it = down_.find(sym);
        if (it == down_.end()) return lookUp(server, sym, false);
        // The release sends the code recorded at the press, even if the map has been reloaded
        // since; a different code would leave the pressed key down. A release with no recorded
        // press is looked up above, without binding anything.
        const Keycode code = it->second;
        down_.erase(it);
        return code;
    }
    const Keycode code = lookUp(server, sym, true);
    if (code != 0) down_[sym] = code;
    return code;
}

void SpareKeys::restore(KeyboardMapServer& server) {
    closed_ = true;
    if (!map_ && !load(server)) return;
    // Clears only codes that, by the map held here, still carry the symbol bound to them, so a key
    // known to be remapped by someone else is left alone.
    for (const auto& [sym, binding] : bindings_)
        if (map_->at(binding.code, 0) == sym) server.bind(binding.code, kNoSymbol);
    bindings_.clear();
}

void SpareKeys::reset() {
    // Only forgets local state: nothing is sent to the server, and closed_ keeps its value.
    map_.reset();
    bindings_.clear();
    down_.clear();
}

Keycode SpareKeys::lookUp(KeyboardMapServer& server, Keysym sym, bool mayBind) {
    if (!map_ && !load(server)) return server.keycodeOf(sym);
    // Comes before the map scan, because a bound symbol is in the map too; finding it there would
    // leave lastUse old and make a binding in use look ready for eviction.
    if (auto it = bindings_.find(sym); it != bindings_.end()) {
        it->second.lastUse = ++uses_;
        return it->second.code;
    }
    for (int code = map_->minCode; code <= map_->maxCode; ++code)
        if (map_->at(code, 0) == sym) return static_cast<Keycode>(code);
    if (!mayBind || closed_) return 0;
    const Keycode code = spareKeycode();
    if (code == 0) return 0;
    server.bind(code, sym);
    map_->set(code, sym);
    bindings_[sym] = Binding{code, ++uses_};
    return code;
}

bool SpareKeys::load(KeyboardMapServer& server) {
    map_ = server.read();
    if (!map_) return false;
    // Someone else may have changed the map under a binding.
    std::erase_if(bindings_,
                  [&](const auto& entry) { return map_->at(entry.second.code, 0) != entry.first; });
    return true;
}

Keycode SpareKeys::spareKeycode() {
    for (int code = map_->minCode; code <= map_->maxCode; ++code)
        if (map_->isSpare(code)) return static_cast<Keycode>(code);
    // No code is empty, so the least recently used binding gives up its code, unless its key is
    // held down. With lastUse values 3 (held), 7 and 5, the binding with 5 goes. If every binding
    // is held, the result is 0.
    auto oldest = bindings_.end();
    for (auto it = bindings_.begin(); it != bindings_.end(); ++it)
        if (!down_.contains(it->first) &&
            (oldest == bindings_.end() || it->second.lastUse < oldest->second.lastUse))
            oldest = it;
    if (oldest == bindings_.end()) return 0;
    const Keycode code = oldest->second.code;
    bindings_.erase(oldest);
    return code;
}

}  // namespace companion::x11
