#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

// The content of the file at path (UTF-8), only when it is a regular file
// owned by this user, not a link of any kind, and at most maxBytes long;
// nothing otherwise. Opening never waits (a FIFO in its place is no file).
// A file that somebody else may have planted is not to be trusted.
std::optional<std::string> readOwnFile(const std::string& path, std::size_t maxBytes);

// Puts bytes at path: written to a new file of this user's in the same folder
// (mode 0644 less the umask), then renamed over path. Whatever was at path, a
// link or another user's file, is replaced, never written through. False on
// any failure; path is then left as it was.
bool replaceOwnFile(const std::string& path, std::string_view bytes);

}  // namespace companion
