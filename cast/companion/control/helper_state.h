#pragma once

#include "desktop/monitors.h"

#include <mutex>

namespace companion {

// The process-wide state of the helper service. Its one mutex is held only to
// copy a value in or out, never across an enumeration, I/O or injection; the
// fields are private so that no caller can hold it longer.
class HelperState {
public:
    Monitor getActiveMonitor() const {
        std::lock_guard lock(mutex_);
        return activeMonitor_;
    }
    void setActiveMonitor(const Monitor& monitor) {
        std::lock_guard lock(mutex_);
        activeMonitor_ = monitor;
    }
    bool getRemoteAllowed() const {
        std::lock_guard lock(mutex_);
        return remoteAllowed_;
    }
    void setRemoteAllowed(bool allowed) {
        std::lock_guard lock(mutex_);
        remoteAllowed_ = allowed;
    }

private:
    mutable std::mutex mutex_;
    Monitor activeMonitor_;
    bool remoteAllowed_ = true;
};

}  // namespace companion
