#include "platform/linux/desktop_linux.h"
#include "base/log.h"
#include "platform/linux/wayland/compositor_connection.h"
#include "platform/linux/wayland/gnome_display_config.h"
#include "platform/linux/wayland/kde_keyboard_layout.h"
#include "platform/linux/wayland/portal_session.h"
#include "platform/linux/wayland/restore_token.h"
#include "platform/linux/wayland/session_layout.h"
#include "platform/linux/wayland/wayland_input_map.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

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
    WaylandDesktop(std::unique_ptr<CompositorConnection> compositor, std::unique_ptr<PortalSession> portal,
                   DesktopKind kind)
        : compositor_(std::move(compositor)), portal_(std::move(portal)), kind_(kind) {
        portal_->setEvents(portalEvents());
    }

    std::vector<Monitor> monitors() override {
        std::string primary;
        std::vector<Monitor> list = compositor_->monitors(&primary);
        if (kind_ == DesktopKind::Gnome) primary = displayConfig_.primaryConnector();
        for (Monitor& m : list)
            m.IsPrimary = !primary.empty() && m.Name == primary;
        markPrimaryAtOrigin(list);
        endIfUncovered(list);
        return list;
    }

    void moveTo(const Monitor& monitor, std::int32_t x, std::int32_t y) override { movePointer(monitor, x, y); }

    void button(MouseButton button, bool down) override { sendButton(button, down); }

    void wheel(std::int32_t amount) override {
        const int notches = wheelNotches(amount);
        if (notches != 0) portal_->wheel(wheelAxisStepsOf(notches));
    }

    void key(std::uint8_t vk, bool down) override { sendKey(vk, down); }

    // Releases queued for the portal are not waited for when they are
    // sent; at the end they must still reach it, or the compositor keeps
    // the key down.
    void restoreKeyboardMap() override { portal_->drainInput(); }

    std::string ownStopNote() const override {
        return "a Wayland desktop shows no program the keys typed elsewhere; its screen-sharing indicator "
               "stops remote control instead";
    }

    std::string safetyNote() const override {
        return "Hentikan berbagi layar lewat indikator desktop untuk memutus kendali remote.";
    }

    void onOwnStop(std::function<void()> stop) override {
        std::lock_guard lock(mutex_);
        stop_ = std::move(stop);
    }

    void onRefused(std::function<void()> off) override {
        std::optional<std::string> early;
        {
            std::lock_guard lock(mutex_);
            refused_ = off;
            early = std::exchange(refusedEarly_, std::nullopt);
        }
        // Refused before anyone was listening: the answer still counts.
        if (early) switchOff(off, *early);
    }

    void remoteControlAllowed() override {
        releaseOnly_ = false;
        portal_->requestSession();
    }

