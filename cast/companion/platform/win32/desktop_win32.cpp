#include "desktop/desktop.h"
#include "base/platform.h"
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

// MOUSEEVENTF_* and KEYEVENTF_KEYUP; no other flag is ever set.
constexpr std::uint32_t kMouseLeftDown = 0x0002;
constexpr std::uint32_t kMouseLeftUp = 0x0004;
constexpr std::uint32_t kMouseRightDown = 0x0008;
constexpr std::uint32_t kMouseRightUp = 0x0010;
constexpr std::uint32_t kMouseMiddleDown = 0x0020;
constexpr std::uint32_t kMouseMiddleUp = 0x0040;
constexpr std::uint32_t kMouseWheel = 0x0800;
constexpr std::uint32_t kKeyUp = 0x0002;

struct ButtonFlags {
    std::uint32_t down;
    std::uint32_t up;
};

ButtonFlags buttonFlags(MouseButton button) {
    switch (button) {
        case MouseButton::Right:
            return {kMouseRightDown, kMouseRightUp};
        case MouseButton::Middle:
            return {kMouseMiddleDown, kMouseMiddleUp};
        case MouseButton::Left:
            break;
    }
    return {kMouseLeftDown, kMouseLeftUp};
}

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

    void moveTo(const Monitor&, std::int32_t x, std::int32_t y) override {
        setCursorPosProc.as<SetCursorPosFn>()(x, y);
    }

    void button(MouseButton button, bool down) override {
        mouseEvent(down ? buttonFlags(button).down : buttonFlags(button).up, 0);
    }

    // The amount goes to the system unscaled, as its 32-bit pattern.
    void wheel(std::int32_t amount) override { mouseEvent(kMouseWheel, static_cast<std::uint32_t>(amount)); }

    void key(std::uint8_t vk, bool down) override {
        keybdEventProc.as<KeybdEventFn>()(vk, 0, down ? 0 : kKeyUp, 0);
    }

private:
    static void mouseEvent(std::uint32_t flags, std::uint32_t data) {
        mouseEventProc.as<MouseEventFn>()(flags, 0, 0, data, 0);
    }
};

}  // namespace

std::unique_ptr<Desktop> makeSystemDesktop() {
    return std::make_unique<Win32Desktop>();
}

}  // namespace companion
