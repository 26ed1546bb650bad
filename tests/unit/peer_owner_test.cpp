#include "http/peer_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace companion;
using namespace std::chrono_literals;

namespace {

ProgramOwner linuxUser(std::string uid) {
    bool root = uid == "0";
    return ProgramOwner{std::move(uid), std::nullopt, root};
}

ProgramOwner windowsUser(std::string sid, std::uint32_t session) {
    return ProgramOwner{std::move(sid), session, false};
}

const char* kAlice = "S-1-5-21-1-2-3-1001";
const char* kBob = "S-1-5-21-1-2-3-1002";

// Helper at 127.0.0.1:8086, peer at 127.0.0.1:40000.
ConnectionEnds helperEnds() {
    return ConnectionEnds{{127, 0, 0, 1}, 40000, {127, 0, 0, 1}, 8086};
}

}  // namespace

TEST(PeerOwner, Decision) {
    struct Case {
        std::string name;
        std::optional<ConnectionOwners> owners;
        PeerVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"same user", ConnectionOwners{linuxUser("1000"), linuxUser("1000")}, PeerVerdict::serve},
        {"another user", ConnectionOwners{linuxUser("65534"), linuxUser("1000")}, PeerVerdict::otherUser},
        {"root peer", ConnectionOwners{linuxUser("0"), linuxUser("1000")}, PeerVerdict::serve},
        {"companion as root, user peer", ConnectionOwners{linuxUser("1000"), linuxUser("0")},
         PeerVerdict::otherUser},
        {"uid that only starts alike", ConnectionOwners{linuxUser("10000"), linuxUser("1000")},
         PeerVerdict::otherUser},
        {"same user and session", ConnectionOwners{windowsUser(kAlice, 1), windowsUser(kAlice, 1)},
         PeerVerdict::serve},
        {"same user, another session", ConnectionOwners{windowsUser(kAlice, 2), windowsUser(kAlice, 1)},
         PeerVerdict::otherUser},
        {"another user, same session", ConnectionOwners{windowsUser(kBob, 1), windowsUser(kAlice, 1)},
         PeerVerdict::otherUser},
        {"SYSTEM is not root", ConnectionOwners{windowsUser("S-1-5-18", 0), windowsUser(kAlice, 1)},
         PeerVerdict::otherUser},
        {"lookup failed", std::nullopt, PeerVerdict::unknownOwner},
        {"empty identities", ConnectionOwners{ProgramOwner{}, ProgramOwner{}}, PeerVerdict::unknownOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decidePeer(c.owners), c.verdict);
    }
}

TEST(PeerOwner, GateServesOnlyThisUserAndLogsRefusalsOncePerSecond) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::string> lines;
    std::optional<ConnectionOwners> owners;
    std::vector<std::uint16_t> looked;
    PeerGate gate(
        [&](const ConnectionEnds& ends) {
            looked.push_back(ends.peerPort);
            return owners;
        },
        [&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });
    auto ends = helperEnds();

    owners = ConnectionOwners{linuxUser("1000"), linuxUser("1000")};
    EXPECT_TRUE(gate.admit(ends));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(looked, std::vector<std::uint16_t>{40000});

    // A burst: the first refusal is told at once, the rest wait out the second.
    owners = ConnectionOwners{linuxUser("65534"), linuxUser("1000")};
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(gate.admit(ends));
        now += 100ms;
    }
    owners = std::nullopt;
    EXPECT_FALSE(gate.admit(ends));
    EXPECT_FALSE(gate.admit(std::nullopt));
    ASSERT_EQ(lines,
              std::vector<std::string>{"http: refused 1 connection(s) not made by this user's programs"});

    // The next connection after the second, served or not, tells the rest.
    now += 600ms;
    owners = ConnectionOwners{linuxUser("0"), linuxUser("1000")};
    EXPECT_TRUE(gate.admit(ends));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "http: refused 6 connection(s) not made by this user's programs (2 of unknown owner)");

    // Nothing refused since: nothing more to say, however long it has been.
    now += 10s;
    EXPECT_TRUE(gate.admit(ends));
    EXPECT_EQ(lines.size(), 2u);
}

TEST(PeerOwner, RefusalLogNeverSpeaksTwiceInOneSecond) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    RefusalLog log([&] { return now; });
    int lineCount = 0;
    int told = 0;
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
    auto row = [](std::string local, std::string remote, std::string uid, std::string inode) {
        return "   0: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000  " + uid +
               "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
    };
    const std::string listener = row("0100007F:1F96", "00000000:0000", "1000", "111");
    const std::string helper = row("0100007F:1F96", "0100007F:9C40", "1000", "222");
    auto peer = [&](std::string uid, std::string inode) {
        return row("0100007F:9C40", "0100007F:1F96", uid, inode);
    };
    struct Case {
        std::string name;
        std::string table;
        std::optional<std::string> peerUser;  // nothing: no owner
        bool peerRoot;
    };
    const std::vector<Case> cases = {
        {"same user", header + listener + helper + peer("1000", "333"), "1000", false},
        {"another user", header + listener + peer("65534", "333") + helper, "65534", false},
        {"root", header + helper + peer("0", "333"), "0", true},
        {"peer closed: uid 0 without inode", header + helper + peer("0", "0"), std::nullopt, false},
        {"no peer row", header + listener + helper, std::nullopt, false},
        {"other port", header + helper + row("0100007F:9C41", "0100007F:1F96", "1000", "333"), std::nullopt,
         false},
        {"other address", header + helper + row("0200007F:9C40", "0100007F:1F96", "1000", "333"),
         std::nullopt, false},
        {"truncated row", header + helper + "   0: 0100007F:9C40 0100007F:1F96 01 0:0 0:0 0 1000",
         std::nullopt, false},
        {"garbage uid", header + helper + peer("10x0", "333"), std::nullopt, false},
        {"empty", "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owners = ownersFromProcNetTcp(c.table, helperEnds());
        ASSERT_EQ(owners.has_value(), c.peerUser.has_value());
        if (!owners) continue;
        EXPECT_EQ(owners->peer.user, *c.peerUser);
        EXPECT_EQ(owners->peer.superuser, c.peerRoot);
        EXPECT_EQ(owners->self.user, "1000");
    }
}

// The platform's real lookup on a loopback connection this program made to
// itself: both ends have one owner. Once the peer's end is closed, no program
// holds it and it is nobody's, root's least of all.
TEST(PeerOwner, PlatformLookupOfOwnConnection) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();

    ConnectionEnds ends;
    ends.peerAddress = served.remote_endpoint().address().to_v4().to_bytes();
    ends.peerPort = served.remote_endpoint().port();
    ends.localAddress = served.local_endpoint().address().to_v4().to_bytes();
    ends.localPort = served.local_endpoint().port();

    auto owners = connectionOwners(ends);
    ASSERT_TRUE(owners.has_value());
    EXPECT_FALSE(owners->self.user.empty());
    EXPECT_EQ(owners->peer.user, owners->self.user);
    EXPECT_EQ(decidePeer(owners), PeerVerdict::serve);

    // A four-tuple of no socket: only the exact peer end counts.
    ConnectionEnds nowhere = ends;
    nowhere.peerPort = 0;
    EXPECT_EQ(decidePeer(connectionOwners(nowhere)), PeerVerdict::unknownOwner);

    client.close();
    EXPECT_EQ(decidePeer(connectionOwners(ends)), PeerVerdict::unknownOwner);
}
