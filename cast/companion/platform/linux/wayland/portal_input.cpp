/*
 * Sends input calls strictly one after another: call() queues, sendNext() builds and sends the
 * front one, and onReply() records the outcome, wakes the waiters and sends the next. The queue,
 * inFlight_ and slot_ are shared under the bus lock, which a wait on answered_ gives up so that
 * the bus thread can deliver the reply.
 */
#include "platform/linux/wayland/portal_input.h"

#include "platform/linux/wayland/portal_bus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace companion {

namespace {

// Shorter than kCallerWait by 500 ms, so a hanging portal normally reaches the caller as a
// timed-out reply, which also sets silentUntil_.
constexpr std::uint64_t kInputTimeoutUsec = 2'000'000;
// The bus thread notices a timeout on its next pass.
constexpr auto kCallerWait = std::chrono::milliseconds(2500);
constexpr auto kSilentPause = std::chrono::seconds(1);

}  // namespace

// Shared by the queue and a waiting caller, so either may let go first. Once `done` is set, an
// empty `failure` means success.
struct PortalInput::Call {
    std::string what;
    Build build;
    bool wait = false;
    std::string target;
    bool done = false;
    bool abandoned = false;
    std::string failure;
};

PortalInput::~PortalInput() {
    sd_bus_slot_unref(slot_);
}

// The newest queued call for the target decides: after press, release it is true; after release,
// press it is false and the new release must be queued. The call in flight is not considered.
bool PortalInput::releaseQueued(const std::string& target) const {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it)
        if ((*it)->target == target) return !(*it)->wait;
    return false;
}

void PortalInput::call(std::unique_lock<std::mutex>& lock, std::string what, Build build, bool wait,
                       std::string target) {
    if (!wait && !target.empty() && target != kMove && target != kMoveOn && releaseQueued(target)) return;
    // Only moves at the back go: press, move, move on becomes press, and a move queued before that
    // press stays.
    if (target == kMove)
        while (!queue_.empty() && (queue_.back()->target == kMove || queue_.back()->target == kMoveOn))
            queue_.pop_back();
    // One timeout is enough to learn that the portal hangs; the messages
    // behind it fail at once for a moment instead of each waiting again.
    if (wait && std::chrono::steady_clock::now() < silentUntil_)
        throw std::runtime_error("the desktop portal does not answer");
    auto call = std::make_shared<Call>(Call{std::move(what), std::move(build), wait, std::move(target), false, false, {}});
    queue_.push_back(call);
    // This may already finish the call as "not sent"; the wait below tests `done` before sleeping,
    // so that early notification is not missed.
    if (!inFlight_) sendNext();
    if (!wait) return;
    if (!answered_.wait_for(lock, kCallerWait, [&] { return call->done; })) {
        // Stops sendNext() from sending it if it is still queued; a call already in flight has
        // gone out.
        call->abandoned = true;
        throw std::runtime_error("desktop portal: " + call->what + ": no answer");
    }
    if (!call->failure.empty()) throw std::runtime_error("desktop portal: " + call->what + ": " + call->failure);
}

void PortalInput::drain(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
    answered_.wait_for(lock, limit, [&] { return !inFlight_ && queue_.empty(); });
}

void PortalInput::sendNext() {
    // Goes on past abandoned and unsendable calls, because no reply would come to start the one
    // behind them.
    while (!inFlight_ && !queue_.empty()) {
        std::shared_ptr<Call> next = std::move(queue_.front());
        queue_.pop_front();
        // Its caller gave up waiting: a press that late is better not sent.
        if (next->abandoned) continue;
        sd_bus_message* m = nullptr;
        int r = next->build(bus_.bus(), &m);
        if (r >= 0) r = sd_bus_call_async(bus_.bus(), &slot_, m, onReply, this, kInputTimeoutUsec);
        sd_bus_message_unref(m);
        if (r < 0) {
            next->failure = "not sent";
            next->done = true;
            answered_.notify_all();
            continue;
        }
        inFlight_ = std::move(next);
        bus_.wake();
    }
    if (!inFlight_) answered_.notify_all();  // for drain()
}

int PortalInput::onReply(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<PortalInput*>(data);
    // Cleared before sendNext() below, which stores the next call's slot in the same field.
    self->slot_ = sd_bus_slot_unref(self->slot_);
    std::shared_ptr<Call> call = std::move(self->inFlight_);
    if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
        call->failure = error->message ? error->message : "no answer";
        if (sd_bus_message_get_errno(m) == ETIMEDOUT)
            self->silentUntil_ = std::chrono::steady_clock::now() + kSilentPause;
    }
    call->done = true;
    self->answered_.notify_all();
    self->sendNext();
    return 0;
}

}  // namespace companion
