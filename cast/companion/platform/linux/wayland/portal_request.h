#pragma once

#include <systemd/sd-bus.h>

#include "platform/linux/wayland/portal_results.h"

#include <functional>
#include <optional>
#include <string>


namespace companion {

class PortalBus;

// A fresh token for a handle the portal makes on our behalf.
std::string portalToken();

// One portal call that answers through a Request object: the call, with a
// handle token of its own, and the watch for that Request's Response signal,
// taken only from the portal itself. One at a time; every method is called
// under the bus lock.
class PortalRequest {
public:
    // Adds arguments to a call being built; negative on failure.
    using Append = std::function<int(sd_bus_message*)>;
    // Runs on the bus thread under the lock: the results, or null with the
    // failure's text.
    using Answer = std::function<void(const PortalResults* results, const std::string& failure)>;

    explicit PortalRequest(PortalBus& bus) : bus_(bus) {}
    ~PortalRequest();
    PortalRequest(const PortalRequest&) = delete;
    PortalRequest& operator=(const PortalRequest&) = delete;

    // Calls `interface`.`method` with `args`, then an options dictionary
    // holding the handle token and what `options` adds. On success `answer`
    // runs once, when the Response arrives; otherwise the failure's text
    // is returned and nothing runs.
    std::optional<std::string> send(const char* interface, const char* method, const Append& args,
                                    const Append& options, Answer answer);

    // Stops waiting for the Response.
    void cancel();

private:
    static int onResponse(sd_bus_message* m, void* data, sd_bus_error*);
    std::string requestPath(const std::string& token);

    PortalBus& bus_;
    sd_bus_slot* slot_ = nullptr;
    Answer answer_;
};

}  // namespace companion
