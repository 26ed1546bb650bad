#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace companion {

// GNOME keeps the primary flag in mutter's display configuration, not in
// any Wayland protocol. One session-bus connection, opened on first use and
// again after a failure.
class GnomeDisplayConfig {
public:
    GnomeDisplayConfig();
    ~GnomeDisplayConfig();
    GnomeDisplayConfig(const GnomeDisplayConfig&) = delete;
    GnomeDisplayConfig& operator=(const GnomeDisplayConfig&) = delete;

    // The connector name (as wl_output names it) of the primary monitor;
    // empty when mutter does not answer within a second or names none.
    std::string primaryConnector();

private:
    struct Bus;
    std::mutex mutex_;
    std::unique_ptr<Bus> bus_;
    std::chrono::steady_clock::time_point retryAfter_;
};

}  // namespace companion
