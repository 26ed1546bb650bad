/*
 * Runs a desktop portal remote-control session as a chain of asynchronous requests, where the
 * answer to each picks the next step or ends the attempt. Asking for a session only marks it as
 * asked for and wakes the bus thread, which sends the first request. The phase, the session handle
 * and the flags share the bus's mutex, and a condition variable wakes input calls waiting for the
 * phase to change. Outcomes are handed to the bus to report once the lock is free. Input calls
 * check the phase, then leave building and sending their message to the input queue.
 */
#include "platform/linux/wayland/portal_session.h"

#include "base/log.h"
#include "platform/linux/wayland/portal_bus.h"
#include "platform/linux/wayland/portal_input.h"
#include "platform/linux/wayland/portal_request.h"
#include "platform/linux/wayland/restore_token.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace companion {

namespace {

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// The device values are bits of one mask, so keyboard and pointer together make 1 | 2 = 3.
constexpr std::uint32_t kDeviceKeyboard = 1;
constexpr std::uint32_t kDevicePointer = 2;
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// Input that arrives while the portal sets a session up (a few milliseconds
// on KDE) waits for it; a user still reading a consent dialog is not waited
// for: once this long after the ask, input fails at once.
constexpr auto kAskWait = std::chrono::milliseconds(1500);

// Stands in where a request has no arguments or options to add; 0 counts as success, as with
// sd-bus calls.
int appendNothing(sd_bus_message*) {
    return 0;
}

// Why the portal's version could not be read, in a few words.
std::string versionFailure(int r, const sd_bus_error& error) {
    // A timeout is told by the negative errno, the cases below by the name of the D-Bus error.
    if (r == -ETIMEDOUT) return "the desktop portal does not answer";
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        return "no desktop portal on the session bus";
    return "the desktop portal offers no remote control";
}

}  // namespace

// Everything the bus thread and the callers share. `tokenFile` and `version` are set before the
// bus thread starts and only read afterwards.
struct PortalSession::Impl {
    // requestSession() goes from Idle to Asking, publish() from Asking to Running, and
    // clearSession() from either back to Idle.
    enum class Phase { Idle, Asking, Running };

    // Must stay declared before `request` and `input`: members are initialised in declaration
    // order, and both bind to *bus.
    std::unique_ptr<PortalBus> bus;
    PortalRequest request{*bus};
    PortalInput input{*bus};
    std::string tokenFile;
    std::uint32_t version = 1;
    Events events;
    Phase phase = Phase::Idle;
    // Set while an ask waits for the bus thread to send its first request.
    bool wanted = false;
    // Whether the missing session has already been reported by a throw; a new ask or a session
    // start resets it.
    bool noSessionSaid = false;
    std::chrono::steady_clock::time_point askDeadline;
    std::condition_variable phaseChanged;
    // The portal's object path for the session, empty until CreateSession is answered.
    std::string session;
    sd_bus_slot* closedSlot = nullptr;

    explicit Impl(std::unique_ptr<PortalBus> b) : bus(std::move(b)) {}
    ~Impl() { sd_bus_slot_unref(closedSlot); }

    std::mutex& mutex() { return bus->mutex(); }

    // Each pass of the bus thread, under the lock.
    void turn() {
        // Requests are sent from here, not from requestSession(), so the caller never waits for
        // the portal.
        if (wanted) {
            wanted = false;
            createSession();
        }
        // The close goes out first, because endRunning() empties the handle that sendClose()
        // needs.
        if (phase == Phase::Running && events.compositorLost && events.compositorLost()) {
            sendClose();
            endRunning(Ended::DesktopGone);
        }
    }

    // An ask whose `wanted` is still set has sent nothing to the old portal, so it is kept and
    // turn() sends it later.
    void ownerChanged() {
        // A portal that went away took its sessions along.
        if (phase == Phase::Running)
            endRunning(Ended::DesktopGone);
        else if (phase == Phase::Asking && !wanted)
            refuse("the desktop portal went away");
    }

    // The common way back to Idle. It reports nothing, so each caller chooses its own event, or
    // none as closeSession() does. The notify releases input calls still waiting for an answer.
    void clearSession() {
        phase = Phase::Idle;
        session.clear();
        request.cancel();
        closedSlot = sd_bus_slot_unref(closedSlot);
        phaseChanged.notify_all();
    }

