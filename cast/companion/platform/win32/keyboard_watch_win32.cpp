#include "control/keyboard_watch.h"
#include "base/platform.h"
#include "platform/win32/win32.h"

#include <windows.h>

#include <atomic>
#include <exception>
#include <string>

namespace companion {
namespace {

// Bound when the watch starts.
win32::LazyProcedure setWindowsHookExWProc(win32::user32(), "SetWindowsHookExW");
win32::LazyProcedure callNextHookExProc(win32::user32(), "CallNextHookEx");
win32::LazyProcedure getMessageWProc(win32::user32(), "GetMessageW");
win32::LazyProcedure unhookWindowsHookExProc(win32::user32(), "UnhookWindowsHookEx");

using SetWindowsHookExWFn = HHOOK(WINAPI*)(int, HOOKPROC, HINSTANCE, DWORD);
using CallNextHookExFn = LRESULT(WINAPI*)(HHOOK, int, WPARAM, LPARAM);
using GetMessageWFn = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT);
using UnhookWindowsHookExFn = BOOL(WINAPI*)(HHOOK);

// The hook procedure has no context argument; there is one watch per process.
std::atomic<EscapeKeyEvents*> hookEvents{nullptr};
std::atomic<CallNextHookExFn> callNextHookEx{nullptr};
std::atomic<HHOOK> installedHook{nullptr};
std::atomic<UnhookWindowsHookExFn> unhookHook{nullptr};

// Runs on the watch thread, inside its message loop, for every key of the
// PC. It looks at Escape only and always passes the key on.
LRESULT CALLBACK keyboardHook(int code, WPARAM message, LPARAM data) {
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
    EscapeKeyEvents* events = hookEvents.load();
    // Injected keys (keybd_event, SendInput) are the remote side's, or another program's.
    if (code == HC_ACTION && events != nullptr && key->vkCode == VK_ESCAPE &&
        !(key->flags & LLKHF_INJECTED)) {
        // An exception must not unwind through the system's frames.
        try {
            if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN)
                events->escapeDown(static_cast<std::uint32_t>(key->time));
            else if (message == WM_KEYUP || message == WM_SYSKEYUP)
                events->escapeUp();
        } catch (...) {
        }
    }
    return callNextHookEx.load()(nullptr, code, message, data);
}

}  // namespace

void watchEscapeKey(EscapeKeyEvents& events) {
    SetWindowsHookExWFn setWindowsHookEx = nullptr;
    GetMessageWFn getMessage = nullptr;
    UnhookWindowsHookExFn unhook = nullptr;
    try {
        setWindowsHookEx = setWindowsHookExWProc.as<SetWindowsHookExWFn>();
        getMessage = getMessageWProc.as<GetMessageWFn>();
        unhook = unhookWindowsHookExProc.as<UnhookWindowsHookExFn>();
        callNextHookEx = callNextHookExProc.as<CallNextHookExFn>();
    } catch (const std::exception& failure) {
        events.unavailable(failure.what());
        return;
    }
    hookEvents = &events;
    // A low-level hook is called on the thread that installed it, through its
    // message loop; the system skips a hook that keeps it waiting too long.
    unhookHook = unhook;
    HHOOK hook = setWindowsHookEx(WH_KEYBOARD_LL, keyboardHook, GetModuleHandleW(nullptr), 0);
    if (hook == nullptr) {
        events.unavailable("cannot install the keyboard hook: " + win32::systemMessage(GetLastError()));
        return;
    }
    installedHook = hook;
    MSG msg;
    while (getMessage(&msg, nullptr, 0, 0) > 0) {
    }
    // Without its loop the hook would hold up every key until the system gave up on it.
    if (HHOOK still = installedHook.exchange(nullptr)) unhook(still);
    events.unavailable("the keyboard hook's message loop ended");
}

// Every key, injected ones too, passes through the hook's thread; a release
// sent just before the exit could be lost with that thread (seen under wine).
void stopWatchingEscapeKey() {
    if (HHOOK hook = installedHook.exchange(nullptr)) unhookHook.load()(hook);
}

}  // namespace companion
