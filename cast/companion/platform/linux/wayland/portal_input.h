#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>


namespace companion {

class PortalBus;

// The input calls into a portal session, one in flight at a time: the portal
// serves calls side by side, and a key's release must not overtake its
// press. A caller waits for its own answer, but holds no lock while it
// waits, so a caller that does not wait (a release) is never held up by a
// portal that stalls; its call goes out after those before it.
class PortalInput {
public:
    // Builds the whole call; negative on failure.
    using Build = std::function<int(sd_bus*, sd_bus_message**)>;

    static constexpr const char* kMove = "pointer move";
    static constexpr const char* kMoveOn = "pointer move on";

    explicit PortalInput(PortalBus& bus) : bus_(bus) {}
    ~PortalInput();
    PortalInput(const PortalInput&) = delete;
    PortalInput& operator=(const PortalInput&) = delete;

    // Queues one call, under the bus lock held by `lock`. With `wait`, waits
    // for its answer and throws std::runtime_error when it fails or does not
    // come in time; `what` names the call in that failure. `target` names
    // the button or key a press (waited for) or release (not waited for)
    // acts on: a release already queued, with no press of the same after
    // it, is not queued again, so a stalled portal costs memory only for
    // what can be held. Pointer moves are not waited for: an absolute one
    // (`target` kMove) replaces the moves queued after everything else,
    // since it puts the pointer somewhere new, and a relative one
    // (kMoveOn) follows its absolute one; so at most two moves wait in
    // the queue, and nothing overtakes anything.
    void call(std::unique_lock<std::mutex>& lock, std::string what, Build build, bool wait,
              std::string target = {});

    // Waits, under the bus lock held by `lock`, until every queued call has
    // been answered or `limit` has passed: what the program let go of at its
    // end must reach the portal before the process is gone.
    void drain(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit);

private:
    struct Call;
    bool releaseQueued(const std::string& target) const;
    void sendNext();
    static int onReply(sd_bus_message* m, void* data, sd_bus_error*);

    PortalBus& bus_;
    std::deque<std::shared_ptr<Call>> queue_;
    std::shared_ptr<Call> inFlight_;
    sd_bus_slot* slot_ = nullptr;
    std::condition_variable answered_;
    std::chrono::steady_clock::time_point silentUntil_;
};

}  // namespace companion
