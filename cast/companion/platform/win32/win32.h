#pragma once

// The thin layer over the Windows system libraries, kept free of <windows.h>
// so that tests and other files can use it without the whole API.

#include "http/peer_policy.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace companion::win32 {

// UTF-8 to UTF-16 and back, for the system's W functions. Invalid input gives
// U+FFFD in its place, never an error.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's message text for an error code, in UTF-8, without the line
// break Windows ends it with.
std::string systemMessage(unsigned long code);

// A DLL of the Windows system directory (never the program's directory or the
// search path), loaded when one of its procedures is first needed and kept for
// the rest of the run.
class SystemLibrary {
public:
    // file: the DLL's file name; it also names the library in error texts.
    explicit SystemLibrary(std::string file) : file_(std::move(file)) {}
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;

    // The procedure's address, looked up on the first call and kept in slot
    // afterwards. A failed load or look-up is not remembered: it throws
    // std::runtime_error, and the next call tries again. Concurrent first
    // calls bind once and all get that binding.
    void* bind(std::atomic<void*>& slot, const char* procedure);

private:
    std::string file_;
    std::mutex mutex_;
    void* module_ = nullptr;
};

// Owns one handle of the kind Traits describes: Traits::Handle its type,
// Traits::valid(h) whether a value holds something, Traits::close(h) gives it
// back to the system and says whether that worked.
template <typename Traits>
class UniqueHandle {
public:
    using Handle = typename Traits::Handle;

    UniqueHandle() = default;
    explicit UniqueHandle(Handle h) : h_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { close(); }

    Handle get() const { return h_; }
    explicit operator bool() const { return Traits::valid(h_); }
    // Closes now rather than with the scope; false when the system refused.
    bool close() {
        if (!Traits::valid(h_)) return true;
        return Traits::close(std::exchange(h_, Handle{}));
    }

private:
    Handle h_{};
};

// A kernel object's HANDLE (a file, a process): neither null nor
// INVALID_HANDLE_VALUE holds one.
struct KernelHandleTraits {
    using Handle = void*;
    static bool valid(Handle h);
    static bool close(Handle h);
};
using KernelHandle = UniqueHandle<KernelHandleTraits>;

// user32.dll, shared by every part of the program that calls it: the desktop
// and the keyboard watch bind their procedures through the same library.
SystemLibrary& user32();

// One procedure of a system library, bound on its first call.
class LazyProcedure {
public:
    LazyProcedure(SystemLibrary& library, const char* name) : library_(library), name_(name) {}

    void* address() {
        void* p = address_.load(std::memory_order_acquire);
        return p != nullptr ? p : library_.bind(address_, name_);
    }

    template <typename Fn>
    Fn as() {
        return reinterpret_cast<Fn>(address());
    }

private:
    SystemLibrary& library_;
    const char* name_;
    std::atomic<void*> address_{nullptr};
};

// The process holding the peer's end of a connection, from the system's TCP
// table; 0 when no process holds it (no row, or a closed socket's row);
// nothing when the table cannot be read.
std::optional<unsigned long> tcpPeerProcess(const ConnectionEnds& ends);

// A process's user SID (as text) and session, or nothing when they cannot be
// read (another user's process usually cannot be opened at all).
std::optional<ProgramOwner> processOwner(unsigned long pid);

// Whether this program runs under wine, whose sockets are the host's.
bool underWine();

// Under wine: whether the host's TCP table has 127.0.0.1:port listening;
// nothing when the table cannot be read.
std::optional<bool> hostListens(unsigned short port);

}  // namespace companion::win32
