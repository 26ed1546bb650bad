/*
 * Moves the pointer and sends buttons, wheel and keys on a Wayland desktop through a portal
 * session, and reads the monitors from the compositor's outputs. A cursor move combines the
 * portal's current streams with a monitor list kept for that session generation, and planPointer
 * picks the stream and the point on it. Buttons and keys arrive as Windows values and are
 * translated before they are sent. One mutex guards the kept list and the generation numbers that
 * tell when a new session has begun.
 */
#include "desktop_linux.h"
#include "portal_session.h"
#include "restore_token.h"
#include "wayland_input_map.h"
#include "wayland_outputs.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace companion {

namespace {

// Evdev button codes (linux/input-event-codes.h).
constexpr std::int32_t kButtonLeft = 0x110;
constexpr std::int32_t kButtonRight = 0x111;
constexpr std::int32_t kButtonMiddle = 0x112;

class WaylandDesktop final : public Desktop {
public:
    WaylandDesktop(std::unique_ptr<WaylandOutputs> outputs, std::unique_ptr<PortalSession> portal,
                   DesktopKind kind)
        : outputs_(std::move(outputs)), portal_(std::move(portal)), kind_(kind) {}

    std::vector<Monitor> monitors() override {
        std::string primary;
        std::vector<Monitor> list = outputs_->monitors(&primary);
        bool found = false;
        for (Monitor& m : list)
            found |= m.IsPrimary = !primary.empty() && m.Name == primary;
        // Elsewhere no primary flag exists; the one at the origin stands in.
        if (!found)
            for (Monitor& m : list)
                if (m.Left == 0 && m.Top == 0) {
                    m.IsPrimary = true;
                    break;
                }
        return list;
    }

    // Bounds are half-open, so adjoining monitors do not both claim an edge: with Left 0 and Width
    // 1920 a monitor takes x from 0 to 1919, and 1920 falls to a neighbour that starts there.
    void setCursorPos(std::int32_t x, std::int32_t y) override {
        // Without a monitor to aim at, the one under the point takes it.
        for (const Monitor& m : sessionMonitors())
            if (x >= m.Left && x < m.Left + m.Width && y >= m.Top && y < m.Top + m.Height)
                return setCursorPosOn(m, x, y);
        throw std::runtime_error("no monitor at that point");
    }

    void setCursorPosOn(const Monitor& monitor, std::int32_t x, std::int32_t y) override {
        std::uint64_t generation = 0;
        // The generation comes from the same call as the streams, so the monitor list fetched next
        // is matched to the session these streams belong to.
        std::vector<PortalStream> streams = portal_->streams(&generation);
        std::vector<Monitor> atStart = sessionMonitors(generation);
        std::optional<PointerPlan> plan = planPointer(kind_, atStart, streams, monitor, x, y);
        if (!plan)
            throw std::runtime_error("monitor \"" + monitor.Name + "\" has no stream in the remote control session");
        portal_->moveTo(streams[plan->stream].nodeId, plan->absolute.x, plan->absolute.y);
        // The relative part starts from where the absolute move left the cursor, so it has to come
        // second.
        if (plan->dx != 0 || plan->dy != 0) portal_->moveBy(plan->dx, plan->dy);
    }

    void mouseEvent(std::uint32_t flags, std::uint32_t data) override {
        // A closed session's devices are gone, and what they held with them.
        if ((flags & (kMouseLeftDown | kMouseRightDown | kMouseMiddleDown | kMouseWheel)) == 0 &&
            !portal_->running())
            return;
        // Bits are tested one by one, so flags of 0x0006 send a left press and then its release, a
        // whole click in one call.
        if (flags & kMouseLeftDown) portal_->button(kButtonLeft, true);
        if (flags & kMouseLeftUp) portal_->button(kButtonLeft, false);
        if (flags & kMouseRightDown) portal_->button(kButtonRight, true);
        if (flags & kMouseRightUp) portal_->button(kButtonRight, false);
        if (flags & kMouseMiddleDown) portal_->button(kButtonMiddle, true);
        if (flags & kMouseMiddleUp) portal_->button(kButtonMiddle, false);
        if (flags & kMouseWheel) {
            // The amount is signed but travels in an unsigned field: 0xFFFFFF88 becomes -120 again
            // here.
            int steps = wheelSteps(static_cast<std::int32_t>(data));
            if (steps != 0) portal_->wheel(steps);
        }
    }

