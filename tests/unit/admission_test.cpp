#include "http/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace companion;

namespace {

constexpr Activity kWaiting = Activity::WaitingForRequest;
constexpr Activity kHandling = Activity::Handling;
constexpr Activity kPipelined = Activity::HandlingPipelined;
constexpr Activity kChannel = Activity::Channel;
constexpr Activity kWebClient = Activity::KeptChannel;

ConnectionState idle(Activity activity, std::int64_t since, bool blocked = false) {
    return ConnectionState{activity, blocked, since};
}

// One of the web client's channels: when it was opened, and when it last sent
// a message the program acted on (0: never).
ConnectionState webClient(std::int64_t opened, std::uint64_t heard = 0) {
    ConnectionState state{kWebClient, false, 0};
    state.openedAt = opened;
    state.markedUseful = heard;
    return state;
}

ConnectionState holding(ConnectionState state, std::size_t bytes) {
    state.held = bytes;
    return state;
}

ConnectionState needing(ConnectionState state) {
    state.needsRoom = true;
    return state;
}

class FakeConnection final : public AdmittedConnection {
public:
    explicit FakeConnection(ConnectionState s) : state_(s) {}
    ConnectionState state() const override { return state_; }
    void cut() override { ++cuts; }
    ConnectionState state_;
    int cuts = 0;
};

}  // namespace

TEST(Admission, ClosesTheLongestIdleFirstAndTheWebClientLast) {
    struct Case {
        std::string name;
        std::vector<ConnectionState> connections;
        RoomFor reason;
        std::optional<std::size_t> closed;
    };
    const std::vector<Case> cases = {
        {"longest wait for a request", {idle(kWaiting, 5), idle(kWaiting, 2), idle(kWaiting, 9)}, RoomFor::Connection, 1},
        {"a blocked writer is as idle as a waiter",
         {idle(kWaiting, 5), idle(kHandling, 3, true), idle(kChannel, 1)}, RoomFor::Connection, 1},
        {"a writer that is not blocked is at work", {idle(kHandling, 1), idle(kChannel, 9)}, RoomFor::Connection, 1},
        {"any idle one before any channel", {idle(kChannel, 1), idle(kWaiting, 100)}, RoomFor::Connection, 1},
        {"quietest channel", {idle(kChannel, 7), idle(kChannel, 3), idle(kWebClient, 1)}, RoomFor::Connection, 1},
        {"a blocked channel is idle", {idle(kWaiting, 5), idle(kChannel, 9, true)}, RoomFor::Connection, 0},
        {"the web client's channel is no idle writer", {idle(kWebClient, 1, true), idle(kChannel, 9)},
         RoomFor::Connection, 1},
        {"the web client is not closed for a newcomer", {idle(kWebClient, 1), idle(kHandling, 0)}, RoomFor::Connection,
         std::nullopt},
        {"nothing to close", {idle(kHandling, 0), idle(kHandling, 1)}, RoomFor::AcceptFailure, std::nullopt},
        {"no connections", {}, RoomFor::Connection, std::nullopt},
        {"out of descriptors: the web client last", {idle(kWebClient, 1), idle(kHandling, 0)}, RoomFor::AcceptFailure,
         0},
        {"out of descriptors: a channel before the web client", {idle(kWebClient, 1), idle(kChannel, 5)},
         RoomFor::AcceptFailure, 1},
        {"a full table of blocked writers: the one stuck longest",
         {idle(kHandling, 7, true), idle(kHandling, 2, true), idle(kWaiting, 5, true), idle(kWebClient, 0)},
         RoomFor::Connection, 1},
        {"a pipelining peer's request between two replies is no work to keep",
         {idle(kWebClient, 0), idle(kPipelined, 4), idle(kHandling, 1)}, RoomFor::Connection, 1},
        {"pipelined requests and blocked writers, longest idle first",
         {idle(kPipelined, 6), idle(kHandling, 3, true), idle(kPipelined, 2), idle(kWebClient, 0)},
         RoomFor::Connection, 2},
        {"a pipelined request before any channel", {idle(kChannel, 0), idle(kPipelined, 9)}, RoomFor::Connection, 1},
        {"the web client's channels: the newest first", {webClient(1), webClient(5), webClient(3)},
         RoomFor::AcceptFailure, 1},
        {"never the one last heard from, though it is the newest",
         {webClient(1, 2), webClient(5, 9), webClient(3)}, RoomFor::AcceptFailure, 2},
        {"the one last heard from alone is never closed", {webClient(5, 3), idle(kHandling, 0)},
         RoomFor::AcceptFailure, std::nullopt},
        {"a quiet channel or an idle one before any of the web client's",
         {webClient(9), idle(kChannel, 1), webClient(8, 1)}, RoomFor::AcceptFailure, 1},
        {"for a newcomer: the newest of the web client's channels", {webClient(1), webClient(2), webClient(3)},
         RoomFor::Connection, 2},
        {"for a newcomer: the one last heard from stays, not the oldest",
         {webClient(1), webClient(2, 7)}, RoomFor::Connection, 0},
        {"for a newcomer: where none was heard from, the oldest stays", {webClient(4), webClient(2)},
         RoomFor::Connection, 0},
        {"memory: only idle ones hold it",
         {holding(idle(kChannel, 1), 9), holding(idle(kWaiting, 7), 9), holding(idle(kHandling, 0, true), 9)},
         RoomFor::Memory, 2},
        {"memory: an idle one that holds nothing frees nothing",
         {idle(kWaiting, 1), holding(idle(kWaiting, 7), 1)}, RoomFor::Memory, 1},
        {"memory: channels hold none of it", {idle(kChannel, 1), idle(kWebClient, 0)}, RoomFor::Memory, std::nullopt},
        {"memory: a growing message closes only idle ones",
         {holding(idle(kChannel, 1), 9), needing(holding(idle(kWaiting, 0), 9))}, RoomFor::Memory, std::nullopt},
        {"small holdings: then channels that hold some, never the one that needs the room",
         {holding(webClient(1), 9), holding(webClient(2), 9), holding(idle(kChannel, 1), 9), needing(holding(idle(kWaiting, 0), 9)),
          holding(idle(kChannel, 5), 9)},
         RoomFor::SmallHolding, 2},
        {"small holdings: the web client's newest channel, its oldest stays",
         {holding(webClient(1), 9), holding(webClient(2), 9),
          [] { auto c = needing(holding(idle(kWaiting, 0), 9)); c.openedAt = 3; return c; }()},
         RoomFor::SmallHolding, 1},
        {"memory: one opened after the one that needs the room stays",
         {[] { auto c = holding(idle(kWaiting, 1), 9); c.openedAt = 8; return c; }(),
          [] { auto c = needing(holding(idle(kChannel, 5), 9)); c.openedAt = 4; return c; }(),
          [] { auto c = holding(idle(kChannel, 2), 9); c.openedAt = 3; return c; }()},
         RoomFor::SmallHolding, 2},
        {"small holdings: nothing but the one that needs it", {needing(holding(idle(kWaiting, 0), 9))},
         RoomFor::SmallHolding, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseConnectionToClose(c.connections, c.reason), c.closed);
    }
}

