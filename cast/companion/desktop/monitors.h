#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace companion {

struct Monitor {
    std::int64_t Index = 0;
    std::string Name;
    std::int64_t Left = 0;
    std::int64_t Top = 0;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    bool IsPrimary = false;

    bool operator==(const Monitor&) const = default;
};

// Where the system names no primary monitor, the one whose top-left corner is
// (0,0) is primary, as on Windows; the first such, and none when no monitor is
// there. A list that names one is left as it is.
void markPrimaryAtOrigin(std::vector<Monitor>& monitors);

}  // namespace companion
