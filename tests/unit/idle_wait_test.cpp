/*
 * Tests IdleWait, which watches the sockets of waiting connections and passes a waiter to a
 * handler once its peer does something. Four loopback connections cover the ways a wait can end:
 * bytes arrive, the peer closes, the waiter is marked as ended, or the watch itself is destroyed.
 * The handler notes the names it receives, and every waiter notes its own destruction in a shared
 * record, so the test can tell handed-over waiters from dropped ones.
 */
#include "http/idle_wait.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace companion;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair of loopback sockets: `ours` waits, `peer` speaks.
struct Pair {
    // Connecting before accepting works on one thread, because the system completes a loopback
    // connection as soon as the acceptor listens. Port 0 picks a free port.
    explicit Pair(asio::io_context& context) : ours(context), peer(context) {
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        peer.connect(acceptor.local_endpoint());
        ours = acceptor.accept();
    }
    tcp::socket ours;
    tcp::socket peer;
};

// Names in the order of destruction. The mutex is needed because waiters may be destroyed on a
// thread other than the test's.
struct Record {
    std::mutex mutex;
    std::vector<std::string> destroyed;
};

class TestWaiter final : public IdleWait::Waiter {
public:
    // Takes just the native handle; the socket stays with its Pair. The pairs are declared before
    // the watch and so outlive it.
    TestWaiter(std::string called, tcp::socket& socket, std::shared_ptr<Record> record)
        : name(std::move(called)), handle_(static_cast<std::uintptr_t>(socket.native_handle())), record_(record) {}
    ~TestWaiter() override {
        std::lock_guard lock(record_->mutex);
        record_->destroyed.push_back(name);
    }
    std::uintptr_t socket() const override { return handle_; }
    bool ended() const override { return cut; }

    const std::string name;
    // Atomic because the test sets it while the watch may be reading it through ended().
    std::atomic<bool> cut{false};

private:
    std::uintptr_t handle_;
    std::shared_ptr<Record> record_;
};

}  // namespace

// A waiter is handed over once its peer sends bytes or leaves; one ended
// meanwhile is let go without being handed over; those still waiting go
// with the watch.
TEST(IdleWait, HandsOverWhatPeersWokeAndLetsEndedOnesGo) {
    asio::io_context context;
    Pair speaks(context), leaves(context), cut(context), silent(context);
    auto record = std::make_shared<Record>();
    std::mutex mutex;
    std::vector<std::string> handed;
    std::promise<void> twoHanded;
    // The handler owns the waiter it receives, and letting the parameter go destroys it. The
    // promise is set exactly when the count reaches two, since setting it a second time would
    // throw.
    auto watch = std::make_unique<IdleWait>([&](std::unique_ptr<IdleWait::Waiter> waiter) {
        std::lock_guard lock(mutex);
        handed.push_back(static_cast<TestWaiter&>(*waiter).name);
        if (handed.size() == 2) twoHanded.set_value();
    });
    auto add = [&](const char* name, Pair& pair) {
        auto waiter = std::make_unique<TestWaiter>(name, pair.ours, record);
        // Taken before the move empties the unique_ptr. The pointer is valid only while the watch
        // still holds the waiter, which is why the test uses it for "cut" alone.
        TestWaiter* raw = waiter.get();
        watch->add(std::move(waiter));
        return raw;
    };
    add("speaks", speaks);
    add("leaves", leaves);
    TestWaiter* toCut = add("cut", cut);
    add("silent", silent);
    EXPECT_EQ(watch->waiting(), 4u);

    asio::write(speaks.peer, asio::buffer(std::string("GET")));
    leaves.peer.close();
    auto handedOver = twoHanded.get_future();
    ASSERT_EQ(handedOver.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The flag is set before wake, so that the watch finds it when it looks again. The peer of
    // this waiter stays silent and would not cause a look by itself.
    toCut->cut = true;
    watch->wake();
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         watch->waiting() > 1 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();
    EXPECT_EQ(watch->waiting(), 1u);
    // Destroying the watch lets go of "silent", the last one waiting, before the record is
    // checked.
    watch.reset();

    std::lock_guard lock(mutex);
    // The two wake-ups may be noticed in either order, so the names are sorted before they are
    // compared.
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed, (std::vector<std::string>{"leaves", "speaks"}));
    // Those handed over were the handler's to keep or drop; it dropped them.
    std::lock_guard recorded(record->mutex);
    EXPECT_EQ(record->destroyed.size(), 4u);
    // The first two entries are the waiters that were handed over, in no fixed order. "cut" went
    // at the wake and "silent" with the watch, so their places are fixed.
    EXPECT_EQ(record->destroyed[2], "cut");
    EXPECT_EQ(record->destroyed[3], "silent");
}
