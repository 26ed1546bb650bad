#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>


namespace companion {

// The session-bus connection the desktop portal is reached on, and the one
// thread that reads it. Every use of the connection holds mutex(); the
// thread runs signal and reply handlers under it. Work handed to later()
// runs on the thread once the lock is released, so it may call back in.
class PortalBus {
public:
    static constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
    static constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

    // Null, with `why` set, when there is no session bus.
    static std::unique_ptr<PortalBus> open(std::string* why);
    ~PortalBus();
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;

    std::mutex& mutex() { return mutex_; }
    sd_bus* bus() { return bus_; }

    // The portal's unique bus name, empty while no program owns the portal's
    // name: signals are taken only from it. Under the lock.
    const std::string& portalOwner() const { return owner_; }

    // Under the lock: `changed` runs under the lock whenever the portal's
    // owner changes, with the new owner (empty: gone).
    void onOwnerChanged(std::function<void()> changed) { ownerChanged_ = std::move(changed); }

    // Under the lock: `turn` runs under the lock on every pass of the thread.
    // The thread sleeps until there is work: a message or a call's timeout on
    // the bus, a wake(), or input on the descriptor `watch` names (asked
    // under the lock before each sleep; -1 for none).
    void onTurn(std::function<void()> turn) { turn_ = std::move(turn); }
    void watch(std::function<int()> fd) { watch_ = std::move(fd); }

    // Under the lock.
    void later(std::function<void()> work) {
        later_.push_back(std::move(work));
        wake();
    }

    // Has the thread look at the connection again, after a send from
    // another thread.
    void wake();

    // Starts the thread; it runs for the rest of the process. False when
    // the portal's owner cannot be watched.
    bool start();

private:
    PortalBus() = default;
    void run();
    void readOwner();
    static int ownerSignal(sd_bus_message* m, void* data, sd_bus_error*);

    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* ownerSlot_ = nullptr;
    int wakeFd_ = -1;
    std::string owner_;
    std::function<void()> ownerChanged_;
    std::function<void()> turn_;
    std::function<int()> watch_;
    std::vector<std::function<void()>> later_;
};

}  // namespace companion
