#include "platform/linux/wayland/portal_session.h"

#include "base/log.h"
#include "platform/linux/wayland/portal_results.h"
#include "platform/linux/wayland/restore_token.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

namespace companion {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
constexpr std::uint64_t kProbeTimeoutUsec = 3'000'000;
constexpr std::uint64_t kInputTimeoutUsec = 2'000'000;
constexpr auto kSilentPause = std::chrono::seconds(1);

constexpr std::uint32_t kDeviceKeyboard = 1;
constexpr std::uint32_t kDevicePointer = 2;
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

struct MessageRef {
    sd_bus_message* m = nullptr;
    ~MessageRef() { sd_bus_message_unref(m); }
};

struct ErrorRef {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~ErrorRef() { sd_bus_error_free(&e); }
};

std::string randomToken() {
    std::random_device random;
    return "companion" + std::to_string(random()) + std::to_string(random());
}

}  // namespace

struct PortalSession::Impl {
    enum class Phase { Idle, Asking, Running };

    sd_bus* bus = nullptr;
    std::string tokenFile;
    std::uint32_t version = 1;
    std::mutex mutex;  // every use of the bus holds it
    Phase phase = Phase::Idle;
    bool wanted = false;
    bool busLost = false;
    bool closedEvent = false;
    bool startedEvent = false;
    std::chrono::steady_clock::time_point silentUntil;
    std::condition_variable phaseChanged;
    std::function<void()> closedHandler;
    std::function<void()> startedHandler;
    std::string session;
    std::vector<PortalStream> sessionStreams;
    std::uint64_t generation = 0;
    sd_bus_slot* responseSlot = nullptr;
    sd_bus_slot* closedSlot = nullptr;
    using Step = void (Impl::*)(const PortalResults&);
    Step nextStep = nullptr;

    ~Impl() {
        sd_bus_slot_unref(responseSlot);
        sd_bus_slot_unref(closedSlot);
        sd_bus_flush_close_unref(bus);
    }

    void run() {
        for (;;) {
            std::unique_lock lock(mutex);
            if (wanted) {
                wanted = false;
                createSession();
            }
            int r = 0;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (r < 0) {
                // Nothing can be asked for on a bus that is gone.
                busLost = true;
                if (phase != Phase::Idle) endSession("the session bus connection was lost");
            }
            bool closed = std::exchange(closedEvent, false);
            bool started = std::exchange(startedEvent, false);
            std::function<void()> onClosed = closedHandler;
            std::function<void()> onStarted = startedHandler;
            int fd = sd_bus_get_fd(bus);
            auto events = static_cast<short>(sd_bus_get_events(bus));
            lock.unlock();
            if (closed && onClosed) onClosed();
            if (started && onStarted) onStarted();
            if (r < 0) return;
            // A short wait also picks up a session asked for meanwhile.
            pollfd p{fd, events, 0};
            ::poll(&p, 1, 100);
        }
    }

    void endSession(const char* why) {
        const bool wasRunning = phase == Phase::Running;
        phase = Phase::Idle;
        session.clear();
        sessionStreams.clear();
        nextStep = nullptr;
        responseSlot = sd_bus_slot_unref(responseSlot);
        closedSlot = sd_bus_slot_unref(closedSlot);
        phaseChanged.notify_all();
        if (wasRunning) {
            closedEvent = true;
        } else {
            logLine(std::string("\u26A0\uFE0F Remote control session not granted on this desktop: ") + why);
        }
    }

    std::string requestPath(const std::string& token) {
        const char* unique = nullptr;
        sd_bus_get_unique_name(bus, &unique);
        std::string sender = unique ? unique + 1 : "";
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(kPortalPath) + "/request/" + sender + "/" + token;
    }