    void keybdEvent(std::uint8_t vk, std::uint32_t flags) override {
        const bool press = (flags & kKeyUp) == 0;
        // With no session running there is nothing left to release, so the call ends quietly; a
        // press still goes on to the portal.
        if (!press && !portal_->running()) return;
        KeyChoice choice = chooseKey(kind_, vk, outputs_->keymap());
        // A key without a route is dropped before the warm-up, so it sends nothing at all.
        if (choice.route == KeyChoice::Route::None) return;
        warmUpKeyboard();
        if (choice.route == KeyChoice::Route::Keysym)
            portal_->keysym(choice.code, press);
        else
            portal_->keycode(choice.code, press);
    }

    std::string ownStopNote() const override {
        return "a Wayland desktop shows no program the keys typed elsewhere; its screen-sharing indicator "
               "stops remote control instead";
    }

    void onOwnStop(std::function<void()> stop) override { portal_->setClosedHandler(std::move(stop)); }

    void remoteControlAllowed() override { portal_->requestSession(); }

private:
    // The monitors as they were when the session's streams were offered.
    std::vector<Monitor> sessionMonitors(std::uint64_t generation = 0) {
        std::lock_guard lock(mutex_);
        // Generation 0 asks for the list as it stands. Any other value that differs from the kept
        // one reads the monitors anew, once; later calls with that value reuse the copy, so a
        // layout change within a session does not shift the plan.
        if (generation != 0 && generation != monitorsGeneration_) {
            monitorsAtStart_ = monitors();
            monitorsGeneration_ = generation;
        }
        return monitorsAtStart_;
    }

    // The compositor gives a session its virtual keyboard at the first key,
    // and that key can be lost meanwhile: a release of a key nobody holds
    // goes first.
    void warmUpKeyboard() {
        std::uint64_t generation = 0;
        portal_->streams(&generation);
        {
            // The lock covers only the check and the mark, not the portal call below. Marking
            // first means that of several threads with the same generation just one sends the
            // release.
            std::lock_guard lock(mutex_);
            if (generation == keyboardGeneration_) return;
            keyboardGeneration_ = generation;
        }
        portal_->keysym(XKB_KEY_Shift_L, false);
    }

    std::unique_ptr<WaylandOutputs> outputs_;
    std::unique_ptr<PortalSession> portal_;
    const DesktopKind kind_;
    std::mutex mutex_;
    std::vector<Monitor> monitorsAtStart_;
    std::uint64_t monitorsGeneration_ = 0;
    std::uint64_t keyboardGeneration_ = 0;
};

}  // namespace

// Returns null when no Wayland display is named, the outputs cannot be connected or the portal
// cannot be opened, so the caller has to check. An empty WAYLAND_DISPLAY counts as unset.
std::unique_ptr<Desktop> makeWaylandDesktop() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || display[0] == '\0') return nullptr;
    auto outputs = std::make_unique<WaylandOutputs>();
    if (!outputs->connect()) return nullptr;
    auto portal = PortalSession::open(restoreTokenPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")));
    if (!portal) return nullptr;
    // Asked now, while the user at the PC is there to answer.
    portal->requestSession();
    // getenv gives null for an unset variable, hence the empty text in its place below.
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    return std::make_unique<WaylandDesktop>(std::move(outputs), std::move(portal),
                                            desktopKindFrom(current ? current : ""));
}

}  // namespace companion
