/*
 * Carries out desktop calls through user32.dll procedures that are looked up at run time rather
 * than linked. A method of the desktop object passes a procedure's slot and name to a shared
 * loader, which returns the cached address or finds and stores it, and the result is cast to its
 * signature and called. Monitor listing also hands the system a callback that appends to the
 * caller's list. The loader's module handle and the slots are shared by all desktop objects and
 * threads.
 */
#include "desktop.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace companion {
namespace {

std::string systemMessage(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, which is why &buffer is passed as if it were the buffer itself. The text must be
    // released with LocalFree.
    char* buffer = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n > 0 && buffer != nullptr ? std::string(buffer, n) : std::string();
    if (buffer != nullptr) LocalFree(buffer);
    // System messages usually end in a line break, which would split the exception text built from
    // them.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    // A code with no system text still gives a usable message: 126 would become "error 126".
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

// user32.dll from the system directory only, loaded when first needed; a
// failed load or look-up is not remembered, so the next call tries again.
class User32 {
public:
    FARPROC bind(std::atomic<FARPROC>& slot, const char* name) {
        // This acquire load pairs with the release store below, so once a slot is filled, later
        // calls skip the mutex.
        FARPROC proc = slot.load(std::memory_order_acquire);
        if (proc != nullptr) return proc;
        std::lock_guard lock(mutex_);
        // Another thread may have filled the slot while this one waited for the mutex. Relaxed
        // order is enough here because stores happen under the same mutex.
        proc = slot.load(std::memory_order_relaxed);
        if (proc != nullptr) return proc;
        if (module_ == nullptr) {
            module_ = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (module_ == nullptr) throw std::runtime_error(systemMessage(GetLastError()));
        }
        proc = GetProcAddress(module_, name);
        if (proc == nullptr)
            throw std::runtime_error(std::string("Failed to find ") + name +
                                     " procedure in user32.dll: " + systemMessage(GetLastError()));
        slot.store(proc, std::memory_order_release);
        return proc;
    }

private:
    std::mutex mutex_;
    // Guarded by mutex_ and never freed, so the addresses kept in the slots stay valid.
    HMODULE module_ = nullptr;
};

User32 user32;

template <typename Fn>
Fn procedure(std::atomic<FARPROC>& slot, const char* name) {
    // The cast checks nothing: Fn must match the real signature of the named procedure.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(user32.bind(slot, name)));
}

// Each slot belongs to one procedure name. Once it is filled, bind ignores the name, so sharing a
// slot would return the wrong procedure.
std::atomic<FARPROC> enumDisplayMonitorsProc{nullptr};
std::atomic<FARPROC> getMonitorInfoWProc{nullptr};
std::atomic<FARPROC> setCursorPosProc{nullptr};
std::atomic<FARPROC> mouseEventProc{nullptr};
std::atomic<FARPROC> keybdEventProc{nullptr};

using EnumDisplayMonitorsFn = BOOL(WINAPI*)(HDC, LPCRECT, MONITORENUMPROC, LPARAM);
using GetMonitorInfoWFn = BOOL(WINAPI*)(HMONITOR, LPMONITORINFO);
using SetCursorPosFn = BOOL(WINAPI*)(int, int);
using MouseEventFn = void(WINAPI*)(DWORD, DWORD, DWORD, DWORD, ULONG_PTR);
using KeybdEventFn = void(WINAPI*)(BYTE, BYTE, DWORD, ULONG_PTR);

std::string toUtf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    // The first call only measures the UTF-8 size and the second fills the string. The explicit
    // length means no terminator is converted or counted.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                        nullptr);
    return out;
}

struct Enumeration {
    GetMonitorInfoWFn getMonitorInfo;
    std::vector<Monitor>* list;
};

// One callback for every enumeration; each call's list travels in the context.
BOOL CALLBACK collectMonitor(HMONITOR handle, HDC, LPRECT, LPARAM context) {
    auto* enumeration = reinterpret_cast<Enumeration*>(context);
    MONITORINFOEXW info;
    ZeroMemory(&info, sizeof(info));
    // The size of the larger EX structure is what tells GetMonitorInfoW to fill in szDevice as
    // well.
    info.cbSize = sizeof(info);
    // TRUE continues the enumeration, so a monitor that cannot be queried is skipped without
    // losing the rest.
    if (!enumeration->getMonitorInfo(handle, &info)) return TRUE;
    std::size_t length = 0;
    while (length < CCHDEVICENAME && info.szDevice[length] != L'\0') ++length;
    Monitor m;
    // The index counts monitors already collected, so skipped ones leave no gap.
    m.Index = static_cast<std::int64_t>(enumeration->list->size());
    m.Name = toUtf8(info.szDevice, length);
    m.Left = info.rcMonitor.left;
    m.Top = info.rcMonitor.top;
    // Differences in 32-bit arithmetic, as the system's own rectangles are.
    m.Width = static_cast<std::int32_t>(static_cast<std::uint32_t>(info.rcMonitor.right) -
                                        static_cast<std::uint32_t>(info.rcMonitor.left));
    m.Height = static_cast<std::int32_t>(static_cast<std::uint32_t>(info.rcMonitor.bottom) -
                                         static_cast<std::uint32_t>(info.rcMonitor.top));
    m.IsPrimary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    enumeration->list->push_back(std::move(m));
    return TRUE;
}

static_assert(sizeof(MONITORINFOEXW) == 104);

class Win32Desktop final : public Desktop {
public:
    std::vector<Monitor> monitors() override {
        std::vector<Monitor> list;
        try {
            auto enumDisplayMonitors =
                procedure<EnumDisplayMonitorsFn>(enumDisplayMonitorsProc, "EnumDisplayMonitors");
            // Both procedures are resolved before enumeration starts, so a failed look-up throws
            // here and not inside the system's callback. The pointers to these locals are good
            // because EnumDisplayMonitors returns only after its last callback.
            Enumeration enumeration{
                procedure<GetMonitorInfoWFn>(getMonitorInfoWProc, "GetMonitorInfoW"), &list};
            enumDisplayMonitors(nullptr, nullptr, collectMonitor,
                                reinterpret_cast<LPARAM>(&enumeration));
        } catch (const std::runtime_error&) {
            // An enumeration that cannot run reports no monitor.
        }
        return list;
    }

    void setCursorPos(std::int32_t x, std::int32_t y) override {
        // Unlike in monitors(), a failed load or look-up reaches the caller as std::runtime_error.
        procedure<SetCursorPosFn>(setCursorPosProc, "SetCursorPos")(x, y);
    }

    void mouseEvent(std::uint32_t flags, std::uint32_t data) override {
        procedure<MouseEventFn>(mouseEventProc, "mouse_event")(flags, 0, 0, data, 0);
    }

    void keybdEvent(std::uint8_t vk, std::uint32_t flags) override {
        procedure<KeybdEventFn>(keybdEventProc, "keybd_event")(vk, 0, flags, 0);
    }
};

}  // namespace

std::unique_ptr<Desktop> makeSystemDesktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace companion
