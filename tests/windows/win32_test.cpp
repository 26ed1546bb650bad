// The Windows system layer, run under wine by CTest.

#include "win32.h"

#include <gtest/gtest.h>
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
         "Failed to find NoSuchProcedure procedure in user32.dll: " +
             systemMessage(ERROR_PROC_NOT_FOUND)},
        // Letter case counts in procedure names.
        {"user32.dll", "setcursorpos",
         "Failed to find setcursorpos procedure in user32.dll: " +
             systemMessage(ERROR_PROC_NOT_FOUND)},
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
        if (std::string(c.library) == "user32.dll") EXPECT_EQ(failureOf(other), "bound");
    }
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
        for (auto& t : threads) t.join();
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
