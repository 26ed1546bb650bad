#pragma once

// Text helpers that only the tests and fuzz targets need.

#include "base/json_write.h"
#include "base/text.h"

#include <string>
#include <string_view>

namespace companion {

inline std::string jsonString(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

// Each byte that is not part of well-formed UTF-8 becomes U+FFFD.
inline std::string replaceInvalidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    walkUtf8(
        s, [&](char32_t, std::string_view bytes) { out += bytes; },
        [&](unsigned char) { out += "\xEF\xBF\xBD"; });
    return out;
}

}  // namespace companion
