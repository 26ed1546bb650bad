#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace companion {

// Connections that wait for their peer's next bytes, watched together by one
// thread rather than each by a thread of its own: a thread costs about a
// megabyte under wine, and a program of this user may open thousands of
// connections that never send a byte.
class IdleWait {
public:
    // One waiting connection.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        virtual std::uintptr_t socket() const = 0;
        // Closed meanwhile (for room): it only needs to go.
        virtual bool ended() const = 0;
    };
    // Given, on the watching thread, each waiter whose peer sent bytes, left
    // or failed, and each that ended.
    using Ready = std::function<void(std::unique_ptr<Waiter>)>;

    explicit IdleWait(Ready ready);
    // Ends the watch; waiters still waiting are destroyed.
    ~IdleWait();

    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

    void add(std::unique_ptr<Waiter> waiter);
    // From any thread, with no lock needed: the watch looks at every waiter
    // again (after one was ended).
    void wake();
    std::size_t waiting();

private:
    void watch();

    // A socket whose datagram to itself ends the watch's wait; without one
    // the watch looks again every little while.
    struct Bell;

    Ready ready_;
    std::unique_ptr<Bell> bell_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Waiter>> waiters_;  // under mutex_
    bool stopping_ = false;                         // under mutex_
    std::thread thread_;
};

}  // namespace companion