TEST(Admission, BytesPastTheBudgetCloseTheLongestIdleAndStopCounting) {
    ConnectionTable table(AdmissionLimits{16, 1000});
    FakeConnection old(idle(kWaiting, 1));
    FakeConnection writer(idle(kHandling, 5, true));
    FakeConnection working(idle(kHandling, 0));
    for (auto* c : {&old, &writer, &working})
        table.add(c);

    std::size_t heldByOld = 0, heldByWriter = 0, heldByWorking = 0;
    table.charge(&old, heldByOld, 600);
    table.charge(&writer, heldByWriter, 300);
    table.charge(&working, heldByWorking, 100);
    EXPECT_EQ(old.cuts + writer.cuts, 0);
    EXPECT_EQ(table.heldBytes(), 1000u);
    table.charge(&writer, heldByWriter, 301);
    EXPECT_EQ(old.cuts, 1);
    // Its bytes are as good as freed: no second connection goes for the same excess.
    EXPECT_EQ(table.heldBytes(), 401u);
    table.charge(&old, heldByOld, 0);
    EXPECT_EQ(table.heldBytes(), 401u);
    // Never closed to make room for itself: nothing else may go, so it stays.
    table.charge(&writer, heldByWriter, 901);
    EXPECT_EQ(writer.cuts, 0);
    EXPECT_EQ(table.heldBytes(), 1001u);
    // A connection at work is never closed; another's growth closes the idle one.
    table.charge(&working, heldByWorking, 5000);
    EXPECT_EQ(working.cuts, 0);
    EXPECT_EQ(writer.cuts, 1);
    EXPECT_EQ(table.heldBytes(), 5000u);
    for (auto* c : {&old, &writer, &working})
        table.remove(c);
    EXPECT_EQ(table.heldBytes(), 0u);
    EXPECT_EQ(table.alive(), 0u);
}

