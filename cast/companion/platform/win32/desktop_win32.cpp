#include "desktop/desktop.h"
#include "platform/win32/win32.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace companion {

namespace {

win32::LazyProcedure enumDisplayMonitorsProc(win32::user32(), "EnumDisplayMonitors");
win32::LazyProcedure getMonitorInfoWProc(win32::user32(), "GetMonitorInfoW");
win32::LazyProcedure setCursorPosProc(win32::user32(), "SetCursorPos");
win32::LazyProcedure mouseEventProc(win32::user32(), "mouse_event");
win32::LazyProcedure keybdEventProc(win32::user32(), "keybd_event");

using EnumDisplayMonitorsFn = BOOL(WINAPI*)(HDC, LPCRECT, MONITORENUMPROC, LPARAM);
using GetMonitorInfoWFn = BOOL(WINAPI*)(HMONITOR, LPMONITORINFO);
using SetCursorPosFn = BOOL(WINAPI*)(int, int);
using MouseEventFn = void(WINAPI*)(DWORD, DWORD, DWORD, DWORD, ULONG_PTR);
using KeybdEventFn = void(WINAPI*)(BYTE, BYTE, DWORD, ULONG_PTR);

static_assert(sizeof(MONITORINFOEXW) == 104);

// What the enumeration callback needs from the call that started it.
struct Enumeration {
    GetMonitorInfoWFn getMonitorInfo;
    std::vector<Monitor>* list;
};

// One callback for every enumeration; each call's list travels in the context
// value, so nothing is registered per call.
BOOL CALLBACK collectMonitor(HMONITOR handle, HDC, LPRECT, LPARAM context) {
    auto* enumeration = reinterpret_cast<Enumeration*>(context);
    MONITORINFOEXW info;
    ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(info);
    if (!enumeration->getMonitorInfo(handle, &info)) return TRUE;
    std::size_t length = 0;
    while (length < CCHDEVICENAME && info.szDevice[length] != L'\0')
        ++length;
    Monitor m;
    m.Index = static_cast<std::int64_t>(enumeration->list->size());
    m.Name = win32::narrow(std::wstring_view(info.szDevice, length));
    m.Left = info.rcMonitor.left;
    m.Top = info.rcMonitor.top;
    // The differences wrap in 32 bits, as the system's own rectangles do.
    m.Width = static_cast<std::int32_t>(static_cast<std::uint32_t>(info.rcMonitor.right) -
                                        static_cast<std::uint32_t>(info.rcMonitor.left));
    m.Height = static_cast<std::int32_t>(static_cast<std::uint32_t>(info.rcMonitor.bottom) -
                                         static_cast<std::uint32_t>(info.rcMonitor.top));
    m.IsPrimary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    // An exception must not unwind through the system's frames.
    try {
        enumeration->list->push_back(std::move(m));
    } catch (...) {
    }
    return TRUE;
}

// No DPI awareness is declared (no manifest, no call): rectangles and cursor
// positions are both in the coordinates Windows gives such a process.
class Win32Desktop final : public Desktop {
public:
    std::vector<Monitor> monitors() override {
        std::vector<Monitor> list;
        try {
            auto enumDisplayMonitors = enumDisplayMonitorsProc.as<EnumDisplayMonitorsFn>();
            Enumeration enumeration{getMonitorInfoWProc.as<GetMonitorInfoWFn>(), &list};
            enumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&enumeration));
        } catch (const std::runtime_error&) {
            // An enumeration that cannot run finds no monitor.
        }
        return list;
    }

    void setCursorPos(std::int32_t x, std::int32_t y) override {
        setCursorPosProc.as<SetCursorPosFn>()(x, y);
    }

    void mouseEvent(std::uint32_t flags, std::uint32_t data) override {
        mouseEventProc.as<MouseEventFn>()(flags, 0, 0, data, 0);
    }

    void keybdEvent(std::uint8_t vk, std::uint32_t flags) override {
        keybdEventProc.as<KeybdEventFn>()(vk, 0, flags, 0);
    }
};

}  // namespace

std::unique_ptr<Desktop> makeSystemDesktop() {
    return std::make_unique<Win32Desktop>();
}

}  // namespace companion
