#include "base/platform.h"
#include "platform/win32/win32.h"

// Before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

// msvcrt's wide counterpart of the arguments main() receives; no header
// declares it.
struct CrtStartupInfo {
    int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob,
                                      CrtStartupInfo* info);

namespace companion {

namespace {

// On a console window the text goes out as UTF-16, so that the emoji show
// whatever the code page; redirected output stays UTF-8 bytes.
void writeHandle(DWORD which, std::string_view utf8) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        std::wstring wide = win32::widen(utf8);
        std::wstring_view rest(wide);
        while (!rest.empty()) {
            // Old consoles refuse very large single writes.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
            DWORD written = 0;
            if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
            rest.remove_prefix(written);
        }
        return;
    }
    while (!utf8.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
            written == 0)
            return;
        utf8.remove_prefix(written);
    }
}

// One argument of a command line, quoted so that the C runtime's splitting
// gives it back unchanged.
std::wstring quoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// The stop queue: a manual-reset event holds the one pending notice, so a
// second notice while one is pending changes nothing.
HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
    SetEvent(stopEvent);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    // Close, log-off and shut-down end the process as soon as this handler
    // returns, so it never returns: the main thread prints the farewell and
    // exits on its own, within the system's time limit.
    Sleep(INFINITE);
    return TRUE;
}

// A console program that has loaded user32 gets no console event at log-off
// or shut-down: the system asks its top-level windows instead. A hidden window
// on a thread of its own hears that and ends the program the normal way.
win32::LazyProcedure registerClassWProc(win32::user32(), "RegisterClassW");
win32::LazyProcedure createWindowExWProc(win32::user32(), "CreateWindowExW");
win32::LazyProcedure defWindowProcWProc(win32::user32(), "DefWindowProcW");
win32::LazyProcedure getMessageWProc(win32::user32(), "GetMessageW");
win32::LazyProcedure dispatchMessageWProc(win32::user32(), "DispatchMessageW");

using DefWindowProcWFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
std::atomic<DefWindowProcWFn> defWindowProc{nullptr};

LRESULT CALLBACK onSessionMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION && w) {
        SetEvent(stopEvent);
        // The session ends this process as soon as this returns.
        Sleep(INFINITE);
    }
    return defWindowProc.load()(window, message, w, l);
}

void watchSessionEnd() {
    try {
        auto registerClass = registerClassWProc.as<ATOM(WINAPI*)(const WNDCLASSW*)>();
        auto createWindow = createWindowExWProc.as<HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int,
                                                                  int, HWND, HMENU, HINSTANCE, LPVOID)>();
        auto getMessage = getMessageWProc.as<BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT)>();
        auto dispatchMessage = dispatchMessageWProc.as<LRESULT(WINAPI*)(const MSG*)>();
        defWindowProc = defWindowProcWProc.as<DefWindowProcWFn>();
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = onSessionMessage;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"ziredo-vuvo-durevuruz session";
        registerClass(&windowClass);
        HWND window = createWindow(0, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                   windowClass.hInstance, nullptr);
        if (window == nullptr) return;
        MSG message;
        while (getMessage(&message, nullptr, 0, 0) > 0)
            dispatchMessage(&message);
    } catch (...) {
        // Without user32 there is nothing to hear: console events still end the program.
    }
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    // The C runtime's own splitting of the command line, in UTF-16.
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    CrtStartupInfo info{};
    if (__wgetmainargs(&count, &wide, &environment, 0, &info) < 0 || wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(win32::narrow(wide[i]));
    return arguments;
}

void writeStdout(std::string_view utf8) {
    writeHandle(STD_OUTPUT_HANDLE, utf8);
}
void writeStderr(std::string_view utf8) {
    writeHandle(STD_ERROR_HANDLE, utf8);
}

void localTime(std::time_t t, std::tm& out) {
    localtime_s(&out, &t);
}

std::optional<std::string> openBrowser(const std::string& url) {
    // rundll32 from the system directory. The search path would find the same
    // program (the system directory comes before PATH), but CreateProcess
    // looks in the program's directory and the working directory before it;
    // naming the system directory's copy outright is the safe form of "on the
    // search path, never from the working directory".
    wchar_t dir[MAX_PATH];
    UINT len = GetSystemDirectoryW(dir, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return win32::systemMessage(GetLastError());
    std::wstring program = std::wstring(dir, len) + L"\\rundll32.exe";
    std::wstring commandLine =
        quoteArgument(program) + L" url.dll,FileProtocolHandler " + quoteArgument(win32::widen(url));

    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    win32::KernelHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                        nullptr));
    if (!nul) return win32::systemMessage(GetLastError());

    // Only the null device is inherited: the helper's listening socket must
    // not live on in the browser.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    HANDLE inherited[] = {nul.get()};
    bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                            sizeof(inherited), nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = nul.get();
    startup.StartupInfo.hStdError = nul.get();
    startup.lpAttributeList = listed ? attributes : nullptr;
    PROCESS_INFORMATION process{};
    BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr, nullptr,
                             &startup.StartupInfo, &process);
    DWORD error = GetLastError();
    if (listed) DeleteProcThreadAttributeList(attributes);
    nul.close();
    if (!ok) return win32::systemMessage(error);
    // Never waited for: the handles are dropped at once.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
}

void initProcess() {}

void waitForStop() {
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    try {
        std::thread(watchSessionEnd).detach();
    } catch (const std::exception&) {
        // Without the thread only log-off and shut-down go unheard.
    }
    WaitForSingleObject(stopEvent, INFINITE);
}

void exitNow(int status) {
    std::fflush(stdout);
    // Everything this program must do at its end is done. ExitProcess would
    // also run every DLL's detach code after the other threads were stopped
    // wherever they stood, holding what locks they held; under wine that
    // deadlocks or crashes now and then, and the process dies by a signal.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);
}

}  // namespace companion
