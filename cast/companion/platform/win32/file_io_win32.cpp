#include "base/platform.h"
#include "platform/win32/win32.h"

#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <vector>

namespace companion {

namespace {

constexpr DWORD kMaxChunk = 0x10000000;

std::vector<unsigned char> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> data(size);
    if (size == 0 || !GetTokenInformation(token, kind, data.data(), size, &size)) data.clear();
    return data;
}

// Whether the file's owner is this user, or the owner this user's new files
// get (an elevated administrator's files belong to the Administrators group).
bool ownedByThisUser(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool mine = false;
    HANDLE opened = nullptr;
    if (owner != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
        win32::KernelHandle token(opened);
        auto user = tokenInformation(token.get(), TokenUser);
        auto defaultOwner = tokenInformation(token.get(), TokenOwner);
        mine = (!user.empty() && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) ||
               (!defaultOwner.empty() &&
                EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(defaultOwner.data())->Owner));
    }
    LocalFree(descriptor);
    return mine;
}

}  // namespace

// Both directions go through the same UTF-16 path, so a name outside the ANSI
// code page reads back what was written.
std::optional<std::string> readOwnFile(const std::string& path, std::size_t maxBytes) {
    // The link itself is opened, never what it points to; it is then refused.
    win32::KernelHandle file(CreateFileW(win32::widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1 || info.nFileSizeHigh != 0 || info.nFileSizeLow > maxBytes ||
        !ownedByThisUser(file.get()))
        return std::nullopt;
    std::string content;
    char buffer[4096];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof(buffer), &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        content.append(buffer, n);
        if (content.size() > maxBytes) return std::nullopt;
    }
    return content;
}

bool replaceOwnFile(const std::string& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    const std::wstring target = win32::widen(path);
    std::wstring temporary;
    HANDLE created = INVALID_HANDLE_VALUE;
    // CREATE_NEW: a name that is taken, a planted link included, is never
    // opened; another name is tried.
    for (int attempt = 0; attempt < 8 && created == INVALID_HANDLE_VALUE; ++attempt) {
        temporary =
            target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
        created = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
        if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (created == INVALID_HANDLE_VALUE) return false;
    win32::KernelHandle file(created);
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
    ok = file.close() && ok;
    // Renaming replaces whatever name was at path, a link itself and not
    // its target.
    if (ok && MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DeleteFileW(temporary.c_str());
    return false;
}

}  // namespace companion
