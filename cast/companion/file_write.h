#pragma once

#include <string>
#include <string_view>

namespace companion {

// Opens path write-only, creating it with mode 0644 or truncating it, and writes
// the bytes in place (no temporary file, no lock). False on any failure.
bool writeWholeFile(const std::string& path, std::string_view bytes);

}  // namespace companion
