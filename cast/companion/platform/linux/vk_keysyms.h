#pragma once

#include <cstdint>

namespace companion {

// The keysym (X11 and xkbcommon share the numbers) a Windows virtual-key code
// stands for: letters, digits, function keys, arrows, editing and modifier
// keys, the numpad and US punctuation. 0 for codes without a key.
std::uint32_t keysymForVk(std::uint8_t vk);

}  // namespace companion
