/*
 * Turns a signed wheel amount into whole notches; widening to double first gives even the lowest
 * int32 a magnitude.
 */
#include "desktop/input_events.h"

#include <algorithm>
#include <cmath>

namespace companion {

int wheelNotches(std::int32_t amount) {
    if (amount == 0) return 0;
    constexpr long kMostNotches = 10;
    const long notches = std::clamp(std::lround(std::fabs(static_cast<double>(amount)) / 120.0), 1L, kMostNotches);
    return static_cast<int>(amount > 0 ? notches : -notches);
}

}  // namespace companion
