#pragma once

#include "platform/linux/wayland/wayland_input_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct sd_bus_message sd_bus_message;

namespace companion {

// What a portal request answered.
struct PortalResults {
    std::uint32_t response = 2;
    std::string sessionHandle;
    std::string restoreToken;
    std::vector<PortalStream> streams;
    // The input devices granted (1 keyboard, 2 pointer, 4 touch), when said.
    std::optional<std::uint32_t> devices;
};

// Reads a Request's Response signal, (u response, a{sv} results); members
// this program does not use are skipped. False when the message has another shape.
bool readResults(sd_bus_message* m, PortalResults& out);

}  // namespace companion