    static int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        PortalResults results;
        Step step = std::exchange(self->nextStep, nullptr);
        self->responseSlot = sd_bus_slot_unref(self->responseSlot);
        if (!readResults(m, results)) {
            self->endSession("the portal's answer could not be read");
        } else if (results.response == 1) {
            self->endSession("the user declined");
        } else if (results.response != 0) {
            self->endSession("the portal refused the request");
        } else if (step != nullptr) {
            (self->*step)(results);
        }
        return 0;
    }

    static int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<Impl*>(data)->endSession("the desktop closed the session");
        return 0;
    }

    // Calls a portal method that answers through a Request object, whose
    // Response signal runs `step`. `fill` adds the arguments before the options.
    template <typename Fill, typename Options>
    void ask(const char* interface, const char* method, Fill&& fill, Options&& options, Step step) {
        const std::string token = randomToken();
        const std::string path = requestPath(token);
        responseSlot = sd_bus_slot_unref(responseSlot);
        if (sd_bus_match_signal(bus, &responseSlot, kPortal, path.c_str(), "org.freedesktop.portal.Request",
                                "Response", onResponse, this) < 0) {
            endSession("cannot watch the portal's answer");
            return;
        }
        MessageRef call;
        ErrorRef error;
        MessageRef reply;
        bool built = sd_bus_message_new_method_call(bus, &call.m, kPortal, kPortalPath, interface, method) >= 0 &&
                     fill(call.m) >= 0 && sd_bus_message_open_container(call.m, 'a', "{sv}") >= 0 &&
                     sd_bus_message_append(call.m, "{sv}", "handle_token", "s", token.c_str()) >= 0 &&
                     options(call.m) >= 0 && sd_bus_message_close_container(call.m) >= 0;
        nextStep = step;
        if (!built || sd_bus_call(bus, call.m, kCallTimeoutUsec, &error.e, &reply.m) < 0) {
            endSession(error.e.message ? error.e.message : "the portal did not answer");
        }
    }

    void createSession() {
        phase = Phase::Asking;
        const std::string sessionToken = randomToken();
        ask(
            kRemoteDesktop, "CreateSession", [](sd_bus_message*) { return 0; },
            [&](sd_bus_message* m) {
                return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str());
            },
            &Impl::selectDevices);
    }

    void selectDevices(const PortalResults& created) {
        session = created.sessionHandle;
        if (session.empty()) return endSession("the portal gave no session");
        closedSlot = sd_bus_slot_unref(closedSlot);
        sd_bus_match_signal(bus, &closedSlot, kPortal, session.c_str(), "org.freedesktop.portal.Session",
                            "Closed", onClosed, this);
        std::string restoreToken = version >= 2 ? readRestoreToken(tokenFile).value_or("") : "";
        ask(
            kRemoteDesktop, "SelectDevices",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); },
            [&](sd_bus_message* m) {
                int r = sd_bus_message_append(m, "{sv}", "types", "u", kDeviceKeyboard | kDevicePointer);
                // Portals before version 2 reject options they do not know.
                if (r >= 0 && version >= 2)
                    r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked);
                if (r >= 0 && !restoreToken.empty())
                    r = sd_bus_message_append(m, "{sv}", "restore_token", "s", restoreToken.c_str());
                return r;
            },
            &Impl::selectSources);
    }

    void selectSources(const PortalResults&) {
        ask(
            kScreenCast, "SelectSources",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); },
            [&](sd_bus_message* m) {
                int r = sd_bus_message_append(m, "{sv}", "types", "u", kSourceMonitor);
                if (r >= 0) r = sd_bus_message_append(m, "{sv}", "multiple", "b", 1);
                return r;
            },
            &Impl::start);
    }

    void start(const PortalResults&) {
        ask(
            kRemoteDesktop, "Start",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "os", session.c_str(), ""); },
            [](sd_bus_message*) { return 0; }, &Impl::started);
    }

    void started(const PortalResults& results) {
        phase = Phase::Running;
        sessionStreams = results.streams;
        ++generation;
        startedEvent = true;
        phaseChanged.notify_all();
        if (!results.restoreToken.empty()) {
            if (auto failure = writeRestoreToken(tokenFile, results.restoreToken))
                logLine("\u26A0\uFE0F Remote control session not remembered: " + *failure);
        }
        logf("\U0001F5A5\uFE0F Remote control session started on this desktop: {} monitor stream(s)",
             sessionStreams.size());
    }

    // Input that arrives while the portal sets a session up (a few
    // milliseconds on KDE) waits for it rather than failing; a user who is
    // still reading a consent dialog is not waited for long.
    void waitWhileAsking(std::unique_lock<std::mutex>& lock) {
        phaseChanged.wait_for(lock, std::chrono::milliseconds(1500), [&] { return phase != Phase::Asking; });
    }

    // Waits for each answer: the portal serves calls concurrently, and
    // without the wait a key's release can overtake its press.
    template <typename Fill>
    void notify(const char* method, Fill&& fill) {
        std::unique_lock lock(mutex);
        waitWhileAsking(lock);
        if (phase != Phase::Running) throw std::runtime_error("no remote control session on this desktop");
        // One timeout is enough to learn that the portal hangs; the messages
        // behind it fail at once for a moment instead of each waiting again.
        if (std::chrono::steady_clock::now() < silentUntil)
            throw std::runtime_error("the desktop portal does not answer");
        MessageRef call;
        MessageRef reply;
        ErrorRef error;
        int r = sd_bus_message_new_method_call(bus, &call.m, kPortal, kPortalPath, kRemoteDesktop, method);
        if (r >= 0) r = sd_bus_message_append(call.m, "o", session.c_str());
        if (r >= 0) r = sd_bus_message_append(call.m, "a{sv}", 0);
        if (r >= 0) r = fill(call.m);
        if (r < 0) throw std::runtime_error(std::string("desktop portal: ") + method + " not sent");
        r = sd_bus_call(bus, call.m, kInputTimeoutUsec, &error.e, &reply.m);
        if (r == -ETIMEDOUT) silentUntil = std::chrono::steady_clock::now() + kSilentPause;
        if (r < 0)
            throw std::runtime_error(std::string("desktop portal: ") + method + ": " +
                                     (error.e.message ? error.e.message : "no answer"));
    }
};

