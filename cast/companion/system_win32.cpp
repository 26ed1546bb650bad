/*
 * Provides the Windows side of console output, local time, opening the browser and stopping the
 * program. Output goes through writeHandle, which tells a console from redirected output;
 * openBrowser returns error text on failure and nothing on success. The console handler runs on a
 * thread of its own and wakes the thread blocked in waitForStop through a shared event.
 */
#include "system.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace companion {
namespace {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// On a console window the text goes out as UTF-16 so that emoji show whatever
// the code page; redirected output stays UTF-8 bytes.
void writeHandle(DWORD which, std::string_view utf8) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        std::wstring wide = widen(utf8);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    // WriteFile may take only part of the bytes: if 3 of 10 go out, the next pass starts at the
    // fourth. A failure or a write of zero bytes drops the rest, so the loop cannot spin without
    // progress.
    while (!utf8.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
            written == 0)
            return;
        utf8.remove_prefix(written);
    }
}

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) {
        // n leaves out the terminating null, so neither the measured length nor the text contains
        // one.
        int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr,
                                      nullptr);
        text.resize(static_cast<std::size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr,
                            nullptr);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
    }
    if (buffer != nullptr) LocalFree(buffer);
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
    // Set before the switch, because the close path below sleeps for good and the waiting thread
    // must be woken first.
    SetEvent(stopEvent);
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return TRUE;
        default:
            // Close, log-off and shut-down end the process as soon as this handler
            // returns, so it never returns: the main thread prints the farewell
            // and exits on its own.
            Sleep(INFINITE);
            return TRUE;
    }
}

}  // namespace

void writeStdout(std::string_view utf8) { writeHandle(STD_OUTPUT_HANDLE, utf8); }
void writeStderr(std::string_view utf8) { writeHandle(STD_ERROR_HANDLE, utf8); }

void localTime(std::time_t t, std::tm& out) { localtime_s(&out, &t); }

std::optional<std::string> openBrowser(const std::string& url) {
    wchar_t dir[MAX_PATH];
    UINT len = GetSystemDirectoryW(dir, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return systemMessage(GetLastError());
    std::wstring program = std::wstring(dir, len) + L"\\rundll32.exe";
    std::wstring commandLine =
        L"\"" + program + L"\" url.dll,FileProtocolHandler " + widen(url);

    // The NUL handle has to be inheritable, as the child gets it for its three standard streams
    // and so stays off this program's console.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer
    // rather than c_str().
    BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    // Read before CloseHandle, which could overwrite it.
    DWORD error = GetLastError();
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!ok) return systemMessage(error);
    // Closing these handles only gives up this program's hold on the child, which runs on without
    // being waited for.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
}

void initProcess() {}

void waitForStop() {
    // Created before the handler is installed, since the handler sets it. With manual reset it
    // stays set, so a stop that arrives before the wait begins is still seen.
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    WaitForSingleObject(stopEvent, INFINITE);
}

void exitNow(int status) {
    // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
    // output is pushed out by hand.
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace companion
namespace companion { bool listenerReuseAddress() { return false; } }
