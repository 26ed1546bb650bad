#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companion {

inline constexpr std::chrono::milliseconds kProbeTimeLimit{700};
inline constexpr const char* kCachedServerFile = "rezura-rode.json";
// Plenty for a URL; a larger file is no usable cached file.
inline constexpr std::size_t kCachedServerFileLimit = 64 * 1024;

// The cast server's base URL: the -url value when it is not empty, else the
// cached server file's URL when that server answers, else auto-detection.
std::string resolveServerURL(const std::string& urlOption);

// True when GET baseURL + "/api/rooms" gives status 200 within the limit.
bool probeServer(const std::string& baseURL, std::chrono::milliseconds limit);

// The five candidate base URLs, most specific first.
std::vector<std::string> candidateURLs();

// The probe's request URL: every trailing "/" removed, then "/api/rooms".
std::string probeRequestURL(std::string_view baseURL);

// The cached server file's record.
struct CachedServer {
    std::string URL;
};

// The file's bytes for a URL, in the fixed indented layout.
std::string encodeCachedServer(std::string_view url);

// Reads the file's content; nullopt when it is not one JSON object (or null)
// whose "url" members are strings or null.
std::optional<CachedServer> decodeCachedServer(std::string_view content);

// What discovery reaches outside itself, so the order of its steps can be
// checked without a network or the working directory.
struct DiscoveryIo {
    std::function<bool(const std::string& baseURL, std::chrono::milliseconds limit)> probe;
    std::function<void(std::string_view text)> print;
    std::string cachePath;
};

std::string resolveServerURL(const std::string& urlOption, const DiscoveryIo& io);

// Probes the candidates in order, printing each verdict; the first that answers
// wins, else the first candidate.
std::string autoDetectServer(const DiscoveryIo& io);

// Writes the cached server file at path through a new file renamed into
// place; failures are ignored.
void saveCachedURL(const std::string& url, const std::string& path);

}  // namespace companion
