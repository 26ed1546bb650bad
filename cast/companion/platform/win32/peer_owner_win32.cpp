#include "http/peer_owner.h"
#include "platform/win32/win32.h"

// winsock2.h before windows.h, and both before the headers that need them.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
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
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the size query and the read.
    for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size + 4096);
        size = static_cast<DWORD>(buffer.size());
        status = getExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (status != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (sameEnd(row.dwLocalAddr, row.dwLocalPort, ends.peerAddress, ends.peerPort) &&
            sameEnd(row.dwRemoteAddr, row.dwRemotePort, ends.localAddress, ends.localPort)) {
            // A socket in TIME_WAIT has no process any more.
            if (row.dwState == MIB_TCP_STATE_TIME_WAIT || row.dwState == MIB_TCP_STATE_CLOSED) return 0;
            return row.dwOwningPid;
        }
    }
    return 0;
}

namespace {

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The host's TCP table, whose uid column is the real owner under wine: every
// program of one wineserver runs as the wineserver's host user. The file stays
// open for the whole run and is read again from its start each time, so that a
// lookup needs no descriptor of its own at the descriptor limit.
class HostTable {
public:
    PeerLookup owners(const ConnectionEnds& ends) {
        std::lock_guard lock(mutex_);
        if (file_ == INVALID_HANDLE_VALUE)
            file_ = CreateFileW(L"\\\\?\\unix\\proc\\net\\tcp", GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) return peerUnreadable("cannot open the host's /proc/net/tcp");
        text_.clear();
        LARGE_INTEGER start{};
        bool read = SetFilePointerEx(file_, start, nullptr, FILE_BEGIN) != FALSE;
        DWORD n = 0;
        while (read && (read = ReadFile(file_, chunk_, sizeof(chunk_), &n, nullptr) != FALSE) && n > 0)
            text_.append(chunk_, n);
        if (!read) {
            CloseHandle(file_);
            file_ = INVALID_HANDLE_VALUE;
            return peerUnreadable("cannot read the host's /proc/net/tcp");
        }
        return ownersFromProcNetTcp(text_, ends);
    }

private:
    std::mutex mutex_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::string text_;
    char chunk_[65536];
};

}  // namespace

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
    static const bool wine = underWine();
    static HostTable host;
    if (wine) return host.owners(ends);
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