TEST(Admission, AFullTableTurnsTheNewcomerAwayAtOnceWhenNothingMayClose) {
    ConnectionTable table(AdmissionLimits{2, 1 << 20});
    FakeConnection webClient(idle(kWebClient, 1));
    FakeConnection working(idle(kHandling, 0));
    table.add(&webClient);
    table.add(&working);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(table.makeRoom());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(webClient.cuts, 0);
    table.remove(&working);
    EXPECT_TRUE(table.makeRoom());
    table.remove(&webClient);
}

TEST(Admission, PipeliningNonReadersMakeRoomForEveryNewcomerButNotTheWebClient) {
    // Between two replies a pipelining connection is at work on a request its
    // peer sent unasked-for; once its peer stops reading it is a blocked writer.
    const std::size_t limit = 64;
    ConnectionTable table(AdmissionLimits{limit, 1 << 20});
    FakeConnection webClient(idle(kWebClient, 0));
    table.add(&webClient);
    std::vector<std::unique_ptr<FakeConnection>> pipeliners;
    for (std::size_t i = 1; i < limit; ++i) {
        pipeliners.push_back(std::make_unique<FakeConnection>(
            idle(i % 2 == 0 ? kPipelined : kHandling, static_cast<std::int64_t>(i), i % 2 != 0)));
        table.add(pipeliners.back().get());
    }
    // Each newcomer is served and at work on its request.
    std::vector<std::unique_ptr<FakeConnection>> newcomers;
    for (std::size_t i = 0; i < limit - 1; ++i) {
        EXPECT_TRUE(table.makeRoom()) << i;
        newcomers.push_back(std::make_unique<FakeConnection>(idle(kHandling, 100)));
        table.add(newcomers.back().get());
    }
    EXPECT_EQ(webClient.cuts, 0);
    for (const auto& p : pipeliners)
        EXPECT_EQ(p->cuts, 1);
    // Only the web client and work in progress are left: the next newcomer is turned away.
    EXPECT_FALSE(table.makeRoom());
    for (const auto& c : pipeliners)
        table.remove(c.get());
    for (const auto& c : newcomers)
        table.remove(c.get());
    table.remove(&webClient);
    EXPECT_EQ(table.alive(), 0u);
}

TEST(Admission, OutOfDescriptorsTheWebClientsChannelOutlivesAFloodOfItsLookalikes) {
    // The page's own channel, then a local program's flood of channels with
    // the same origin that talk as much as they like but act on nothing.
    ConnectionTable table(AdmissionLimits{2048, 1 << 20});
    FakeConnection page(webClient(1, table.nextUsefulStamp()));
    table.add(&page);
    std::vector<std::unique_ptr<FakeConnection>> flood;
    for (std::int64_t i = 0; i < 244; ++i) {
        flood.push_back(std::make_unique<FakeConnection>(webClient(2 + i)));
        table.add(flood.back().get());
        // Each accept after the first 200 fails for want of a descriptor.
        if (i >= 200) {
            table.learnLimit();
            EXPECT_TRUE(table.cutOne(RoomFor::AcceptFailure));
        }
    }
    EXPECT_EQ(page.cuts, 0);
    // The newest went first.
    for (std::size_t i = 0; i < flood.size(); ++i)
        EXPECT_EQ(flood[i]->cuts, i + 44 >= flood.size() ? 1 : 0) << i;
    // Newcomers at the learnt limit close more of the flood, not the page's.
    std::vector<std::unique_ptr<FakeConnection>> newcomers;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(table.makeRoom());
        newcomers.push_back(std::make_unique<FakeConnection>(idle(kHandling, 0)));
        table.add(newcomers.back().get());
    }
    int cuts = 0;
    for (const auto& c : flood)
        cuts += c->cuts;
    EXPECT_EQ(cuts, 44 + 2);
    EXPECT_EQ(page.cuts, 0);
    for (const auto& c : flood)
        table.remove(c.get());
    for (const auto& c : newcomers)
        table.remove(c.get());
    table.remove(&page);
}

