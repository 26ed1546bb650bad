/*
 * Tests how the helper finds out which user's program is at the other end of a loopback connection
 * and whether to serve it. A lookup yields the owners of both ends, decidePeer turns that into a
 * verdict, and PeerGate admits or refuses the connection and logs refusals at a limited rate.
 * Below that, the tests cover matching socket records, parsing Linux's TCP tables and caching a
 * reading of them. Clocks, lookups and tables are mostly injected through lambdas; the last test
 * asks the running platform about real sockets.
 */
#include "http/peer_owner.h"
#include "base/platform.h"
#include "http/tcp_records.h"

#include <boost/asio/ip/v6_only.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace companion;
using namespace std::chrono_literals;

namespace {

// A Linux owner has no session, and uid 0 marks the superuser.
ProgramOwner linuxUser(std::string uid) {
    // Worked out before the return, because the braces there evaluate from left to right and uid
    // would already be moved from by the third field.
    bool root = uid == "0";
    return ProgramOwner{std::move(uid), std::nullopt, root};
}

// A Windows owner carries a session, and the superuser flag stays false whatever the SID.
ProgramOwner windowsUser(std::string sid, std::uint32_t session) {
    return ProgramOwner{std::move(sid), session, false};
}

// The two SIDs differ in the last digit only, so a comparison that stops early would take one user
// for the other.
const char* kAlice = "S-1-5-21-1-2-3-1001";
const char* kBob = "S-1-5-21-1-2-3-1002";

const std::array<std::uint8_t, 4> kLoopbackAddress{127, 0, 0, 1};

// Helper at 127.0.0.1:8086, peer at 127.0.0.1:40000.
ConnectionEnds helperEnds() {
    // Peer end first, then the helper's own end. The accept time is left at its default here.
    return ConnectionEnds{{127, 0, 0, 1}, 40000, {127, 0, 0, 1}, 8086};
}

}  // namespace

TEST(PeerOwner, Decision) {
    struct Case {
        std::string name;
        PeerLookup lookup;
        PeerVerdict verdict;
    };
    // The peer comes first and this program second; the order matters because the rule is not
    // symmetric.
    auto alive = [](ProgramOwner peer, ProgramOwner self) {
        return peerAlive(ConnectionOwners{std::move(peer), std::move(self)});
    };
    // A root peer is served by a user's companion, but a user's peer is not served by a companion
    // running as root. User ids must match whole: 10000 is not 1000. With a session present, user
    // and session both have to agree. Two empty identities are equal to each other, yet they count
    // as unknown and not as the same user.
    const std::vector<Case> cases = {
        {"same user", alive(linuxUser("1000"), linuxUser("1000")), PeerVerdict::serve},
        {"another user", alive(linuxUser("65534"), linuxUser("1000")), PeerVerdict::otherUser},
        {"root peer", alive(linuxUser("0"), linuxUser("1000")), PeerVerdict::serve},
        {"companion as root, user peer", alive(linuxUser("1000"), linuxUser("0")), PeerVerdict::otherUser},
        {"uid that only starts alike", alive(linuxUser("10000"), linuxUser("1000")), PeerVerdict::otherUser},
        {"same user and session", alive(windowsUser(kAlice, 1), windowsUser(kAlice, 1)), PeerVerdict::serve},
        {"same user, another session", alive(windowsUser(kAlice, 2), windowsUser(kAlice, 1)),
         PeerVerdict::otherUser},
        {"another user, same session", alive(windowsUser(kBob, 1), windowsUser(kAlice, 1)),
         PeerVerdict::otherUser},
        {"SYSTEM is not root", alive(windowsUser("S-1-5-18", 0), windowsUser(kAlice, 1)),
         PeerVerdict::otherUser},
        {"owner unreadable", peerUnreadable(), PeerVerdict::unknownOwner},
        {"no owner readable at all", peerUnreadable("why"), PeerVerdict::unknownOwner},
        {"peer gone", peerGone(), PeerVerdict::gone},
        {"empty identities", alive(ProgramOwner{}, ProgramOwner{}), PeerVerdict::unknownOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decidePeer(c.lookup), c.verdict);
    }
}

