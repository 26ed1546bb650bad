/* A client that runs under wine: asks the helper for /health and prints the
 * status line it got (nothing when the connection was closed unanswered).
 * With "table", it first prints the rows of the system's TCP table for the
 * helper's port, with their owning process, and its own process id.
 * Build: x86_64-w64-mingw32-gcc -o wine_peer.exe wine_peer.c -lws2_32 -liphlpapi */
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print_table(void) {
    DWORD size = 0;
    GetExtendedTcpTable(NULL, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    MIB_TCPTABLE_OWNER_PID* table = malloc(size + 65536);
    size += 65536;
    if (GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR) {
        printf("table failed\n");
        return;
    }
    printf("self %lu\n", GetCurrentProcessId());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        MIB_TCPROW_OWNER_PID* row = &table->table[i];
        unsigned local = ntohs((u_short)row->dwLocalPort), remote = ntohs((u_short)row->dwRemotePort);
        if (local != 8086 && remote != 8086) continue;
        printf("row %u %u %lu %lu\n", local, remote, row->dwState, row->dwOwningPid);
    }
    free(table);
}

int main(int argc, char** argv) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons(8086);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&to, sizeof(to)) != 0) {
        printf("connect failed %d\n", WSAGetLastError());
        return 1;
    }
    if (argc > 1 && strcmp(argv[1], "table") == 0) print_table();
    const char request[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8086\r\nConnection: close\r\n\r\n";
    send(s, request, (int)strlen(request), 0);
    char reply[4096];
    int got = 0, n;
    while (got < (int)sizeof(reply) - 1 && (n = recv(s, reply + got, (int)sizeof(reply) - 1 - got, 0)) > 0)
        got += n;
    reply[got] = 0;
    char* end = strstr(reply, "\r\n");
    if (end) *end = 0;
    printf("status %s\n", reply);
    closesocket(s);
    return 0;
}