    // The event is put off until the lock is free: a handler that called requestSession() from
    // here would block on the mutex already held.
    void endRunning(Ended how) {
        clearSession();
        bus->later([this, how] {
            if (events.ended) events.ended(how);
        });
    }

    // The reason is logged here, so the event carries an empty note.
    void refuse(const std::string& why) {
        clearSession();
        logLine("\u26A0\uFE0F Remote control session not granted on this desktop: " + why);
        bus->later([this] {
            if (events.refused) events.refused({});
        });
    }

    // The same failure means different things by phase: a running session has ended, while one
    // still being asked for was refused. `why` is used only in the second case.
    void endSession(const std::string& why) {
        if (phase == Phase::Running)
            endRunning(Ended::ByDesktop);
        else
            refuse(why);
    }

    // `data` is the Impl that watchClosed() registered. Returning 0 lets sd-bus go on to other
    // handlers of the message.
    static int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<Impl*>(data)->endSession("the desktop closed the session");
        return 0;
    }

    using Step = void (Impl::*)(const PortalResults&);

    // `step` runs only on a granted answer. The callers' lambdas capture locals by reference, so
    // they rely on being run before send() returns.
    void ask(const char* interface, const char* method, const PortalRequest::Append& args,
             const PortalRequest::Append& options, Step step) {
        auto failure = request.send(interface, method, args, options,
                                    [this, step](const PortalResults* results, const std::string& why) {
                                        answered(results, why, step);
                                    });
        // A request that could not be sent ends the attempt the same way as one answered with a
        // failure.
        if (failure) endSession(*failure);
    }

    // Null results mean there is no answer to read, and `why` tells the cause. Response 0 is
    // success and 1 the user's refusal; anything else, including the default 2 of PortalResults,
    // counts as refused by the portal.
    void answered(const PortalResults* results, const std::string& why, Step step) {
        if (results == nullptr)
            endSession(why);
        else if (results->response == 1)
            endSession("the user declined");
        else if (results->response != 0)
            endSession("the portal refused the request");
        else
            (this->*step)(*results);
    }

    void createSession() {
        // The token only goes into the request; the handle used from then on is the one in the
        // answer.
        const std::string sessionToken = portalToken();
        ask(kRemoteDesktop, "CreateSession", appendNothing,
            [&](sd_bus_message* m) {
                return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str());
            },
            &Impl::selectDevices);
    }

    void watchClosed() {
        // Dropping the slot removes the match of an earlier session, so its Closed cannot end this
        // one.
        closedSlot = sd_bus_slot_unref(closedSlot);
        // Only the portal itself may end the session: any program of this
        // user can send a signal that looks like its Closed.
        sd_bus_match_signal(bus->bus(), &closedSlot, bus->portalOwner().c_str(), session.c_str(),
                            kSessionInterface, "Closed", onClosed, this);
    }

    // The Closed signal is watched before the next request goes out, so a session closed while the
    // user is still deciding ends the ask too.
    void selectDevices(const PortalResults& created) {
        session = created.sessionHandle;
        if (session.empty()) return endSession("the portal gave no session");
        watchClosed();
        // No token, or an unusable one, becomes an empty string, and the option is then left out
        // below.
        const std::string restoreToken = version >= 2 ? readRestoreToken(tokenFile).value_or("") : "";
        ask(kRemoteDesktop, "SelectDevices",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); },
            [&](sd_bus_message* m) {
                int r = sd_bus_message_append(m, "{sv}", "types", "u", kDeviceKeyboard | kDevicePointer);
                // Portals before version 2 reject options they do not know.
                if (r >= 0 && version >= 2)
                    r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked);
                if (r >= 0 && !restoreToken.empty())
                    r = sd_bus_message_append(m, "{sv}", "restore_token", "s", restoreToken.c_str());
                // Each append runs only if those before it succeeded, so the first error is the
                // one returned.
                return r;
            },
            &Impl::selectSources);
    }

    // Works on the same session handle as the device request, so the screen streams and the input
    // belong to one session. Its answer holds nothing needed here.
    void selectSources(const PortalResults&) {
        ask(kScreenCast, "SelectSources",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); },
            [&](sd_bus_message* m) {
                int r = sd_bus_message_append(m, "{sv}", "types", "u", kSourceMonitor);
                if (r >= 0) r = sd_bus_message_append(m, "{sv}", "multiple", "b", 1);
                return r;
            },
            &Impl::start);
    }

    // This answer brings the streams, the granted devices and perhaps a new restore token, all
    // read by started().
    void start(const PortalResults&) {
        ask(kRemoteDesktop, "Start",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "os", session.c_str(), ""); },
            appendNothing, &Impl::started);
    }

    void started(const PortalResults& results) {
        // Stored before the devices are checked, so the token is kept even if the session is then
        // turned down. A failed write is only logged and does not stop the session.
        if (!results.restoreToken.empty()) {
            if (auto failure = writeRestoreToken(tokenFile, results.restoreToken))
                logLine("\u26A0\uFE0F Remote control session not remembered: " + *failure);
        }
        const std::uint32_t both = kDevicePointer | kDeviceKeyboard;
        // Both bits are needed: a grant of 1 gives 1 & 3 = 1 and is turned down, while 7 gives 3
        // and passes. A portal that does not say which devices it granted is accepted.
        if (results.devices && (*results.devices & both) != both) return refuseWithoutInput();
        // The monitors of this moment take a round trip to the compositor:
        // read them with the lock free, then publish the session whole.
        bus->later([this, handle = session, streams = results.streams] { publish(handle, streams); });
    }

    // The portal has already started this session, so it must be closed there, and before
    // clearSession() forgets the handle. The note travels with the event instead of being logged
    // here.
    void refuseWithoutInput() {
        sendClose();
        clearSession();
        bus->later([this] {
            if (events.refused)
                events.refused("\u26A0\uFE0F Remote control session has no pointer or keyboard: turn on \"Allow "
                               "remote interaction\" in the desktop's sharing dialog");
        });
    }

    // On the bus thread, with the lock free.
    void publish(const std::string& handle, const std::vector<PortalStream>& streams) {
        auto layout = std::make_shared<SessionLayout>();
        layout->streams = streams;
        if (events.monitors) layout->monitors = events.monitors();
        {
            std::lock_guard lock(mutex());
            // Ended, or replaced, while the monitors were read.
            if (phase != Phase::Asking || session != handle) return;
            // Runs under the lock and before the phase changes, so no input call can find a
            // running session without its layout. Unlike the other outcome events, this handler
            // must not call session methods that take the mutex.
            if (events.layout) events.layout(layout);
            phase = Phase::Running;
            noSessionSaid = false;
            phaseChanged.notify_all();
            logStarted(*layout);
        }
        // Outside the locked block, so the handler may use the session at once.
        if (events.started) events.started();
    }

    static void logStarted(const SessionLayout& layout) {
        logf("\U0001F5A5\uFE0F Remote control session started on this desktop: {} monitor stream(s)",
             layout.streams.size());
        // Monitors left out of the grant do not stop the session; their names are only listed in a
        // warning.
        std::vector<std::string> left = monitorsWithoutStream(layout);
        if (left.empty()) return;
        std::string names;
        for (const std::string& name : left)
            names += (names.empty() ? "" : ", ") + inertText(name);
        logLine("\u26A0\uFE0F Monitor(s) not shared in the remote control session: " + names);
    }

    // Under the lock.
    void sendClose() {
        // Sends without expecting a reply, so the lock is not held for a round trip. The message
        // pointer starts null because the unref below also runs when creating it failed.
        if (session.empty()) return;
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus->bus(), &call, PortalBus::kPortal, session.c_str(), kSessionInterface,
                                           "Close") >= 0 &&
            sd_bus_message_set_expect_reply(call, 0) >= 0)
            sd_bus_send(bus->bus(), call, nullptr);
        sd_bus_message_unref(call);
    }

    // Under the lock: the running session's handle, or empty when none runs.
    std::string inputSession(std::unique_lock<std::mutex>& lock) {
        // The deadline counts from the ask, not from this call: input 400 ms after the ask waits
        // at most 1100 ms more, and input after 2 seconds does not wait. In the other phases the
        // wait returns at once.
        phaseChanged.wait_until(lock, askDeadline, [&] { return phase != Phase::Asking; });
        if (phase == Phase::Running) return session;
        // The exchange lets one call throw; the following ones return empty quietly until the flag
        // is reset.
        if (!std::exchange(noSessionSaid, true)) throw std::runtime_error("no remote control session on this desktop");
        return {};
    }

    // `target`: the button or key pressed or released, empty for the rest.
    template <typename Fill>
    bool notify(const char* method, bool wait, Fill&& fill, std::string target = {}) {
        // The lock is held from the phase check until input.call() takes it over, so the session
        // cannot end in between. The builder owns copies of the handle and of `fill`, but keeps
        // `method` as a bare pointer, which therefore has to be a string literal.
        std::unique_lock lock(mutex());
        std::string handle = inputSession(lock);
        if (handle.empty()) return false;
        input.call(
            lock, method,
            [handle, method, fill](sd_bus* b, sd_bus_message** m) {
                int r = sd_bus_message_new_method_call(b, m, PortalBus::kPortal, PortalBus::kPortalPath,
                                                       kRemoteDesktop, method);
                if (r >= 0) r = sd_bus_message_append(*m, "o", handle.c_str());
                // An empty options dictionary; the session handle and this come before the
                // arguments that `fill` appends.
                if (r >= 0) r = sd_bus_message_append(*m, "a{sv}", 0);
                if (r >= 0) r = fill(*m);
                return r;
            },
            wait, std::move(target));
        return true;
    }
};