TEST(PeerOwner, GateServesOnlyThisUserAndLogsRefusalsOncePerSecond) {
    // The clock moves only when the test adds to it, so the one-second limit is tested without
    // waiting.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::string> lines;
    // The gate's lookup returns this variable through a reference capture; assigning to it changes
    // what the next admit() finds.
    PeerLookup lookup;
    std::vector<std::uint16_t> looked;
    PeerGate gate(
        [&](const ConnectionEnds& ends) {
            looked.push_back(ends.peerPort);
            return lookup;
        },
        [&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });
    auto ends = helperEnds();

    lookup = peerAlive(ConnectionOwners{linuxUser("1000"), linuxUser("1000")});
    EXPECT_TRUE(gate.admit(ends));
    EXPECT_TRUE(lines.empty());
    // One admit() makes one lookup, and it asks about the connection it was given.
    EXPECT_EQ(looked, std::vector<std::uint16_t>{40000});

    // Peers already gone are closed without a word, and not counted.
    lookup = peerGone();
    EXPECT_FALSE(gate.admit(ends));
    // Without known ends the connection is turned away silently, like a peer that has left.
    EXPECT_FALSE(gate.admit(std::nullopt));
    EXPECT_TRUE(lines.empty());

    // A burst: the first refusal is told at once, the rest wait out the second.
    lookup = peerAlive(ConnectionOwners{linuxUser("65534"), linuxUser("1000")});
    // Refusals at 0, 100, 200, 300 and 400 ms. The one at 0 is logged at once as 1, and the other
    // four are held back.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(gate.admit(ends));
        now += 100ms;
    }
    // Two unreadable owners join the four held refusals but are counted apart. The gone peer after
    // them adds to neither count.
    lookup = peerUnreadable();
    EXPECT_FALSE(gate.admit(ends));
    EXPECT_FALSE(gate.admit(ends));
    lookup = peerGone();
    EXPECT_FALSE(gate.admit(ends));
    ASSERT_EQ(lines,
              std::vector<std::string>{"http: refused 1 connection(s) made by another user's programs"});

    // The next connection after the second, served or not, tells the rest.
    now += 600ms;
    // The clock now stands 1,100 ms after the first line. A root peer is admitted, and this call
    // still brings out the held counts, 4 and 2.
    lookup = peerAlive(ConnectionOwners{linuxUser("0"), linuxUser("1000")});
    EXPECT_TRUE(gate.admit(ends));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[1],
        "http: refused 4 connection(s) made by another user's programs and 2 whose owner could not be read");

    // Nothing refused since: nothing more to say, however long it has been.
    now += 10s;
    EXPECT_TRUE(gate.admit(ends));
    lookup = peerGone();
    EXPECT_FALSE(gate.admit(ends));
    // No third line, neither after ten quiet seconds nor for another peer that has gone.
    EXPECT_EQ(lines.size(), 2u);
}

TEST(PeerOwner, WhyNoOwnerCanBeReadIsToldOnce) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::string> lines;
    PeerGate gate(
        [&](const ConnectionEnds&) { return peerUnreadable("no diagnostics; /proc/net/tcp: gone"); },
        [&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });
    // Calls fall at 0, 100, up to 2,900 ms. The first logs the reason and its own refusal, those
    // at 1,000 and 2,000 ms log ten each, and the last nine stay untold because no call comes at
    // 3,000 ms.
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(gate.admit(helperEnds()));
        now += 100ms;
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "http: cannot tell who owns connections (no diagnostics; /proc/net/tcp: gone); they are "
                  "refused",
                  "http: refused 1 connection(s) whose owner could not be read",
                  "http: refused 10 connection(s) whose owner could not be read",
                  "http: refused 10 connection(s) whose owner could not be read",
              }));
}

