#pragma once

// The X11 key table and the binding of keysyms that no key types to spare
// keycodes. Free of Xlib, so that it runs against a fake keyboard map.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace companion::x11 {

// Xlib's KeySym and KeyCode, without its headers.
using Keysym = unsigned long;
using Keycode = std::uint8_t;
inline constexpr Keysym kNoSymbol = 0;

// The keysym a Windows virtual-key code stands for, kNoSymbol for codes
// without a key.
Keysym keysymForVk(std::uint8_t vk);

// The server's keyboard map: perCode keysyms for each keycode from minCode
// to maxCode.
struct KeyboardMap {
    int minCode = 0;
    int maxCode = 0;
    int perCode = 0;
    std::vector<Keysym> syms;

    Keysym at(int code, int column) const;
    // Column 0 becomes sym, every other column empty, as a one-column
    // change of the server's map leaves it.
    void set(Keycode code, Keysym sym);
    // A keycode that types nothing at any column.
    bool isSpare(int code) const;
};

// What the binding needs of the X server.
class KeyboardMapServer {
public:
    virtual ~KeyboardMapServer() = default;
    virtual std::optional<KeyboardMap> read() = 0;
    // Sets one keycode's first column (kNoSymbol empties it).
    virtual void bind(Keycode code, Keysym sym) = 0;
    // The server's own answer, for when its map cannot be read.
    virtual Keycode keycodeOf(Keysym sym) = 0;
};

// Keysyms that no key types at its first level (a default Xvfb map has no
// F13-F24, no Clear and no numpad separator, and reaches the numpad digits
// only with Num Lock) are bound to a spare keycode, one that maps to no
// keysym, and the binding is kept for later presses. With no spare left, the
// binding used longest ago whose key is up is moved. Not thread-safe: the
// desktop calls it under its connection's lock.
class SpareKeys {
public:
    // The keycode that types sym, or 0 when there is none. A release goes to
    // the keycode its press used, whatever the map says now.
    Keycode keycodeFor(KeyboardMapServer& server, Keysym sym, bool press);

    // The server announced a new keyboard map: it is read again before the
    // next look-up.
    void mapChanged() { map_.reset(); }

    // Gives the spare keycodes back their empty entries; nothing is bound
    // afterwards, also not later.
    void restore(KeyboardMapServer& server);

    // A new connection may be a new server, whose map knows nothing of ours.
    void reset();

private:
    struct Binding {
        Keycode code;
        std::uint64_t lastUse;
    };

    Keycode lookUp(KeyboardMapServer& server, Keysym sym, bool mayBind);
    bool load(KeyboardMapServer& server);
    Keycode spareKeycode();

    std::optional<KeyboardMap> map_;
    std::map<Keysym, Binding> bindings_;
    std::map<Keysym, Keycode> down_;  // keys pressed and not yet released, with their keycodes
    std::uint64_t uses_ = 0;
    bool closed_ = false;
};

}  // namespace companion::x11
