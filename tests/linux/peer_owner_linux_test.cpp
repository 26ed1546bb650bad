/*
 * Checks how lookupPeer finds the user at the other end of a loopback connection, with made-up
 * answers in place of the kernel's. Each case supplies socket diagnostics for the peer's end and
 * for our own, and the text of a TCP table that TcpTableCache parses when lookupPeer falls back to
 * it. The callbacks also count table reads and record which ports were asked about, so the tests
 * check the path taken as well as the result.
 */
#include "platform/linux/peer_owner_linux.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

using namespace companion;

namespace {

const std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};

// Helper at 127.0.0.1:8086, peer at 127.0.0.1:40000 (0100007F:9C40).
ConnectionEnds helperEnds() {
    // The peer's address and port come first, then the helper's own.
    return ConnectionEnds{kLoopback, 40000, kLoopback, 8086};
}

DiagAnswer answer(DiagAnswer::Kind kind, std::string why = {}) {
    DiagAnswer a;
    a.kind = kind;
    a.why = std::move(why);
    return a;
}

// The default ports describe the connection from the peer's end, local 40000 and remote 8086. A
// record of our own end passes them the other way round.
DiagAnswer record(TcpState state, std::uint32_t uid, std::uint64_t inode, std::uint16_t localPort = 40000,
                  std::uint16_t remotePort = 8086) {
    DiagAnswer a = answer(DiagAnswer::Kind::record);
    a.record.localAddress = kLoopback;
    a.record.localPort = localPort;
    a.record.remoteAddress = kLoopback;
    a.record.remotePort = remotePort;
    a.record.state = static_cast<int>(state);
    a.record.uid = uid;
    a.record.inode = inode;
    return a;
}

// Ports are in hexadecimal, 1F96 being 8086 and 9C40 being 40000, and state 01 is established. The
// first row is our own end, of user 1000; the second is the same connection seen from the peer, of
// user 65534.
const std::string kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F96 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
    "   1: 0100007F:9C40 0100007F:1F96 01 00000000:00000000 00:00000000 00000000 65534        0 333 1\n";

}  // namespace

