#pragma once

#include "desktop/monitors.h"
#include "platform/linux/wayland/seat_keymap.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace companion {

// The one kept connection to the Wayland compositor, and what it owns: the
// outputs with their names and layout positions, KDE's output order, and
// the seat's keymap. A connection that failed is dropped and opened again at the next
// call; a compositor that stops answering costs one bounded wait.
class CompositorConnection {
public:
    CompositorConnection();
    ~CompositorConnection();
    CompositorConnection(const CompositorConnection&) = delete;
    CompositorConnection& operator=(const CompositorConnection&) = delete;

    // True when the compositor answered.
    bool connect();

    // The outputs as the compositor describes them after a round trip, in
    // the order it announced them. `primaryName` is the first of KDE's output
    // order, empty elsewhere.
    std::vector<Monitor> monitors(std::string* primaryName);

    // The outputs as the compositor last announced them, read without
    // waiting: for every cursor move, where a round trip each would cost.
    // `scales`, when given, gets each one's pixels per layout pixel.
    std::vector<Monitor> knownMonitors(std::vector<PixelScale>* scales = nullptr);

    // The seat's keymap as last announced, read without waiting; null
    // before the compositor sent one. Compiled once per announcement.
    std::shared_ptr<const SeatKeymap> keymap();

    // The same keymap as the compositor's text (xkb, version 1), only when
    // it announced one since the announcement `seen` counts (which is then
    // brought up to date): a key press copies nothing while nothing changed.
    std::optional<std::string> keymapTextSince(std::uint64_t& seen);

    // How many connections the compositor closed or broke so far, after
    // reading what it sent without waiting: a change means the compositor
    // went away. Never waits, not even for a call under way.
    std::uint64_t losses();

    // The descriptor of the open connection, -1 while none is open; read
    // without waiting. Readable when the compositor sent something or went
    // away.
    int fd() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace companion