TEST(PeerOwner, AnUnreadablePeerThatHasLeftIsGoneNotRefused) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::string> lines;
    int asked = 0;
    // No reason is given here, so no "cannot tell who owns connections" line is expected.
    PeerGate gate([&](const ConnectionEnds&) { return peerUnreadable(); },
                  [&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });
    // Answers that the peer has left and counts how often the gate asks.
    auto left = [&] {
        ++asked;
        return true;
    };
    // The owner is unreadable but the peer has left, so the connection is closed without a log
    // line.
    EXPECT_FALSE(gate.admit(helperEnds(), left));
    EXPECT_TRUE(lines.empty());
    // Still there: refused and told, as any peer whose owner is unknown.
    EXPECT_FALSE(gate.admit(helperEnds(), [] { return false; }));
    EXPECT_EQ(lines, std::vector<std::string>{"http: refused 1 connection(s) whose owner could not be read"});
    // A readable owner never needs the question.
    PeerGate served(
        [&](const ConnectionEnds&) {
            return peerAlive(ConnectionOwners{linuxUser("1000"), linuxUser("1000")});
        },
        [&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });
    EXPECT_TRUE(served.admit(helperEnds(), left));
    // Still 1 from the first admit(): the served gate had a readable owner and did not call left.
    EXPECT_EQ(asked, 1);
}

TEST(PeerOwner, OnlyExactlyThisConnectionsSocketCounts) {
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    // Builds the record that matches the asked connection in all four address and port fields;
    // rows vary the state and the inode, or change one part through with().
    auto record = [&](TcpState state, std::uint64_t inode) {
        SocketRecord r;
        r.localAddress = loopback;
        r.localPort = 40000;
        r.remoteAddress = loopback;
        r.remotePort = 8086;
        r.state = static_cast<int>(state);
        r.uid = 1000;
        r.inode = inode;
        return r;
    };
    // Takes the record by value, so a change affects that row alone. The change is a template
    // parameter because every lambda has its own type.
    auto with = [](SocketRecord r, auto change) {
        change(r);
        return r;
    };
    struct Case {
        std::string name;
        SocketRecord record;
        SocketMatch match;
    };
    const auto established = TcpState::established;
    // The inode separates a socket still held by a program from one the kernel merely keeps:
    // finWait2 with inode 7 is held, with inode 0 it is gone. A listener or a socket still
    // connecting is no match even when all four addresses and ports agree.
    const std::vector<Case> cases = {
        {"established", record(established, 7), SocketMatch::held},
        {"half-closed by its program", record(TcpState::finWait2, 7), SocketMatch::held},
        {"closing", record(TcpState::closing, 7), SocketMatch::held},
        {"the other end closed", record(TcpState::closeWait, 7), SocketMatch::held},
        {"released by its program", record(TcpState::finWait2, 0), SocketMatch::gone},
        {"time wait", record(TcpState::timeWait, 0), SocketMatch::gone},
        {"listener on the peer's port",
         with(record(TcpState::listen, 7),
              [](SocketRecord& r) {
                  r.remoteAddress = {0, 0, 0, 0};
                  r.remotePort = 0;
              }),
         SocketMatch::other},
        {"listener state, same tuple", record(TcpState::listen, 7), SocketMatch::other},
        {"wrong local port", with(record(established, 7), [](SocketRecord& r) { r.localPort = 40001; }),
         SocketMatch::other},
        {"wrong remote port", with(record(established, 7), [](SocketRecord& r) { r.remotePort = 8085; }),
         SocketMatch::other},
        {"wrong local address",
         with(record(established, 7),
              [](SocketRecord& r) {
                  r.localAddress = {127, 0, 0, 2};
              }),
         SocketMatch::other},
        {"wrong remote address",
         with(record(established, 7),
              [](SocketRecord& r) {
                  r.remoteAddress = {127, 0, 1, 1};
              }),
         SocketMatch::other},
        {"still connecting", record(TcpState::synSent, 7), SocketMatch::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchSocket(c.record, loopback, 40000, loopback, 8086), c.match);
    }
}

