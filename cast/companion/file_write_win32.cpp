/*
 * Converts a UTF-8 path to UTF-16 and writes the bytes to that file through the Windows API, piece
 * by piece, until none are left or a call fails.
 */
#include "file_write.h"

#include <windows.h>

#include <vector>

namespace companion {

bool writeWholeFile(const std::string& path, std::string_view bytes) {
    // Length -1 makes the count include the terminating null, so widePath needs no extra element.
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (wideLength <= 0) return false;
    std::vector<wchar_t> widePath(static_cast<std::size_t>(wideLength));
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, widePath.data(), wideLength);

    // CREATE_ALWAYS creates or truncates; a normal attribute keeps the file
    // writable for the owner, the nearest Windows has to mode 0644.
    HANDLE file = CreateFileW(widePath.data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit length, so 600 MiB goes as 256, 256 and 88 MiB when each call
        // writes its full chunk.
        const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(written);
    }
    if (!CloseHandle(file)) ok = false;
    return ok;
}

}  // namespace companion