TEST(Admission, OutOfThreadsRoomIsOnItsWayUntilTheClosedOneHasEndedAndNoneIsLeft) {
    // A newcomer waiting for a thread may wait only while a closed
    // connection is still giving its own back, or one more can be closed.
    ConnectionTable table(AdmissionLimits{16, 1 << 20});
    FakeConnection idler(idle(kWaiting, 1));
    FakeConnection working(idle(kHandling, 0));
    table.add(&idler);
    table.add(&working);
    EXPECT_TRUE(table.freeOne());
    EXPECT_TRUE(table.freeOne());
    EXPECT_EQ(idler.cuts, 1);
    EXPECT_EQ(working.cuts, 0);
    table.remove(&idler);
    EXPECT_FALSE(table.freeOne());
    table.remove(&working);
}

TEST(Admission, GrowthWaitsForTheBytesOfAClosedConnectionToBeFreed) {
    // A closed connection's bytes leave the budget at once but stay in memory
    // until its thread ends: whoever grows into them waits for that end.
    ConnectionTable table(AdmissionLimits{16, 1000});
    FakeConnection old(idle(kWaiting, 1));
    FakeConnection writer(idle(kHandling, 5, true));
    table.add(&old);
    table.add(&writer);
    std::size_t heldByOld = 0, heldByWriter = 0;
    table.charge(&old, heldByOld, 900);
    std::atomic<bool> ended{false};
    std::thread oldThread([&] {
        // Cut: only the writer's bytes are left in the budget.
        while (table.heldBytes() != 500)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = true;
        table.remove(&old);
    });
    table.charge(&writer, heldByWriter, 500);
    EXPECT_TRUE(ended);
    EXPECT_EQ(old.cuts, 1);
    oldThread.join();
    // With nothing left to free, growth past the budget does not wait.
    auto start = std::chrono::steady_clock::now();
    table.charge(&writer, heldByWriter, 5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    table.remove(&writer);
}

TEST(Admission, AMessageGrowsOnlyWithinTheBudgetClosingIdleHoldersFirst) {
    ConnectionTable table(AdmissionLimits{16, 1000});
    FakeConnection idleHolder(idle(kWaiting, 1));
    FakeConnection idleEmpty(idle(kWaiting, 0));
    FakeConnection channel(idle(kChannel, 2));
    FakeConnection other(idle(kChannel, 3));
    for (auto* c : {&idleHolder, &idleEmpty, &channel, &other})
        table.add(c);
    std::size_t heldByIdle = 0, heldByChannel = 0, heldByOther = 0;
    table.charge(&idleHolder, heldByIdle, 600);

    EXPECT_TRUE(table.tryCharge(&channel, heldByChannel, 400, 0));
    EXPECT_EQ(table.heldBytes(), 1000u);
    // Past the budget: the idle connection that holds bytes goes, not the empty one.
    EXPECT_TRUE(table.tryCharge(&channel, heldByChannel, 900, 0));
    EXPECT_EQ(idleHolder.cuts, 1);
    EXPECT_EQ(idleEmpty.cuts, 0);
    EXPECT_EQ(table.heldBytes(), 900u);
    // Nothing idle holds anything: refused, and nothing changes.
    EXPECT_FALSE(table.tryCharge(&other, heldByOther, 200, 0));
    EXPECT_EQ(heldByOther, 0u);
    EXPECT_EQ(table.heldBytes(), 900u);
    EXPECT_EQ(channel.cuts + other.cuts + idleEmpty.cuts, 0);
    // A small one is never refused: the channel that holds bytes goes for
    // it, never the one that grows.
    EXPECT_TRUE(table.tryCharge(&other, heldByOther, 200, 256));
    EXPECT_EQ(channel.cuts, 1);
    EXPECT_EQ(other.cuts, 0);
    EXPECT_EQ(table.heldBytes(), 200u);
    // Where nothing else may be closed, it gets through anyway.
    FakeConnection working(idle(kHandling, 0));
    table.add(&working);
    std::size_t heldByWorking = 0;
    table.charge(&working, heldByWorking, 800);
    EXPECT_FALSE(table.tryCharge(&other, heldByOther, 300, 0));
    EXPECT_TRUE(table.tryCharge(&other, heldByOther, 250, 256));
    EXPECT_EQ(table.heldBytes(), 1050u);
    EXPECT_EQ(working.cuts + other.cuts, 0);
    // Giving back always succeeds.
    EXPECT_TRUE(table.tryCharge(&other, heldByOther, 0, 0));
    table.remove(&working);
    for (auto* c : {&idleHolder, &idleEmpty, &channel, &other})
        table.remove(c);
    EXPECT_EQ(table.heldBytes(), 0u);
}
