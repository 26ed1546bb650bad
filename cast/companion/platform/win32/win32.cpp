/*
 * Converts text between UTF-8 and UTF-16, turns Windows error codes into messages and binds
 * procedures of system DLLs at run time. A bind loads the module if needed, looks the procedure up
 * and stores its address in the caller's slot; a failure becomes an exception with text from
 * systemMessage. Binds on one library run one at a time under its mutex.
 */
#include "platform/win32/win32.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace companion::win32 {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    // The call without a buffer only reports how many UTF-16 units are needed; the second fills a
    // string of that size. The length is passed explicitly, so the view needs no terminating null
    // and n counts none.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

std::string systemMessage(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 && buffer != nullptr ? narrow(std::wstring_view(buffer, n)) : "";
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

bool KernelHandleTraits::valid(Handle h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool KernelHandleTraits::close(Handle h) {
    return CloseHandle(h) != FALSE;
}

void* SystemLibrary::bind(std::atomic<void*>& slot, const char* procedure) {
    std::lock_guard lock(mutex_);
    // Another thread may have filled the slot while this one waited for the mutex. Relaxed order
    // is enough, as the store is made under the same mutex.
    if (void* p = slot.load(std::memory_order_relaxed)) return p;
    if (module_ == nullptr) {
        HMODULE module = LoadLibraryExW(widen(file_).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) throw std::runtime_error(systemMessage(GetLastError()));
        module_ = module;
    }
    FARPROC found = GetProcAddress(static_cast<HMODULE>(module_), procedure);
    if (found == nullptr) {
        // Read before the strings are built, since their allocations could change it.
        DWORD error = GetLastError();
        throw std::runtime_error("Failed to find " + std::string(procedure) + " procedure in " + file_ +
                                 ": " + systemMessage(error));
    }
    void* p = reinterpret_cast<void*>(found);
    // Pairs with the acquire load in LazyProcedure::address, which skips the mutex once the slot
    // is filled.
    slot.store(p, std::memory_order_release);
    return p;
}

SystemLibrary& user32() {
    // Made on first use, so that procedures of other files may name it
    // whatever the order in which globals are made.
    static SystemLibrary library("user32.dll");
    return library;
}

}  // namespace companion::win32