private:
    PortalSession::Events portalEvents() {
        PortalSession::Events events;
        events.monitors = [this] { return compositor_->monitors(nullptr); };
        events.layout = [this](std::shared_ptr<const SessionLayout> layout) {
            layout_.set(std::move(layout));
            lossesAtStart_ = compositor_->losses();
        };
        events.started = [this] { sessionStarted(); };
        events.ended = [this](PortalSession::Ended how) { sessionEnded(how); };
        events.refused = [this](const std::string& note) { sessionRefused(note); };
        events.compositorLost = [this] { return compositor_->losses() != lossesAtStart_; };
        events.compositorFd = [this] { return compositor_->fd(); };
        return events;
    }

    void movePointer(const Monitor& monitor, std::int32_t x, std::int32_t y) {
        if (!portal_->awaitSession()) return;
        std::shared_ptr<const SessionLayout> layout = layout_.get();
        if (!layout) return;
        std::vector<PixelScale> known;
        const std::vector<Monitor> listed = compositor_->knownMonitors(&known);
        if (endIfUncovered(listed)) return;
        std::vector<PixelScale> scales;
        const std::vector<Monitor> now = monitorsNow(*layout, listed, known, &scales);
        std::optional<PointerPlan> plan =
            planPointer(kind_, now, scales, layout->monitors, layout->streams, monitor, x, y);
        if (!plan)
            throw std::runtime_error("monitor \"" + monitor.Name + "\" has no stream in the remote control session");
        if (!plan->lands)
            throw std::runtime_error("this point of monitor \"" + monitor.Name +
                                     "\" cannot be reached: GNOME drops it beside a scaled monitor unless "
                                     "fractional scaling is on");
        if (!portal_->moveTo(layout->streams[plan->stream].nodeId, plan->absolute.x, plan->absolute.y)) return;
        if (plan->dx != 0 || plan->dy != 0) portal_->moveBy(plan->dx, plan->dy);
    }

    // A session keeps the streams of the monitors it started with: one
    // plugged in later has none (KDE even sends every absolute move where its
    // last stream's monitor was). So a session that no longer covers the
    // monitors is ended, once, and remote control goes off; the next
    // "allowed" asks for one that covers them. True when it ended here.
    bool endIfUncovered(const std::vector<Monitor>& now) {
        std::shared_ptr<const SessionLayout> layout = layout_.get();
        if (!layout || sessionCovers(*layout, now) || !portal_->running()) return false;
        std::function<void()> off;
        {
            std::lock_guard lock(mutex_);
            if (uncovered_ == layout) return true;
            uncovered_ = layout;
            off = refused_;
        }
        // Held input is let go through the session before it ends.
        if (off) off();
        portal_->closeSession();
        logLine("\u26A0\uFE0F Monitors changed: the remote control session no longer covers them and was ended; "
                "allow remote control again for a new one");
        return true;
    }

    void sendButton(MouseButton button, bool press) {
        if (!press && !portal_->running()) return keepRelease(button);
        const std::int32_t code = evdevButton(button);
        bool sent = false;
        try {
            sent = portal_->button(code, press);
        } catch (const std::exception&) {
            // A press the portal may have taken without saying so is let go
            // again: its sender learns it failed and will not release it.
            if (press) letGo([&] { portal_->button(code, false); });
            throw;
        }
        if (!sent && !press) keepRelease(button);
    }

    template <typename Release>
    static void letGo(Release&& release) {
        try {
            release();
        } catch (const std::exception&) {
            // No session left to hold it either.
        }
    }

    void sendKey(std::uint8_t vk, bool press) {
        if (!press && !portal_->running()) return keepRelease(VirtualKey{vk});
        KeyChoice choice = keyChoice(vk, press);
        if (choice.route == KeyChoice::Route::None) return;
        auto send = [&](bool down) {
            return choice.route == KeyChoice::Route::Keysym ? portal_->keysym(choice.code, down)
                                                            : portal_->keycode(choice.code, down);
        };
        bool sent = false;
        try {
            sent = send(press);
        } catch (const std::exception&) {
            if (press) letGo([&] { send(false); });
            throw;
        }
        if (!sent && !press) keepRelease(VirtualKey{vk});
    }

    // The key of `vk` in the compositor's keymap under its active layout; a
    // release goes where its press went, whatever the layout is now.
    KeyChoice keyChoice(std::uint8_t vk, bool press) {
        {
            std::lock_guard lock(mutex_);
            if (!press && heldKeys_[vk].route != KeyChoice::Route::None)
                return std::exchange(heldKeys_[vk], {});
        }
        std::shared_ptr<const SeatKeymap> keymap = compositor_->keymap();
        KeyChoice choice;
        if (keymap) {
            const std::uint32_t layout =
                kdeLayout_ && keymap->layouts() > 1 ? kdeLayout_->current(keymap.get()) : 0;
            if (EvdevKey key = keymap->keyFor(vk, layout); key != kNoKey)
                choice = {KeyChoice::Route::Keycode, key};
        }
        if (choice.route == KeyChoice::Route::None)
            choice = chooseKey(kind_, vk, keymap ? keymap->keys() : std::vector<KeymapKey>{});
        if (press) {
            std::lock_guard lock(mutex_);
            heldKeys_[vk] = choice;
        }
        return choice;
    }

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

    void sessionEnded(PortalSession::Ended how) {
        std::function<void()> stop;
        {
            std::lock_guard lock(mutex_);
            stop = stop_;
        }
        if (stop) stop();
        // KDE keeps pressed what a closed session held, and gives a new
        // session without asking: one is opened only to let go. Elsewhere
        // the releases wait for the next session the user allows, and a
        // compositor that went away holds nothing.
        if (how == PortalSession::Ended::ByDesktop && kind_ == DesktopKind::Kde && hasKeptReleases()) {
            releaseOnly_ = true;
            portal_->requestSession();
        }
    }

    void sessionRefused(const std::string& note) {
        // A session asked for only to let go is no one's permission.
        if (releaseOnly_.exchange(false)) return;
        std::function<void()> off;
        {
            std::lock_guard lock(mutex_);
            off = refused_;
            if (!off) refusedEarly_ = note;
        }
        if (off) switchOff(off, note);
    }

    static void switchOff(const std::function<void()>& off, const std::string& note) {
        off();
        if (!note.empty()) logLine(note);
    }

    std::unique_ptr<CompositorConnection> compositor_;
    std::unique_ptr<PortalSession> portal_;
    const DesktopKind kind_;
    GnomeDisplayConfig displayConfig_;
    SessionLayoutSlot layout_;
    std::atomic<std::uint64_t> lossesAtStart_{0};
    std::mutex mutex_;
    std::function<void()> stop_;
    std::function<void()> refused_;
    std::optional<std::string> refusedEarly_;
    std::vector<Press> keptReleases_;
    std::array<KeyChoice, 256> heldKeys_{};  // where each held code's press went
    std::unique_ptr<KdeKeyboardLayout> kdeLayout_ =
        kind_ == DesktopKind::Kde ? std::make_unique<KdeKeyboardLayout>() : nullptr;
    std::shared_ptr<const SessionLayout> uncovered_;  // the layout ended for that
    std::atomic<bool> releaseOnly_{false};
};

}  // namespace

std::unique_ptr<Desktop> makeWaylandDesktop(std::string* why) {
    auto compositor = std::make_unique<CompositorConnection>();
    if (!compositor->connect()) {
        *why = "the compositor does not answer";
        return nullptr;
    }
    auto portal = PortalSession::open(restoreTokenPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")), why);
    if (!portal) return nullptr;
    PortalSession& session = *portal;
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    auto desktop = std::make_unique<WaylandDesktop>(std::move(compositor), std::move(portal),
                                                    desktopKindFrom(current ? current : ""));
    // Asked now, while the user at the PC is there to answer.
    session.requestSession();
    return desktop;
}

}  // namespace companion
