// The Windows system layer, run under wine by CTest.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using companion::win32::LazyProcedure;
using companion::win32::SystemLibrary;
using companion::win32::systemMessage;

namespace {

std::string failureOf(LazyProcedure& procedure) {
    try {
        procedure.address();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "bound";
}

}  // namespace

TEST(SystemLibrary, BindsTheSystemDirectoryProcedureOnce) {
    SystemLibrary user32("user32.dll");
    LazyProcedure metrics(user32, "GetSystemMetrics");
    HMODULE reference = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(reference, nullptr);
    void* expected = reinterpret_cast<void*>(GetProcAddress(reference, "GetSystemMetrics"));
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(metrics.address(), expected);
    EXPECT_EQ(metrics.address(), expected);
    auto getSystemMetrics = metrics.as<int(WINAPI*)(int)>();
    EXPECT_EQ(getSystemMetrics(SM_CMONITORS), GetSystemMetrics(SM_CMONITORS));
}

TEST(SystemLibrary, FailuresNameTheProcedureAndAreRetried) {
    struct Case {
        const char* library;
        const char* procedure;
        std::string expected;
    };
    const Case cases[] = {
        {"user32.dll", "NoSuchProcedure",
         "Failed to find NoSuchProcedure procedure in user32.dll: " + systemMessage(ERROR_PROC_NOT_FOUND)},
        // Letter case counts in procedure names.
        {"user32.dll", "setcursorpos",
         "Failed to find setcursorpos procedure in user32.dll: " + systemMessage(ERROR_PROC_NOT_FOUND)},
        // A library missing from the system directory: the load error's own text.
        {"companion-no-such-library.dll", "Anything", systemMessage(ERROR_MOD_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.library) + " " + c.procedure);
        SystemLibrary library(c.library);
        LazyProcedure procedure(library, c.procedure);
        EXPECT_EQ(failureOf(procedure), c.expected);
        // Nothing was remembered: the same call fails the same way again.
        EXPECT_EQ(failureOf(procedure), c.expected);
        // A failed look-up leaves the library usable for other procedures.
        LazyProcedure other(library, "GetSystemMetrics");
        if (std::string(c.library) == "user32.dll") {
            EXPECT_EQ(failureOf(other), "bound");
        }
    }
}

std::wstring directoryOf(std::wstring path) {
    return path.substr(0, path.find_last_of(L"\\/"));
}

// A DLL next to the program is not loaded; once the same DLL is in the system
// directory, the next call loads it, because the failure was not remembered.
TEST(SystemLibrary, LoadsFromTheSystemDirectoryOnlyAndRetries) {
    wchar_t buffer[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, buffer, MAX_PATH), 0u);
    std::wstring beside = directoryOf(buffer) + L"\\companion_test_library.dll";
    ASSERT_NE(GetFileAttributesW(beside.c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_GT(GetSystemDirectoryW(buffer, MAX_PATH), 0u);
    std::wstring system = std::wstring(buffer) + L"\\companion_test_library.dll";
    DeleteFileW(system.c_str());  // left over from an earlier run

    SystemLibrary library("companion_test_library.dll");
    LazyProcedure answer(library, "companionTestAnswer");
    EXPECT_EQ(failureOf(answer), systemMessage(ERROR_MOD_NOT_FOUND));
    if (!CopyFileW(beside.c_str(), system.c_str(), FALSE))
        GTEST_SKIP() << "the system directory is not writable here";
    EXPECT_EQ(failureOf(answer), "bound");
    EXPECT_EQ(answer.as<int (*)()>()(), 42);
    wchar_t loaded[MAX_PATH];
    HMODULE module = GetModuleHandleW(L"companion_test_library.dll");
    ASSERT_NE(module, nullptr);
    ASSERT_GT(GetModuleFileNameW(module, loaded, MAX_PATH), 0u);
    EXPECT_EQ(CompareStringOrdinal(loaded, -1, system.c_str(), -1, TRUE), CSTR_EQUAL);
}

TEST(SystemLibrary, ConcurrentFirstCallsShareOneBinding) {
    for (int round = 0; round < 20; ++round) {
        SystemLibrary user32("user32.dll");
        LazyProcedure cursor(user32, "SetCursorPos");
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<void*> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = cursor.address();
            });
        for (auto& t : threads)
            t.join();
        for (void* p : seen) {
            EXPECT_NE(p, nullptr);
            EXPECT_EQ(p, seen[0]);
        }
    }
}