TEST(PeerOwner, RefusalLogNeverSpeaksTwiceInOneSecond) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    RefusalLog log([&] { return now; });
    int lineCount = 0;
    int told = 0;
    // Adds up the number that follows the fixed prefix, so the test can check that no refusal is
    // lost or told twice.
    auto tally = [&](const std::optional<std::string>& line) {
        if (!line) return;
        ++lineCount;
        told += std::stoi(line->substr(std::string("http: refused ").size()));
    };
    // 10,000 refusals 1 ms apart: ten seconds of steady refusals.
    for (int i = 0; i < 10000; ++i) {
        tally(log.refused(PeerVerdict::otherUser));
        now += 1ms;
    }
    // Lines are due at 0, 1,000, up to 9,000 ms, which makes ten; the upper bound leaves room for
    // one more.
    EXPECT_LE(lineCount, 11);
    EXPECT_GE(lineCount, 10);
    now += 1s;
    tally(log.due());
    EXPECT_EQ(told, 10000);
    EXPECT_EQ(log.due(), std::nullopt);
}

TEST(PeerOwner, ProcNetTcpTable) {
    // Rows as the kernel prints them: the helper's listener, the helper's end
    // of a connection, and the peer's end (127.0.0.1:40000 = 0100007F:9C40).
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
        "inode\n";
    // Ports are plain hex, 1F96 being 8086 and 9C40 being 40000, while the address bytes appear
    // reversed. The default state 01 is established; 05, 06 and 0A below are FIN_WAIT2, TIME_WAIT
    // and LISTEN.
    auto row = [](std::string local, std::string remote, std::string uid, std::string inode,
                  std::string state = "01") {
        return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " +
               uid + "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
    };
    const std::string listener = row("0100007F:1F96", "00000000:0000", "1000", "111", "0A");
    const std::string helper = row("0100007F:1F96", "0100007F:9C40", "1000", "222");
    // The same connection seen from the other side: local and remote are swapped against the
    // helper's row.
    auto peer = [&](std::string uid, std::string inode, std::string state = "01") {
        return row("0100007F:9C40", "0100007F:1F96", uid, inode, state);
    };
    // A listener of this user on the peer's port: never the peer's owner.
    const std::string peerPortListener = row("0100007F:9C40", "00000000:0000", "1000", "444", "0A");
    using Seen = PeerLookup::Seen;
    struct Case {
        std::string name;
        std::string table;
        Seen seen;
        std::string peerUser;
        bool peerRoot;
    };
    // Both ends must have a row, so a missing helper row means gone even when the peer's is there.
    // A released socket shows uid 0 with inode 0 and must not pass for root. A damaged row or an
    // empty table is unreadable, not gone: the uid 10x0 is not cut down to 10.
    const std::vector<Case> cases = {
        {"same user", header + listener + helper + peer("1000", "333"), Seen::alive, "1000", false},
        {"another user", header + listener + peer("65534", "333") + helper, Seen::alive, "65534", false},
        {"root", header + helper + peer("0", "333"), Seen::alive, "0", true},
        {"another user, half-closed", header + helper + peer("65534", "333", "05"), Seen::alive, "65534",
         false},
        {"peer released: uid 0 without inode", header + helper + peer("0", "0", "05"), Seen::gone, "", false},
        {"peer in time wait", header + helper + peer("0", "0", "06"), Seen::gone, "", false},
        {"no peer row", header + listener + helper, Seen::gone, "", false},
        {"only a listener on the peer's port", header + helper + peerPortListener, Seen::gone, "", false},
        {"other port", header + helper + row("0100007F:9C41", "0100007F:1F96", "1000", "333"), Seen::gone, "",
         false},
        {"other address", header + helper + row("0200007F:9C40", "0100007F:1F96", "1000", "333"), Seen::gone,
         "", false},
        {"other remote port", header + helper + row("0100007F:9C40", "0100007F:1F95", "1000", "333"),
         Seen::gone, "", false},
        {"our end gone", header + peer("1000", "333"), Seen::gone, "", false},
        {"truncated row", header + helper + "   0: 0100007F:9C40 0100007F:1F96 01 0:0 0:0 0 1000",
         Seen::unreadable, "", false},
        {"garbage uid", header + helper + peer("10x0", "333"), Seen::unreadable, "", false},
        {"empty", "", Seen::unreadable, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lookup = ownersFromProcNetTcp(c.table, helperEnds());
        ASSERT_EQ(lookup.seen, c.seen);
        // The owners are compared for living peers only; the other rows leave their user column
        // empty.
        if (lookup.seen != Seen::alive) continue;
        EXPECT_EQ(lookup.owners.peer.user, c.peerUser);
        EXPECT_EQ(lookup.owners.peer.superuser, c.peerRoot);
        // This program's own user comes from the helper's row, which has uid 1000 in all rows that
        // reach here.
        EXPECT_EQ(lookup.owners.self.user, "1000");
    }
}

// A dual-stack program's row in /proc/net/tcp6 stands for the IPv4 row of
// its connection; rows of real IPv6 addresses stand for none.
TEST(PeerOwner, MappedRowsOfTheIpv6Table) {
    // Everything from the state on, which the conversion hands through unchanged.
    const std::string tail = " 01 00000000:00000000 00:00000000 00000000  1000        0 333 1";
    struct Case {
        std::string row;
        // Empty when the row stands for no IPv4 connection. Both addresses must carry the mapped
        // prefix: the 24 digits 0000000000000000FFFF0000 are dropped and the last eight kept. A
        // row with one mapped end, one already in IPv4 form, one cut off after the local address
        // and the heading line all give nothing.
        std::optional<std::string> ipv4;
    } cases[] = {
        {"   3: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F96" + tail,
         "   3: 0100007F:9C40 0100007F:1F96" + tail},
        {"   3: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F96" + tail,
         std::nullopt},
        {"   3: 0000000000000000FFFF00000100007F:9C40 00000000000000000000000001000000:1F96" + tail,
         std::nullopt},
        {"   3: 0100007F:9C40 0100007F:1F96" + tail, std::nullopt},
        {"   3: 0000000000000000FFFF00000100007F:9C40", std::nullopt},
        {"  sl  local_address                         remote_address                        st",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(mappedRowAsIpv4(c.row), c.ipv4);
    }
}

// One reading of the tables answers every connection accepted before it
// began; a connection accepted after it needs a fresh one. Only the
// helper's port is kept, from both tables.
TEST(PeerOwner, TablesAreReadOnceForEveryConnectionAcceptedBefore) {
    const std::string header = "  sl  local_address rem_address   st\n";
    auto row = [](std::string local, std::string remote, std::string uid) {
        return "   0: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000  " + uid +
               "        0 5 1\n";
    };
    // Both tables in one text, each under its own heading. The helper's ends for ports 40000 and
    // 40001 are in the first part; the peer on 40001 (9C41) shows up only in the second, as a
    // mapped address with uid 65534.
    std::string table =
        header + row("0100007F:1F96", "0100007F:9C40", "1000") +
        row("0100007F:9C40", "0100007F:1F96", "1000") + row("0100007F:1F96", "0100007F:9C41", "1000") +
        row("0100007F:0050", "0100007F:9C42", "1000") + header +
        "   1: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:1F96 01 "
        "00000000:00000000 00:00000000 00000000 65534        0 6 1\n";
    int readings = 0;
    TcpTableCache tables(
        [&](const std::function<void(std::string_view)>& take) -> std::optional<std::string> {
            // Counts the readings, which is how the test sees whether an answer came from the
            // cache.
            ++readings;
            // In pieces that cut rows, as reads of a large table do.
            for (std::size_t at = 0; at < table.size(); at += 7)
                take(std::string_view(table).substr(at, 7));
            return std::nullopt;
        });
    // Taken before the first question, so the reading which that question starts is new enough for
    // both connections.
    const auto before = std::chrono::steady_clock::now();
    ConnectionEnds first{kLoopbackAddress, 40000, kLoopbackAddress, 8086, before};
    ConnectionEnds dualStack{kLoopbackAddress, 40001, kLoopbackAddress, 8086, before};
    EXPECT_EQ(tables.owners(first).owners.peer.user, "1000");
    // The peer's owner comes from the IPv6 part, joined with the helper's row from the IPv4 part.
    EXPECT_EQ(tables.owners(dualStack).owners.peer.user, "65534");
    EXPECT_EQ(tables.owners(first).seen, PeerLookup::Seen::alive);
    EXPECT_EQ(readings, 1);
    ConnectionEnds later = first;
    // A second ahead puts the accept time clearly after the start of the first reading, however
    // coarse the clock.
    later.acceptedAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    EXPECT_EQ(tables.owners(later).seen, PeerLookup::Seen::alive);
    EXPECT_EQ(readings, 2);
    // Accepted at an unknown time: only a fresh reading will do.
    EXPECT_EQ(tables.owners(ConnectionEnds{kLoopbackAddress, 40000, kLoopbackAddress, 8086}).seen,
              PeerLookup::Seen::alive);
    EXPECT_EQ(readings, 3);
    // Another port's rows were not kept.
    ConnectionEnds elsewhere{kLoopbackAddress, 40002, kLoopbackAddress, 80, before};
    EXPECT_EQ(tables.owners(elsewhere).seen, PeerLookup::Seen::gone);
    // This connection was accepted early enough for the earlier readings, but they served port
    // 8086, so a question about port 80 costs a new one.
    EXPECT_EQ(readings, 4);
}

// The platform's real lookup on a loopback connection this program made to
// itself: both ends have one owner.
TEST(PeerOwner, PlatformLookupOfOwnConnection) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    // The context is not run: all socket calls in this test are blocking ones.
    asio::io_context context;
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    // Connects before accept() on the same thread. That works because the acceptor is already
    // listening and the kernel completes the connection on its own.
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();

    ConnectionEnds ends;
    // Seen from the accepted socket, the remote end is the client, and so the peer.
    ends.peerAddress = served.remote_endpoint().address().to_v4().to_bytes();
    ends.peerPort = served.remote_endpoint().port();
    ends.localAddress = served.local_endpoint().address().to_v4().to_bytes();
    ends.localPort = served.local_endpoint().port();

    auto lookup = connectionOwners(ends);
    ASSERT_EQ(lookup.seen, PeerLookup::Seen::alive);
    // Rules out that the comparison below succeeds on two empty names.
    EXPECT_FALSE(lookup.owners.self.user.empty());
    EXPECT_EQ(lookup.owners.peer.user, lookup.owners.self.user);
    EXPECT_EQ(decidePeer(lookup), PeerVerdict::serve);

    // A four-tuple of no socket: only the exact peer end counts.
    ConnectionEnds nowhere = ends;
    nowhere.peerPort = 0;
    // Requires only that it is not served, since the exact verdict may depend on the platform.
    EXPECT_NE(decidePeer(connectionOwners(nowhere)), PeerVerdict::serve);

    // Closed by its program: gone, nobody's, root's least of all.
    client.close();
    // Uses the ends saved earlier, because the client socket can no longer be asked. The accepted
    // socket is still open, so the kernel may keep the client's half for a while without an owner.
    EXPECT_EQ(decidePeer(connectionOwners(ends)), PeerVerdict::gone);

    // A dual-stack client (an IPv6 socket reaching 127.0.0.1 as
    // ::ffff:127.0.0.1) is this user's program too.
    tcp::socket dual(context);
    // Opened by hand and not by connect(), because the v6-only option must be cleared before an
    // IPv4-mapped address can be reached.
    dual.open(tcp::v6());
    dual.set_option(asio::ip::v6_only(false));
    dual.connect(
        tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback()),
                      acceptor.local_endpoint().port()));
    tcp::socket servedDual = acceptor.accept();
    ConnectionEnds dualEnds;
    // to_v4() works here although the client's socket is IPv6: the acceptor is an IPv4 one, so
    // both ends of the accepted socket are IPv4 addresses.
    dualEnds.peerAddress = servedDual.remote_endpoint().address().to_v4().to_bytes();
    dualEnds.peerPort = servedDual.remote_endpoint().port();
    dualEnds.localAddress = servedDual.local_endpoint().address().to_v4().to_bytes();
    dualEnds.localPort = servedDual.local_endpoint().port();
    auto dualLookup = connectionOwners(dualEnds);
    // Prints the lookup's reason if the verdict is wrong.
    EXPECT_EQ(decidePeer(dualLookup), PeerVerdict::serve) << dualLookup.why;
}
