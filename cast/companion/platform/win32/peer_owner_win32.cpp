#include "http/peer_owner.h"
#include "base/platform.h"
#include "platform/win32/win32.h"

// winsock2.h before windows.h, and both before the headers that need them.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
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


// The host's TCP table, whose uid column is the real owner under wine: every
// program of one wineserver runs as the wineserver's host user. The file stays
// open for the whole run and is read again from its start when needed, so that
// a lookup needs no descriptor of its own at the descriptor limit.
//
// Reading the table costs time in proportion to its rows (about 4 us each:
// 60,000 rows of closed connections are easily made). So one reading answers
// every connection accepted before it began, and it keeps only the rows of
// the helper's own port, indexed by their two ends.
class HostTable {
public:
    PeerLookup owners(const ConnectionEnds& ends) {
        std::lock_guard lock(mutex_);
        // Rows read before the connection was accepted may show an earlier
        // connection of the same four addresses and ports, not this one.
        if (!readAt_ || *readAt_ < ends.acceptedAt || port_ != ends.localPort) {
            readAt_.reset();
            auto startedAt = std::chrono::steady_clock::now();
            if (const char* failure = read(ends.localPort)) return peerUnreadable(failure);
            readAt_ = startedAt;
            port_ = ends.localPort;
        }
        // Both ends' rows, in table order, are all the parser needs to see,
        // under the table's line of column titles as the kernel writes it.
        std::string rows = "  sl  local_address rem_address   st\n";
        for (const auto& key : {rowKey(ends.peerAddress, ends.peerPort, ends.localAddress, ends.localPort),
                                rowKey(ends.localAddress, ends.localPort, ends.peerAddress, ends.peerPort)}) {
            auto found = index_.equal_range(key);
            for (auto it = found.first; it != found.second; ++it)
                rows.append(it->second).push_back('\n');
        }
        return ownersFromProcNetTcp(rows, ends);
    }

    // Whether 127.0.0.1:port has a listening row, from a fresh reading;
    // nothing when the table cannot be read.
    std::optional<bool> listening(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        readAt_.reset();
        auto startedAt = std::chrono::steady_clock::now();
        if (read(port)) return std::nullopt;
        readAt_ = startedAt;
        port_ = port;
        char row[32];
        std::snprintf(row, sizeof(row), "0100007F:%04X 00000000:0000 0A", static_cast<unsigned>(port));
        return std::any_of(rows_.begin(), rows_.end(),
                           [&](const std::string& kept) { return kept.find(row) != std::string::npos; });
    }

private:
    // "LLLLLLLL:PPPP RRRRRRRR:PPPP" as the kernel prints a row's two ends.
    static std::string rowKey(const std::array<std::uint8_t, 4>& local, std::uint16_t localPort,
                              const std::array<std::uint8_t, 4>& remote, std::uint16_t remotePort) {
        auto end = [](const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
            std::uint32_t value = std::uint32_t{address[0]} | std::uint32_t{address[1]} << 8 |
                                  std::uint32_t{address[2]} << 16 | std::uint32_t{address[3]} << 24;
            char text[16];
            std::snprintf(text, sizeof(text), "%08X:%04X", static_cast<unsigned>(value), static_cast<unsigned>(port));
            return std::string(text);
        };
        return end(local, localPort) + " " + end(remote, remotePort);
    }

    // Reads the whole table, keeping the rows with the port at either end;
    // what failed, if anything.
    const char* read(std::uint16_t port) {
        index_.clear();
        rows_.clear();
        if (file_ == INVALID_HANDLE_VALUE)
            file_ = CreateFileW(L"\\\\?\\unix\\proc\\net\\tcp", GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) return "cannot open the host's /proc/net/tcp";
        char portText[8];
        std::snprintf(portText, sizeof(portText), ":%04X", static_cast<unsigned>(port));
        LARGE_INTEGER start{};
        bool ok = SetFilePointerEx(file_, start, nullptr, FILE_BEGIN) != FALSE;
        std::string partial;
        DWORD n = 0;
        while (ok && (ok = ReadFile(file_, chunk_, sizeof(chunk_), &n, nullptr) != FALSE) && n > 0) {
            partial.append(chunk_, n);
            std::size_t begin = 0;
            for (std::size_t end; (end = partial.find('\n', begin)) != std::string::npos; begin = end + 1)
                keep(std::string_view(partial).substr(begin, end - begin), portText);
            partial.erase(0, begin);
        }
        if (!ok) {
            CloseHandle(file_);
            file_ = INVALID_HANDLE_VALUE;
            return "cannot read the host's /proc/net/tcp";
        }
        keep(partial, portText);
        for (const std::string& row : rows_) {
            std::string_view line = row;
            std::size_t ends = line.find(": ");
            if (ends == std::string_view::npos || ends + 29 > line.size()) continue;
            index_.emplace(std::string(line.substr(ends + 2, 27)), line);
        }
        return nullptr;
    }

    // A row with the port at its local or remote end ("   N: LLLLLLLL:PPPP RRRRRRRR:PPPP ...").
    void keep(std::string_view line, const char* portText) {
        std::size_t ends = line.find(": ");
        if (ends == std::string_view::npos || ends + 29 > line.size()) return;
        std::string_view local = line.substr(ends + 2 + 8, 5), remote = line.substr(ends + 2 + 22, 5);
        if (local == portText || remote == portText) rows_.emplace_back(line);
    }

    std::mutex mutex_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::optional<std::chrono::steady_clock::time_point> readAt_;
    std::uint16_t port_ = 0;
    std::vector<std::string> rows_;
    std::unordered_multimap<std::string, std::string_view> index_;
    char chunk_[65536];
};

HostTable& hostTable() {
    static HostTable table;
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
