#pragma once

#include "platform/linux/wayland/session_layout.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace companion {

// One remote-control session of the desktop portal (RemoteDesktop with a
// ScreenCast stream per monitor), on the user's session bus: asking for it,
// its start and end, and the input calls into it. The portal's answers
// arrive on a thread of their own; the events below run there, with no lock
// held.
class PortalSession {
public:
    enum class Ended { ByDesktop, DesktopGone };

    struct Events {
        // The monitors as they are now, for the layout of a session starting.
        std::function<std::vector<Monitor>()> monitors;
        // The layout of a session starting, before any input can use it.
        std::function<void(std::shared_ptr<const SessionLayout>)> layout;
        // A session started.
        std::function<void()> started;
        // A started session ended from the desktop's side.
        std::function<void(Ended)> ended;
        // A session asked for was not granted, or granted without input;
        // `note`, when not empty, is said once remote control is off.
        std::function<void(const std::string& note)> refused;
        // Whether the compositor the session was started on went away;
        // asked under the bus lock, so it must not wait.
        std::function<bool()> compositorLost;
        // The compositor connection's descriptor (-1 for none), watched while
        // a session runs so that its loss is noticed without polling; asked
        // under the bus lock, so it must not wait.
        std::function<int()> compositorFd;
    };

    // Null, with `why` set, when there is no session bus or no RemoteDesktop
    // portal answers in time. `tokenFile` keeps the portal's restore token
    // where it offers one.
    static std::unique_ptr<PortalSession> open(std::string tokenFile, std::string* why);
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Once, before the first session is asked for.
    void setEvents(Events events);

    // Asks the user for a session, unless one is running or being asked for.
    void requestSession();

    // Ends the running session from this side, after the input sent before;
    // no ended event runs.
    void closeSession();

    // Whether a session runs.
    bool running();

    // Input into the running session. Each returns false, having sent
    // nothing, when no session runs; the first such call after a session
    // ended or was asked for throws instead, so that one line says so.
    // While a session is being asked for, a call waits a little for it. A
    // press, a wheel turn or a key waits for the portal's answer and throws
    // when it fails; a release or a move is queued and does not wait (moves
    // queued behind a stalled portal give way to the newest).
    bool awaitSession();
    bool moveTo(std::uint32_t stream, double x, double y);
    bool moveBy(double dx, double dy);
    bool button(std::int32_t evdevButton, bool press);
    bool wheel(int steps);
    bool keysym(std::uint32_t sym, bool press);
    bool keycode(std::uint32_t evdevCode, bool press);
    // Waits a bounded time until the input already queued has been answered.
    void drainInput();

private:
    struct Impl;
    explicit PortalSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace companion
