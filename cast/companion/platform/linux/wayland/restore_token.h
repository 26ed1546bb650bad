#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace companion {

// Where the desktop portal's restore token is kept: the program's own file
// in $XDG_STATE_HOME, else ~/.local/state; empty when neither is known.
std::string restoreTokenPath(const char* stateHome, const char* home);

// A token as the portal makes them: short printable ASCII. Anything else in
// the file is not handed to the portal.
bool plausibleRestoreToken(std::string_view token);

// The kept token, or nullopt when there is none or the file is not the
// user's own private file.
std::optional<std::string> readRestoreToken(const std::string& path);

// Replaces the kept token: a new file readable only by the user, renamed
// over the old one. Returns the failure's text.
std::optional<std::string> writeRestoreToken(const std::string& path, std::string_view token);

}  // namespace companion
