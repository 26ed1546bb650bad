#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace companion {

// The whole content of the file at path (UTF-8), or nullopt when it cannot be
// opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// Opens path write-only, creating it with mode 0644 or truncating it, and writes
// the bytes in place (no temporary file, no lock). False on any failure.
bool writeWholeFile(const std::string& path, std::string_view bytes);

}  // namespace companion
