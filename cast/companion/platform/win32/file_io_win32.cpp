#include "base/file_io.h"
#include "platform/win32/win32.h"

#include <windows.h>

namespace companion {

namespace {

constexpr DWORD kMaxChunk = 0x10000000;

}  // namespace

// Both directions go through the same UTF-16 path, so a name outside the ANSI
// code page reads back what was written.
std::optional<std::string> readWholeFile(const std::string& path) {
    win32::KernelHandle file(CreateFileW(win32::widen(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    std::string content;
    char buffer[4096];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof(buffer), &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        content.append(buffer, n);
    }
    return content;
}

bool writeWholeFile(const std::string& path, std::string_view bytes) {
    // CREATE_ALWAYS creates or truncates; a normal attribute keeps the file
    // writable for the owner, the nearest Windows has to mode 0644.
    win32::KernelHandle file(CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    bool ok = true;
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > kMaxChunk ? kMaxChunk : static_cast<DWORD>(bytes.size());
        if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(written);
    }
    return file.close() && ok;
}

}  // namespace companion
