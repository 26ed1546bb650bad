#include "discovery.h"

#include "defaults.h"

namespace companion {

// Discovery is pending: until the probe exists this takes the -url value or
// the first candidate, without probing or touching the cached file.
std::string resolveServerURL(const std::string& urlOption) {
    if (!urlOption.empty()) return urlOption;
    return "https://" + std::string(kDefaultServerHost) + ":8443";
}

}  // namespace companion