// The portal is probed with blocking calls first, and the bus thread starts only once the portal
// has proved usable and the callbacks are in place.
std::unique_ptr<PortalSession> PortalSession::open(std::string tokenFile, std::string* why) {
    std::unique_ptr<PortalBus> bus = PortalBus::open(why);
    if (!bus) return nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::uint32_t version = 0;
    int r = sd_bus_get_property_trivial(bus->bus(), PortalBus::kPortal, PortalBus::kPortalPath, kRemoteDesktop,
                                        "version", &error, 'u', &version);
    // The text is made before the error is freed, since it is chosen by the error's name.
    if (r < 0) *why = versionFailure(r, error);
    sd_bus_error_free(&error);
    if (r < 0) return nullptr;
    // A portal that falls back to a back end of another desktop offers the
    // interface with no devices: remote control would never start there.
    std::uint32_t devices = 0;
    r = sd_bus_get_property_trivial(bus->bus(), PortalBus::kPortal, PortalBus::kPortalPath, kRemoteDesktop,
                                    "AvailableDeviceTypes", &error, 'u', &devices);
    // Both bits must be there: 7 & 3 = 3 passes, 2 & 3 = 2 does not.
    const bool usable = r >= 0 && (devices & (kDeviceKeyboard | kDevicePointer)) == (kDeviceKeyboard | kDevicePointer);
    if (r < 0)
        *why = versionFailure(r, error);
    else if (!usable)
        *why = "the desktop portal offers no pointer or keyboard";
    sd_bus_error_free(&error);
    if (!usable) return nullptr;
    auto impl = std::make_unique<Impl>(std::move(bus));
    impl->tokenFile = std::move(tokenFile);
    impl->version = version;
    // Stays valid after the unique_ptr is moved below, because moving it does not move the Impl.
    Impl* raw = impl.get();
    {
        std::lock_guard lock(raw->mutex());
        raw->bus->onTurn([raw] { raw->turn(); });
        // Outside a running session -1 is given, so the compositor's descriptor is watched only
        // while its loss matters.
        raw->bus->watch([raw] {
            return raw->phase == Impl::Phase::Running && raw->events.compositorFd ? raw->events.compositorFd() : -1;
        });
        raw->bus->onOwnerChanged([raw] { raw->ownerChanged(); });
    }
    if (!raw->bus->start()) {
        *why = "the desktop portal cannot be watched";
        return nullptr;
    }
    return std::unique_ptr<PortalSession>(new PortalSession(std::move(impl)));
}

