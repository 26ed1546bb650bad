#pragma once

#include "platform/linux/wayland/wayland_input_map.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace companion {

// One remote-control session of the desktop portal (RemoteDesktop with a
// ScreenCast stream per monitor), on the user's session bus. The portal's
// answers arrive on a thread of its own; the input calls never wait for the
// portal to answer.
class PortalSession {
public:
    // Null when there is no session bus or no RemoteDesktop portal answers
    // in time. `tokenFile` keeps the portal's restore token where it offers one.
    static std::unique_ptr<PortalSession> open(std::string tokenFile);
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Called on the portal thread when a started session ends from the
    // desktop's side (the user stopped sharing, the portal went away).
    void setClosedHandler(std::function<void()> handler);

    // Called on the portal thread each time a session starts.
    void setStartedHandler(std::function<void()> handler);

    // Asks the user for a session, unless one is running or being asked for.
    void requestSession();

    // Ends the running session from this side; no closed handler runs.
    void closeSession();

    // The running session's streams and a number that changes with each new
    // session; throws when no session runs.
    std::vector<PortalStream> streams(std::uint64_t* generation);

    // Input into the running session; each throws when none runs. While a
    // session is being asked for, each waits a little for it.
    void moveTo(std::uint32_t stream, double x, double y);
    void moveBy(double dx, double dy);
    void button(std::int32_t evdevButton, bool press);
    void wheel(int steps);
    void keysym(std::uint32_t sym, bool press);
    void keycode(std::uint32_t evdevCode, bool press);

    // Whether a session runs.
    bool running();

    struct Impl;

private:
    explicit PortalSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace companion
