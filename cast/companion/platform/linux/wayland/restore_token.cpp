/*
 * Keeps the portal's restore token in one small private file. Reading and writing apply the same
 * plausibility check, so a token that fails it is neither used nor stored. Reading answers any
 * problem with nullopt, while writing returns nullopt on success and a text on failure.
 */
#include "platform/linux/wayland/restore_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace companion {

namespace {

constexpr std::size_t kMaxToken = 512;
constexpr const char* kDirName = "ziredo-vuvo-durevuruz";
constexpr const char* kFileName = "portal-restore-token";

// "a/b" gives "a", a bare "b" gives ".", and "/b" gives an empty string.
std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string restoreTokenPath(const char* stateHome, const char* home) {
    // Relative values are ignored, as the base directory rules say.
    std::string base;
    if (stateHome != nullptr && stateHome[0] == '/')
        base = stateHome;
    else if (home != nullptr && home[0] == '/')
        base = std::string(home) + "/.local/state";
    else
        return {};
    return base + "/" + kDirName + "/" + kFileName;
}

bool plausibleRestoreToken(std::string_view token) {
    if (token.empty() || token.size() > kMaxToken) return false;
    // Bytes above 127 fail too: they are negative where char is signed and above '~' where it is
    // not.
    for (char c : token)
        if (c <= ' ' || c > '~') return false;
    return true;
}

std::optional<std::string> readRestoreToken(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from blocking the open
    // before its type is checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string token;
    // Another user's file, or one others may write, may hold a token that is not ours.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) == 0) {
        // The spare byte exposes an oversized file: 513 bytes read fail the check instead of
        // passing as a cut token.
        char buffer[kMaxToken + 1];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) token.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!plausibleRestoreToken(token)) return std::nullopt;
    return token;
}

std::optional<std::string> writeRestoreToken(const std::string& path, std::string_view token) {
    if (path.empty()) return "no state directory (neither XDG_STATE_HOME nor HOME is set)";
    if (!plausibleRestoreToken(token)) return "the portal's token is not plain text";
    const std::string dir = parentOf(path);
    // The base directory may not exist yet on a fresh account.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        // For "/a/b" this makes "/a", then "/a/b".
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errnoText(part.c_str());
    }
    std::random_device random;
    // In the same directory as the target, so the rename replaces the old token in one step.
    const std::string temporary = path + ".new" + std::to_string(random());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errnoText(temporary.c_str());
    bool ok = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    // The call stands before `ok`, so it runs even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // Taken before unlink, which may change errno.
        std::string failure = errnoText(path.c_str());
        ::unlink(temporary.c_str());
        return failure;
    }
    return std::nullopt;
}

}  // namespace companion
