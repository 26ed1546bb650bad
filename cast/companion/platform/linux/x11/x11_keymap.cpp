#include "platform/linux/x11/x11_keymap.h"

#include "platform/linux/vk_keysyms.h"

namespace companion::x11 {

// X11 and xkbcommon number keysyms alike: one table serves both desktops.
Keysym keysymForVk(std::uint8_t vk) {
    return companion::keysymForVk(vk);
}

Keysym KeyboardMap::at(int code, int column) const {
    if (code < minCode || code > maxCode || column < 0 || column >= perCode) return kNoSymbol;
    return syms[static_cast<std::size_t>((code - minCode) * perCode + column)];
}

void KeyboardMap::set(Keycode code, Keysym sym) {
    if (code < minCode || code > maxCode) return;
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
    for (const auto& [sym, binding] : bindings_)
        if (map_->at(binding.code, 0) == sym) server.bind(binding.code, kNoSymbol);
    bindings_.clear();
}

void SpareKeys::reset() {
    map_.reset();
    bindings_.clear();
    down_.clear();
}

Keycode SpareKeys::lookUp(KeyboardMapServer& server, Keysym sym, bool mayBind) {
    if (!map_ && !load(server)) return server.keycodeOf(sym);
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
