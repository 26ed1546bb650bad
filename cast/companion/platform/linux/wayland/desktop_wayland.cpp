#include "platform/linux/desktop_linux.h"
#include "platform/linux/wayland/gnome_display_config.h"
#include "platform/linux/wayland/portal_session.h"
#include "platform/linux/wayland/restore_token.h"
#include "platform/linux/wayland/wayland_input_map.h"
#include "platform/linux/wayland/wayland_outputs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace companion {

namespace {

// Evdev button codes (linux/input-event-codes.h).
constexpr std::int32_t kButtonLeft = 0x110;
constexpr std::int32_t kButtonRight = 0x111;
constexpr std::int32_t kButtonMiddle = 0x112;

std::int32_t evdevButton(MouseButton button) {
    switch (button) {
        case MouseButton::Right:
            return kButtonRight;
        case MouseButton::Middle:
            return kButtonMiddle;
        case MouseButton::Left:
            break;
    }
    return kButtonLeft;
}

class WaylandDesktop final : public Desktop {
public:
    WaylandDesktop(std::unique_ptr<WaylandOutputs> outputs, std::unique_ptr<PortalSession> portal,
                   DesktopKind kind)
        : outputs_(std::move(outputs)), portal_(std::move(portal)), kind_(kind) {
        portal_->setStartedHandler([this] { sessionStarted(); });
    }

    std::vector<Monitor> monitors() override {
        std::string primary;
        std::vector<Monitor> list = outputs_->monitors(&primary);
        if (kind_ == DesktopKind::Gnome) primary = displayConfig_.primaryConnector();
        for (Monitor& m : list)
            m.IsPrimary = !primary.empty() && m.Name == primary;
        markPrimaryAtOrigin(list);
        return list;
    }

    void moveTo(const Monitor& monitor, std::int32_t x, std::int32_t y) override {
        std::uint64_t generation = 0;
        std::vector<PortalStream> streams = portal_->streams(&generation);
        std::vector<Monitor> atStart;
        std::vector<Monitor> byStream = streamMonitors(generation, atStart);
        std::optional<PointerPlan> plan = planPointer(kind_, byStream, atStart, streams, monitor, x, y);
        if (!plan)
            throw std::runtime_error("monitor \"" + monitor.Name + "\" has no stream in the remote control session");
        portal_->moveTo(streams[plan->stream].nodeId, plan->absolute.x, plan->absolute.y);
        if (plan->dx != 0 || plan->dy != 0) portal_->moveBy(plan->dx, plan->dy);
    }

    void button(MouseButton button, bool down) override {
        if (!down && !portal_->running()) return keepRelease(button);
        portal_->button(evdevButton(button), down);
    }

    void wheel(std::int32_t amount) override {
        const int notches = wheelNotches(amount);
        if (notches != 0) portal_->wheel(wheelAxisStepsOf(notches));
    }

    void key(std::uint8_t vk, bool down) override {
        if (!down && !portal_->running()) return keepRelease(VirtualKey{vk});
        KeyChoice choice = chooseKey(kind_, vk, outputs_->keymap());
        if (choice.route == KeyChoice::Route::None) return;
        if (choice.route == KeyChoice::Route::Keysym)
            portal_->keysym(choice.code, down);
        else
            portal_->keycode(choice.code, down);
    }

    std::string ownStopNote() const override {
        return "a Wayland desktop shows no program the keys typed elsewhere; its screen-sharing indicator "
               "stops remote control instead";
    }

    void onOwnStop(std::function<void()> stop) override {
        portal_->setClosedHandler([this, stop = std::move(stop)] {
            stop();
            // KDE keeps pressed what a closed session held, and gives a new
            // session without asking: one is opened only to let go. Elsewhere
            // the releases wait for the next session the user allows.
            if (kind_ == DesktopKind::Kde && hasKeptReleases()) {
                releaseOnly_ = true;
                portal_->requestSession();
            }
        });
    }

    void remoteControlAllowed() override {
        releaseOnly_ = false;
        portal_->requestSession();
    }

private:
    // A release with no session to carry it: the compositor may still hold
    // the button or key, so it goes out when a session starts.
    void keepRelease(Press release) {
        std::lock_guard lock(mutex_);
        // Bounded: there are three buttons and 256 key codes.
        for (const Press& kept : keptReleases_)
            if (kept == release) return;
        keptReleases_.push_back(release);
    }

    bool hasKeptReleases() {
        std::lock_guard lock(mutex_);
        return !keptReleases_.empty();
    }

    void sessionStarted() {
        // The layout the portal keeps for the session's streams.
        noteSessionStart();
        std::vector<Press> releases;
        {
            std::lock_guard lock(mutex_);
            releases.swap(keptReleases_);
        }
        for (const Press& release : releases) {
            try {
                this->release(release);
            } catch (const std::exception&) {
                // The session went away again; nothing more can be let go.
            }
        }
        if (releaseOnly_.exchange(false)) portal_->closeSession();
    }

    // The session's monitors as they are now, in the order of its streams:
    // the streams follow their outputs, by name, when the layout changes.
    // `atStart` receives them as they were when the session started.
    std::vector<Monitor> streamMonitors(std::uint64_t generation, std::vector<Monitor>& atStart) {
        std::vector<Monitor> now = outputs_->knownMonitors();
        std::lock_guard lock(mutex_);
        // A move that overtook the start's own note: the layout is the start's.
        if (generation != startGeneration_) {
            monitorsAtStart_ = now;
            startGeneration_ = generation;
        }
        atStart = monitorsAtStart_;
        std::vector<Monitor> ordered;
        for (const Monitor& start : monitorsAtStart_) {
            const std::string& name = start.Name;
            auto it = std::find_if(now.begin(), now.end(), [&](const Monitor& m) { return m.Name == name; });
            // An output gone since the start keeps its place with no size.
            ordered.push_back(it != now.end() ? *it : Monitor{0, name, 0, 0, 0, 0, false});
        }
        return ordered;
    }

    void noteSessionStart() {
        std::uint64_t generation = 0;
        try {
            portal_->streams(&generation);
        } catch (const std::exception&) {
            return;
        }
        std::vector<Monitor> now = outputs_->monitors(nullptr);
        std::lock_guard lock(mutex_);
        monitorsAtStart_ = std::move(now);
        startGeneration_ = generation;
    }

    std::unique_ptr<WaylandOutputs> outputs_;
    std::unique_ptr<PortalSession> portal_;
    const DesktopKind kind_;
    GnomeDisplayConfig displayConfig_;
    std::mutex mutex_;
    std::vector<Monitor> monitorsAtStart_;
    std::uint64_t startGeneration_ = 0;
    std::vector<Press> keptReleases_;
    std::atomic<bool> releaseOnly_{false};
};

}  // namespace

std::unique_ptr<Desktop> makeWaylandDesktop() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || display[0] == '\0') return nullptr;
    auto outputs = std::make_unique<WaylandOutputs>();
    if (!outputs->connect()) return nullptr;
    auto portal = PortalSession::open(restoreTokenPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")));
    if (!portal) return nullptr;
    PortalSession& session = *portal;
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    auto desktop = std::make_unique<WaylandDesktop>(std::move(outputs), std::move(portal),
                                                    desktopKindFrom(current ? current : ""));
    // Asked now, while the user at the PC is there to answer.
    session.requestSession();
    return desktop;
}

}  // namespace companion
