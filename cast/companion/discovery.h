#pragma once

#include <string>

namespace companion {

// The cast server's base URL: the -url value when it is not empty, else the
// cached server file's URL when that server answers, else auto-detection.
std::string resolveServerURL(const std::string& urlOption);

}  // namespace companion
