/*
 * Writes a whole byte string to a file through POSIX calls, looping because one write may take
 * only part of it.
 */
#include "file_write.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace companion {

bool writeWholeFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since retrying without progress could loop for ever.
        if (n <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace companion
