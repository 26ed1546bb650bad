#include "platform/linux/wayland/portal_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

namespace companion {

namespace {

constexpr std::uint64_t kProbeTimeoutUsec = 3'000'000;

// Milliseconds until sd-bus's next call timeout, -1 when none is due.
int msUntilTimeout(sd_bus* bus) {
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (until <= nowUsec) return 0;
    return static_cast<int>(std::min<std::uint64_t>((until - nowUsec + 999) / 1000, 60'000));
}

bool fromTheBus(sd_bus_message* m) {
    // Any program on the bus may send this signal straight to us; only the
    // bus itself can send it with this sender.
    const char* sender = sd_bus_message_get_sender(m);
    return sender != nullptr && std::string_view(sender) == "org.freedesktop.DBus";
}

}  // namespace

std::unique_ptr<PortalBus> PortalBus::open(std::string* why) {
    std::unique_ptr<PortalBus> self(new PortalBus);
    if (sd_bus_open_user(&self->bus_) < 0) {
        *why = "no session bus";
        return nullptr;
    }
    sd_bus_set_method_call_timeout(self->bus_, kProbeTimeoutUsec);
    self->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return self;
}

PortalBus::~PortalBus() {
    sd_bus_slot_unref(ownerSlot_);
    sd_bus_flush_close_unref(bus_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PortalBus::wake() {
    std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

int PortalBus::ownerSignal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<PortalBus*>(data);
    if (!fromTheBus(m)) return 0;
    // The body only says that something changed; who owns the name now is
    // asked of the bus.
    const std::string before = self->owner_;
    self->readOwner();
    if (self->owner_ != before && self->ownerChanged_) self->ownerChanged_();
    return 0;
}

void PortalBus::readOwner() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetNameOwner", &error, &reply, "s", kPortal);
    if (r >= 0 && sd_bus_message_read(reply, "s", &owner) >= 0)
        owner_ = owner;
    else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        owner_.clear();
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

bool PortalBus::start() {
    {
        std::lock_guard lock(mutex_);
        // The watch first: an owner that changes meanwhile is not missed.
        const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                                             "DBus',member='NameOwnerChanged',arg0='") +
                                 kPortal + "'";
        if (sd_bus_add_match(bus_, &ownerSlot_, rule.c_str(), ownerSignal, this) < 0) return false;
        readOwner();
    }
    std::thread([this] { run(); }).detach();
    return true;
}

void PortalBus::run() {
    for (;;) {
        std::unique_lock lock(mutex_);
        int r = 0;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        // A bus that is gone has no owner for the portal.
        if (r < 0 && !owner_.empty()) {
            owner_.clear();
            if (ownerChanged_) ownerChanged_();
        }
        if (turn_) turn_();
        std::vector<std::function<void()>> work = std::exchange(later_, {});
        // Nothing arrives on a bus that is gone: only a wake or the watched
        // descriptor brings the next pass.
        pollfd fds[3] = {{r < 0 ? -1 : sd_bus_get_fd(bus_), static_cast<short>(r < 0 ? 0 : sd_bus_get_events(bus_)), 0},
                         {wakeFd_, POLLIN, 0},
                         {watch_ ? watch_() : -1, POLLIN, 0}};
        const int timeoutMs = r < 0 ? -1 : msUntilTimeout(bus_);
        lock.unlock();
        for (auto& w : work)
            w();
        ::poll(fds, 3, timeoutMs);
        std::uint64_t count = 0;
        if (fds[1].revents & POLLIN) (void)!::read(wakeFd_, &count, sizeof count);
    }
}

}  // namespace companion
