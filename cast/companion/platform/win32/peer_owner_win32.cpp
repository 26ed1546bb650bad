#include "http/peer_policy.h"
#include "http/tcp_records.h"
#include "base/platform.h"
#include "platform/win32/win32.h"

// winsock2.h before windows.h, and both before the headers that need them.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace companion {
namespace {

// Loaded from the system directory when first needed: a static import of a
// DLL that is not a known system DLL would be looked for next to the program
// first.
win32::SystemLibrary& iphlpapi() {
    static win32::SystemLibrary library("iphlpapi.dll");
    return library;
}
win32::LazyProcedure getExtendedTcpTableProc(iphlpapi(), "GetExtendedTcpTable");
using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

DWORD networkOrder(const std::array<std::uint8_t, 4>& address) {
    DWORD value = 0;
    std::memcpy(&value, address.data(), sizeof(value));
    return value;
}

bool sameEnd(DWORD address, DWORD port, const std::array<std::uint8_t, 4>& expected, std::uint16_t number) {
    return address == networkOrder(expected) && ntohs(static_cast<u_short>(port)) == number;
}

std::optional<ProgramOwner> ownerOf(HANDLE process, DWORD pid) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
    HANDLE opened = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &opened)) return std::nullopt;
    win32::KernelHandle token(opened);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> user(size);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text))
        return std::nullopt;
    ProgramOwner owner{win32::narrow(text), session, false};
    LocalFree(text);
    return owner;
}

}  // namespace

// The row whose local end is the peer's and whose remote end is ours.
std::optional<unsigned long> win32::tcpPeerProcess(const ConnectionEnds& ends) {
    GetExtendedTcpTableFn getExtendedTcpTable = nullptr;
    try {
        getExtendedTcpTable = getExtendedTcpTableProc.as<GetExtendedTcpTableFn>();
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    auto read = [&](ULONG family, std::vector<unsigned char>& buffer) {
        DWORD size = 0;
        DWORD status = ERROR_INSUFFICIENT_BUFFER;
        // The table may grow between the size query and the read.
        for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
            buffer.resize(size + 4096);
            size = static_cast<DWORD>(buffer.size());
            status = getExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        }
        return status == NO_ERROR;
    };
    // A socket in TIME_WAIT has no process any more.
    auto holder = [](DWORD state, DWORD pid) -> unsigned long {
        return state == MIB_TCP_STATE_TIME_WAIT || state == MIB_TCP_STATE_CLOSED ? 0 : pid;
    };
    std::vector<unsigned char> buffer;
    if (!read(AF_INET, buffer)) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (sameEnd(row.dwLocalAddr, row.dwLocalPort, ends.peerAddress, ends.peerPort) &&
            sameEnd(row.dwRemoteAddr, row.dwRemotePort, ends.localAddress, ends.localPort))
            return holder(row.dwState, row.dwOwningPid);
    }
    // A dual-stack program's end is an IPv6 socket with IPv4-mapped addresses.
    if (!read(AF_INET6, buffer)) return 0;
    auto mapped = [](const UCHAR* address, const std::array<std::uint8_t, 4>& expected) {
        static constexpr UCHAR kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return std::memcmp(address, kPrefix, sizeof(kPrefix)) == 0 && std::memcmp(address + 12, expected.data(), 4) == 0;
    };
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
        if (mapped(row.ucLocalAddr, ends.peerAddress) && ntohs(static_cast<u_short>(row.dwLocalPort)) == ends.peerPort &&
            mapped(row.ucRemoteAddr, ends.localAddress) &&
            ntohs(static_cast<u_short>(row.dwRemotePort)) == ends.localPort)
            return holder(row.dwState, row.dwOwningPid);
    }
    return 0;
}

namespace {


// One of the host's TCP tables, kept open for the whole run and read again
// from its start when needed, so that a reading needs no descriptor of its
// own at the descriptor limit.
class HostFile {
public:
    explicit HostFile(const wchar_t* path) : path_(path) {}

    bool read(const std::function<void(std::string_view)>& take) {
        if (file_ == INVALID_HANDLE_VALUE)
            file_ = CreateFileW(path_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
        if (file_ == INVALID_HANDLE_VALUE) return false;
        LARGE_INTEGER start{};
        bool ok = SetFilePointerEx(file_, start, nullptr, FILE_BEGIN) != FALSE;
        DWORD n = 0;
        while (ok && (ok = ReadFile(file_, chunk_, sizeof(chunk_), &n, nullptr) != FALSE) && n > 0)
            take(std::string_view(chunk_, n));
        if (!ok) {
            CloseHandle(file_);
            file_ = INVALID_HANDLE_VALUE;
        }
        return ok;
    }

private:
    const wchar_t* path_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    char chunk_[65536];
};

// The host's TCP tables, whose uid column is the real owner under wine:
// every program of one wineserver runs as the wineserver's host user.
using HostTable = TcpTableCache;

HostTable& hostTable() {
    static HostFile tcp(L"\\\\?\\unix\\proc\\net\\tcp");
    static HostFile tcp6(L"\\\\?\\unix\\proc\\net\\tcp6");
    static HostTable table([](const std::function<void(std::string_view)>& take) -> std::optional<std::string> {
        if (!tcp.read(take)) return std::string("cannot read the host's /proc/net/tcp");
        // A host without IPv6 has no such table, and no dual-stack peers.
        (void)tcp6.read(take);
        return std::nullopt;
    });
    return table;
}

}  // namespace

std::optional<bool> win32::hostListens(unsigned short port) {
    return hostTable().listening(port);
}

bool win32::underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<ProgramOwner> win32::processOwner(unsigned long pid) {
    // Zero is the idle process; rows of closed sockets show it.
    if (pid == 0) return std::nullopt;
    if (pid == GetCurrentProcessId()) return ownerOf(GetCurrentProcess(), pid);
    win32::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    return ownerOf(process.get(), pid);
}

PeerLookup connectionOwners(const ConnectionEnds& ends) {
    // Wine keeps every socket in its server process, so its table names no
    // owner process for any of them; the host's table does tell whose they are.
    static const bool wine = win32::underWine();
    if (wine) return hostTable().owners(ends);
    auto self = win32::processOwner(GetCurrentProcessId());
    if (!self) return peerUnreadable("cannot read this program's own user");
    auto pid = win32::tcpPeerProcess(ends);
    if (!pid) return peerUnreadable("cannot read the TCP table");
    // No row, or a row no process holds: the peer closed before it was looked at.
    if (*pid == 0) return peerGone();
    auto peer = win32::processOwner(*pid);
    if (!peer) return peerUnreadable();
    return peerAlive(ConnectionOwners{*peer, *self});
}

}  // namespace companion