PortalSession::PortalSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The bus thread runs for the rest of the process, like the session.
PortalSession::~PortalSession() {
    (void)impl_.release();
}

// Reported events read these functions with the lock free, so replacing them later could race with
// the bus thread.
void PortalSession::setEvents(Events events) {
    std::lock_guard lock(impl_->mutex());
    impl_->events = std::move(events);
}

void PortalSession::closeSession() {
    std::unique_lock lock(impl_->mutex());
    if (impl_->phase != Impl::Phase::Running) return;
    // Copied because clearSession() empties the member. Clearing first also turns new input away
    // before the Close is queued. An ask still under way is left alone.
    std::string session = impl_->session;
    impl_->clearSession();
    // Behind the input already queued, which is often a release.
    impl_->input.call(
        lock, "Close",
        [session](sd_bus* b, sd_bus_message** m) {
            return sd_bus_message_new_method_call(b, m, PortalBus::kPortal, session.c_str(), kSessionInterface,
                                                  "Close");
        },
        false);
}

void PortalSession::requestSession() {
    std::lock_guard lock(impl_->mutex());
    if (impl_->phase != Impl::Phase::Idle) return;
    // Asking from now on, so that input arriving meanwhile waits for the session.
    impl_->phase = Impl::Phase::Asking;
    impl_->wanted = true;
    impl_->noSessionSaid = false;
    // One deadline for the whole ask, shared by every input call that waits on it.
    impl_->askDeadline = std::chrono::steady_clock::now() + kAskWait;
    impl_->bus->wake();
}

