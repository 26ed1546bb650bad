#pragma once

#include "json.h"

#include <cstdint>
#include <set>

namespace companion {

class Desktop;
struct HelperState;

// Buttons and keys one connection pressed and has not released yet, so that a
// connection that ends never leaves the PC with a stuck button or modifier.
struct HeldInput {
    std::set<std::uint32_t> buttonReleaseFlags;
    std::set<std::uint8_t> keys;
};

// Conversions of out-of-range values saturate: NaN gives 0, anything beyond
// the target type's range gives its minimum or maximum. Within range the
// value is truncated toward zero.
std::int64_t truncateToInt64(double value);
std::int32_t truncateToInt32(double value);

// Moves the cursor on the target monitor and performs the message's action.
// Never throws: any failure becomes one log line.
void handleRemoteInput(Desktop& desktop, HelperState& state, const ControlMessage& message, HeldInput& held);

// Releases whatever the connection still holds down.
void releaseHeldInput(Desktop& desktop, HeldInput& held);

}  // namespace companion
