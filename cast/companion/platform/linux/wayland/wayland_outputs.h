#pragma once

#include "desktop/monitors.h"
#include "platform/linux/wayland/wayland_input_map.h"

#include <memory>
#include <string>
#include <vector>

namespace companion {

// One kept connection to the Wayland compositor: the outputs with their
// names and layout positions, the output order of KDE, and the keymap of
// the seat. A connection that failed is dropped and opened again at the next
// call; a compositor that stops answering costs one bounded wait.
class WaylandOutputs {
public:
    WaylandOutputs();
    ~WaylandOutputs();
    WaylandOutputs(const WaylandOutputs&) = delete;
    WaylandOutputs& operator=(const WaylandOutputs&) = delete;

    // True when the compositor answered.
    bool connect();

    // The outputs as the compositor describes them after a round trip, in
    // the order it announced them. `primaryName` is the first of KDE's output
    // order, empty elsewhere.
    std::vector<Monitor> monitors(std::string* primaryName);

    // The outputs as the compositor last announced them, read without
    // waiting: for every cursor move, where a round trip each would cost.
    std::vector<Monitor> knownMonitors();

    // The seat's keymap as last announced, read without waiting; empty
    // before the compositor sent one.
    std::vector<KeymapKey> keymap();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace companion