std::unique_ptr<PortalSession> PortalSession::open(std::string tokenFile) {
    auto impl = std::make_unique<Impl>();
    impl->tokenFile = std::move(tokenFile);
    if (sd_bus_open_user(&impl->bus) < 0) return nullptr;
    sd_bus_set_method_call_timeout(impl->bus, kProbeTimeoutUsec);
    ErrorRef error;
    std::uint32_t version = 0;
    if (sd_bus_get_property_trivial(impl->bus, kPortal, kPortalPath, kRemoteDesktop, "version", &error.e, 'u',
                                    &version) < 0)
        return nullptr;
    impl->version = version;
    Impl* raw = impl.get();
    std::unique_ptr<PortalSession> session(new PortalSession(std::move(impl)));
    std::thread([raw] { raw->run(); }).detach();
    return session;
}

PortalSession::PortalSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The portal thread runs for the rest of the process, like the session.
PortalSession::~PortalSession() {
    (void)impl_.release();
}

void PortalSession::setClosedHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->closedHandler = std::move(handler);
}

void PortalSession::setStartedHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->startedHandler = std::move(handler);
}

void PortalSession::closeSession() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->phase != Impl::Phase::Running) return;
    std::string session = impl_->session;
    impl_->closedSlot = sd_bus_slot_unref(impl_->closedSlot);
    impl_->phase = Impl::Phase::Idle;
    impl_->session.clear();
    impl_->sessionStreams.clear();
    MessageRef call;
    if (sd_bus_message_new_method_call(impl_->bus, &call.m, kPortal, session.c_str(), "org.freedesktop.portal.Session",
                                       "Close") >= 0 &&
        sd_bus_message_set_expect_reply(call.m, 0) >= 0)
        sd_bus_send(impl_->bus, call.m, nullptr);
}

void PortalSession::requestSession() {
    std::lock_guard lock(impl_->mutex);
    // Asking from now on, so that input arriving meanwhile waits for the session.
    if (impl_->phase == Impl::Phase::Idle && !impl_->busLost) {
        impl_->phase = Impl::Phase::Asking;
        impl_->wanted = true;
    }
}

bool PortalSession::running() {
    std::lock_guard lock(impl_->mutex);
    return impl_->phase == Impl::Phase::Running;
}

std::vector<PortalStream> PortalSession::streams(std::uint64_t* generation) {
    std::unique_lock lock(impl_->mutex);
    impl_->waitWhileAsking(lock);
    if (impl_->phase != Impl::Phase::Running) throw std::runtime_error("no remote control session on this desktop");
    if (generation) *generation = impl_->generation;
    return impl_->sessionStreams;
}

void PortalSession::moveTo(std::uint32_t stream, double x, double y) {
    impl_->notify("NotifyPointerMotionAbsolute",
                  [&](sd_bus_message* m) { return sd_bus_message_append(m, "udd", stream, x, y); });
}

void PortalSession::moveBy(double dx, double dy) {
    impl_->notify("NotifyPointerMotion",
                  [&](sd_bus_message* m) { return sd_bus_message_append(m, "dd", dx, dy); });
}

void PortalSession::button(std::int32_t evdevButton, bool press) {
    impl_->notify("NotifyPointerButton", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "iu", evdevButton, press ? 1u : 0u);
    });
}

void PortalSession::wheel(int steps) {
    impl_->notify("NotifyPointerAxisDiscrete",
                  [&](sd_bus_message* m) { return sd_bus_message_append(m, "ui", 0u, steps); });
}

void PortalSession::keysym(std::uint32_t sym, bool press) {
    impl_->notify("NotifyKeyboardKeysym", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "iu", static_cast<std::int32_t>(sym), press ? 1u : 0u);
    });
}

void PortalSession::keycode(std::uint32_t evdevCode, bool press) {
    impl_->notify("NotifyKeyboardKeycode", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "iu", static_cast<std::int32_t>(evdevCode), press ? 1u : 0u);
    });
}

}  // namespace companion
