#pragma once

#include <string>
#include <string_view>

namespace companion {

// A redirect's Location resolved against the URL it answered, as RFC 3986
// section 5.2 says and as a browser would: "." and ".." segments removed.
std::string resolveReference(std::string_view base, std::string_view reference);

}  // namespace companion