TEST(PeerOwnerLinux, LookupFromDiagnosticsAndTheTable) {
    using Seen = PeerLookup::Seen;
    // A listening socket can have the peer's port as its local one, but with no remote end it is
    // not this connection.
    DiagAnswer listener = record(TcpState::listen, 1000, 9, 40000, 0);
    listener.record.remoteAddress = {0, 0, 0, 0};
    struct Case {
        std::string name;
        DiagAnswer peer;  // the answer about the peer's end
        DiagAnswer self;  // the answer about our own end
        std::optional<std::string> table;
        Seen seen;
        std::string peerUser;
        std::string why;
        // Expected number of times the table is fetched: 0 where diagnostics settle the matter, 1
        // where they fail or know neither end.
        int tableReads;
    };
    const DiagAnswer ours = record(TcpState::established, 1000, 222, 8086, 40000);
    const auto noSocket = answer(DiagAnswer::Kind::noSocket);
    // A dual-stack program's end: an IPv6 socket of IPv4-mapped addresses.
    const std::string dualStackTable =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F96 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
        "  sl  local_address                         remote_address                        st tx_queue rx_queue "
        "tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F96 01 "
        "00000000:00000000 00:00000000 00000000  1000        0 333 1\n";
    // If the peer is not found but our own end is, diagnostics evidently work and the peer is
    // gone. If neither is found, the answer proves nothing and the table decides. A record with
    // inode 0 in time wait or fin wait 2 has no holder left and counts as gone, while fin wait 2
    // with inode 5 is still held. A record that does not match the connection gives unreadable,
    // not gone.
    const std::vector<Case> cases = {
        {"a match", record(TcpState::established, 65534, 5), ours, kTable, Seen::alive, "65534", "", 0},
        {"a match of this user", record(TcpState::established, 1000, 5), ours, kTable, Seen::alive, "1000",
         "", 0},
        {"listener on the peer's port", listener, ours, kTable, Seen::unreadable, "", "", 0},
        {"wrong port", record(TcpState::established, 1000, 5, 40001), ours, kTable, Seen::unreadable, "", "",
         0},
        {"wrong address",
         [] {
             // Only the last byte of the remote address differs from the connection's, which must
             // be enough to reject the record.
             auto a = record(TcpState::established, 1000, 5);
             a.record.remoteAddress = {127, 0, 0, 2};
             return a;
         }(),
         ours, kTable, Seen::unreadable, "", "", 0},
        {"time wait", record(TcpState::timeWait, 0, 0), ours, kTable, Seen::gone, "", "", 0},
        {"fin wait 2, released", record(TcpState::finWait2, 0, 0), ours, kTable, Seen::gone, "", "", 0},
        {"fin wait 2, still held", record(TcpState::finWait2, 65534, 5), ours, kTable, Seen::alive, "65534",
         "", 0},
        {"no such socket, diagnostics work", noSocket, ours, kTable, Seen::gone, "", "", 0},
        {"no such socket, nor ours: the table tells", noSocket, noSocket, kTable, Seen::alive, "65534", "",
         1},
        {"diagnostics fail: the table tells", answer(DiagAnswer::Kind::failed, "socket diagnostics: EPERM"),
         ours, kTable, Seen::alive, "65534", "", 1},
        {"both fail", answer(DiagAnswer::Kind::failed, "cannot open socket diagnostics: EAFNOSUPPORT"), ours,
         std::nullopt, Seen::unreadable, "",
         "cannot open socket diagnostics: EAFNOSUPPORT; /proc/net/tcp: Permission denied", 1},
        {"no diagnostics module, no table", noSocket, noSocket, std::nullopt, Seen::unreadable, "",
         "socket diagnostics know no TCP socket; /proc/net/tcp: Permission denied", 1},
        {"a dual-stack peer, found among IPv6 sockets", noSocket, ours, kTable, Seen::alive, "1000", "", 0},
        {"a dual-stack peer in the tables", answer(DiagAnswer::Kind::failed, "socket diagnostics: EPERM"), ours,
         dualStackTable, Seen::alive, "1000", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int tableReads = 0;
        std::vector<std::uint16_t> asked;
        // Case has no field for the IPv4-mapped answer, so the one case that needs its own is
        // picked by name. The others repeat their peer answer for that family.
        const bool dualStack = c.name.starts_with("a dual-stack peer, found");
        // The reader hands its text to the callback and returns nothing on success, or returns the
        // reason for failure, which is expected to end up in the lookup's why.
        TcpTableCache tables([&](const std::function<void(std::string_view)>& take) -> std::optional<std::string> {
            ++tableReads;
            if (!c.table) return "/proc/net/tcp: Permission denied";
            // The whole text goes over in one call. In the dual-stack table the peer's row comes
            // after a second header, in the longer IPv6 form, so parsing has to carry on past the
            // first section.
            take(*c.table);
            return std::nullopt;
        });
        auto lookup = lookupPeer(
            helperEnds(), 1000,
            [&](DiagFamily family, const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                const std::array<std::uint8_t, 4>& remoteAddress, std::uint16_t remotePort) {
                EXPECT_EQ(address, kLoopback);
                EXPECT_EQ(remoteAddress, kLoopback);
                // One end must be 40000 and the other 8086: asked about 40000, the remote port is
                // checked, and otherwise the port itself.
                EXPECT_EQ(port == 40000 ? remotePort : port, 8086);
                asked.push_back(port);
                if (family == DiagFamily::ipv4Mapped) {
                    // The mapped family is to be tried for the peer's end only.
                    EXPECT_EQ(port, 40000);
                    return dualStack ? record(TcpState::established, 1000, 7) : c.peer;
                }
                return port == 40000 ? c.peer : c.self;
            },
            [&](const ConnectionEnds& ends) { return tables.owners(ends); });
        EXPECT_EQ(lookup.seen, c.seen);
        EXPECT_EQ(lookup.why, c.why);
        EXPECT_EQ(tableReads, c.tableReads);
        ASSERT_FALSE(asked.empty());
        // The peer's end is asked about first; our own serves to judge an answer that finds
        // nothing.
        EXPECT_EQ(asked.front(), 40000);
        // The owners are compared only for a live peer.
        if (lookup.seen != Seen::alive) continue;
        EXPECT_EQ(lookup.owners.peer.user, c.peerUser);
        EXPECT_EQ(lookup.owners.self.user, "1000");
    }
    // Diagnostics that described sockets before and know neither end: a
    // reset took both; no table is needed (it may be out of reach at the
    // descriptor limit).
    int tableReads = 0;
    // The same two answers sent an earlier case to the table. Here the last argument, true, says
    // that diagnostics have worked before, so finding neither end is taken as gone.
    auto gone = lookupPeer(
        helperEnds(), 1000, [&](DiagFamily, auto&&...) { return noSocket; },
        [&](const ConnectionEnds&) {
            // Had the table been consulted, this count and the unreadable result would both show
            // it.
            ++tableReads;
            return peerUnreadable("/proc/net/tcp: Too many open files");
        },
        true);
    EXPECT_EQ(gone.seen, Seen::gone);
    EXPECT_EQ(tableReads, 0);
}