bool PortalSession::running() {
    std::lock_guard lock(impl_->mutex());
    return impl_->phase == Impl::Phase::Running;
}

// Waits and throws just as an input call does, but sends nothing.
bool PortalSession::awaitSession() {
    std::unique_lock lock(impl_->mutex());
    return !impl_->inputSession(lock).empty();
}

bool PortalSession::moveTo(std::uint32_t stream, double x, double y) {
    // Not waited for: a burst of moves flows at the portal's pace.
    return impl_->notify(
        "NotifyPointerMotionAbsolute", false,
        [=](sd_bus_message* m) { return sd_bus_message_append(m, "udd", stream, x, y); }, PortalInput::kMove);
}

// Has a target of its own, since an offset, unlike a position, depends on the moves before it.
bool PortalSession::moveBy(double dx, double dy) {
    return impl_->notify(
        "NotifyPointerMotion", false, [=](sd_bus_message* m) { return sd_bus_message_append(m, "dd", dx, dy); },
        PortalInput::kMoveOn);
}

// Only a press waits for the answer. Press and release share one target, such as "button 272".
bool PortalSession::button(std::int32_t evdevButton, bool press) {
    return impl_->notify(
        "NotifyPointerButton", press,
        [=](sd_bus_message* m) { return sd_bus_message_append(m, "iu", evdevButton, press ? 1u : 0u); },
        "button " + std::to_string(evdevButton));
}

bool PortalSession::wheel(int steps) {
    return impl_->notify("NotifyPointerAxisDiscrete", true,
                         [=](sd_bus_message* m) { return sd_bus_message_append(m, "ui", 0u, steps); });
}

// The portal takes the symbol as a signed 32-bit value, hence the cast to match the "i" in the
// signature.
bool PortalSession::keysym(std::uint32_t sym, bool press) {
    return impl_->notify(
        "NotifyKeyboardKeysym", press,
        [=](sd_bus_message* m) {
            return sd_bus_message_append(m, "iu", static_cast<std::int32_t>(sym), press ? 1u : 0u);
        },
        "keysym " + std::to_string(sym));
}

// Does not look at the phase, so it also covers a Close queued by closeSession().
void PortalSession::drainInput() {
    std::unique_lock lock(impl_->mutex());
    impl_->input.drain(lock, std::chrono::seconds(1));
}

// The code is the keymap's keycode less 8, as SeatKeymap::keyFor() gives it. The target's prefix
// keeps keycode 30 apart from keysym 30.
bool PortalSession::keycode(std::uint32_t evdevCode, bool press) {
    return impl_->notify(
        "NotifyKeyboardKeycode", press,
        [=](sd_bus_message* m) {
            return sd_bus_message_append(m, "iu", static_cast<std::int32_t>(evdevCode), press ? 1u : 0u);
        },
        "keycode " + std::to_string(evdevCode));
}

}  // namespace companion
