#pragma once

#include <string_view>

// Packagers set these through the CMake cache (COMPANION_SERVER_HOST, COMPANION_SERVER_LAN).
#ifndef COMPANION_SERVER_HOST
#define COMPANION_SERVER_HOST "rezura-rode.local"
#endif
#ifndef COMPANION_SERVER_LAN
#define COMPANION_SERVER_LAN "192.168.1.100"
#endif
// The one version is the CMake project's.
#ifndef COMPANION_VERSION
#error "COMPANION_VERSION comes from the build"
#endif

namespace companion {

inline constexpr std::string_view kAppName = "ziredo-vuvo-durevuruz";
inline constexpr std::string_view kAppVersion = COMPANION_VERSION;
inline constexpr std::string_view kDefaultServerHost = COMPANION_SERVER_HOST;
inline constexpr std::string_view kDefaultServerLan = COMPANION_SERVER_LAN;
inline constexpr unsigned short kHelperPort = 8086;

}  // namespace companion