// The system's own text (its wording differs between Windows and wine, and
// between languages), without the line break it comes with.
TEST(SystemMessage, IsTheSystemTextWithoutLineBreak) {
    for (unsigned long code : {ERROR_PROC_NOT_FOUND, ERROR_MOD_NOT_FOUND, ERROR_ACCESS_DENIED}) {
        SCOPED_TRACE(code);
        std::string text = systemMessage(code);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text, "error " + std::to_string(code));
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    }
    // A code without a message still gives a readable text.
    EXPECT_EQ(systemMessage(0x2000FFFF), "error " + std::to_string(0x2000FFFF));
}

TEST(Utf16, ConvertsBothWaysAndReplacesInvalidInput) {
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"empty", "", L""},
        {"ascii", "DISPLAY1", L"DISPLAY1"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", L"\u00E9\u20AC\U0001F600"},
        {"a NUL inside", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(companion::win32::widen(c.utf8), c.utf16);
        EXPECT_EQ(companion::win32::narrow(c.utf16), c.utf8);
    }
    EXPECT_EQ(companion::win32::widen("a\xFF"), L"a\uFFFD");
    EXPECT_EQ(companion::win32::narrow(std::wstring(L"a") + wchar_t(0xD800)), "a\xEF\xBF\xBD");
}

// The Windows owner lookup's steps on a connection this program made to
// itself. Wine's table lists the connection but names no owner process (its
// sockets live in the wine server), so there the row's process may be 0.
TEST(PeerOwner, TableAndProcessOwnerOfOwnConnection) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    SOCKET served = accept(listener, nullptr, nullptr);
    ASSERT_NE(served, INVALID_SOCKET);
    sockaddr_in peer{};
    length = sizeof(peer);
    getsockname(client, reinterpret_cast<sockaddr*>(&peer), &length);

    companion::ConnectionEnds ends;
    ends.peerAddress = {127, 0, 0, 1};
    ends.peerPort = ntohs(peer.sin_port);
    ends.localAddress = {127, 0, 0, 1};
    ends.localPort = ntohs(address.sin_port);
    auto pid = companion::win32::tcpPeerProcess(ends);
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(*pid == GetCurrentProcessId() || *pid == 0) << *pid;
    ends.peerPort = 0;
    EXPECT_EQ(companion::win32::tcpPeerProcess(ends), std::optional<unsigned long>(0));

    auto self = companion::win32::processOwner(GetCurrentProcessId());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->user.rfind("S-1-5-", 0), 0u) << self->user;
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(self->session, session);
    EXPECT_FALSE(self->superuser);
    EXPECT_EQ(companion::win32::processOwner(0), std::nullopt);

    closesocket(served);
    closesocket(client);
    closesocket(listener);
}

TEST(KernelHandle, ClosesOnceWithTheScopeOrWhenAsked) {
    using companion::win32::KernelHandle;
    HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        KernelHandle handle(raw);
        EXPECT_TRUE(handle);
        EXPECT_EQ(handle.get(), raw);
        HANDLE copy = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), raw, GetCurrentProcess(), &copy, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        KernelHandle second(copy);
        EXPECT_TRUE(second.close());
        EXPECT_FALSE(second);
        EXPECT_TRUE(second.close());  // nothing left to close
    }
    // The scope closed it: the system no longer knows the handle.
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(raw, &flags));

    // What a failed open returns holds nothing and is never closed.
    EXPECT_FALSE(KernelHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(KernelHandle(nullptr));
    EXPECT_FALSE(KernelHandle());
}
