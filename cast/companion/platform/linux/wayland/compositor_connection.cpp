/*
 * Holds one Wayland client connection, opened on demand, and keeps what the compositor's events
 * say about outputs, their order and the keyboard's keymap. Listeners run only while a method
 * dispatches events under State's mutex; they store into State, and the public methods hand out
 * copies or a shared keymap. monitors() waits for a full round trip, while knownMonitors(),
 * keymap() and keymapTextSince() apply only what has already arrived once connected. A broken
 * connection is torn down completely and a later call opens a new one. fd() and losses() are built
 * not to wait for a call that holds the mutex.
 */
#include "platform/linux/wayland/compositor_connection.h"

#include "platform/linux/wayland/seat_keymap.h"

#include <kde-output-order-v1-client-protocol.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xdg-output-unstable-v1-client-protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>

namespace companion {

namespace {

// The budget of one whole round trip, not of each poll in it. Opening a connection makes two, so
// it can take about twice this long.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(2000);
constexpr auto kRetryPause = std::chrono::milliseconds(1000);

// Keeps the mode size in pixels apart from the logical geometry, because describe() reports the
// logical one where it is known and needs both to work out the pixel scale.
struct Output {
    std::uint32_t global = 0;
    wl_output* output = nullptr;
    zxdg_output_v1* xdgOutput = nullptr;
    std::string name;
    std::int32_t x = 0, y = 0, width = 0, height = 0;          // from wl_output
    std::int32_t transform = 0, scale = 1;
    std::int32_t logicalX = 0, logicalY = 0, logicalWidth = 0, logicalHeight = 0;
    bool hasLogicalPosition = false, hasLogicalSize = false;
};

}  // namespace

struct CompositorConnection::State {
    // Guards everything below except the two atomics, which are also read without it.
    std::mutex mutex;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zxdg_output_manager_v1* xdgManager = nullptr;
    kde_output_order_v1* order = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    // Starts at the clock's epoch, so the first connect() is not held back.
    std::chrono::steady_clock::time_point retryAfter;
    bool failed = false;                    // the connection broke, as opposed to a wait that ran out
    std::atomic<std::uint64_t> losses{0};  // connections that broke
    std::atomic<int> displayFd{-1};        // of the open connection
    std::list<Output> outputs;  // stable addresses: listeners point into it
    bool outputAdded = false;
    std::vector<std::string> orderNames, orderPending;
    std::string keymapText;
    // Not reset by disconnect(), so a caller's `seen` value stays comparable across reconnects: a
    // new connection's keymap continues the count.
    std::uint64_t keymapVersion = 0;  // counts the keymaps announced
    std::uint64_t keymapBuiltFrom = 0;
    std::shared_ptr<const SeatKeymap> seatKeymap;

    ~State() { disconnect(); }

    void disconnect() {
        if (display == nullptr) return;
        // The exchange stands first so that the flag is cleared whatever the display reports; left
        // set, it would make the next orderly close count as a loss. A round trip that merely
        // timed out sets neither condition and is not counted.
        if (std::exchange(failed, false) || wl_display_get_error(display) != 0) ++losses;
        // Every proxy goes before its display: libwayland frees neither for us.
        for (Output& o : outputs) {
            // The xdg_output was made from the wl_output, so it goes first.
            if (o.xdgOutput) zxdg_output_v1_destroy(o.xdgOutput);
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(o.output));
        }
        outputs.clear();
        if (keyboard) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard));
        if (seat) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat));
        if (order) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(order));
        if (xdgManager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(xdgManager));
        if (registry) wl_registry_destroy(registry);
        keyboard = nullptr;
        seat = nullptr;
        order = nullptr;
        xdgManager = nullptr;
        registry = nullptr;
        orderNames.clear();
        orderPending.clear();
        // Withdrawn before wl_display_disconnect() closes the descriptor, so fd() no longer hands
        // out a number that the system may reuse.
        displayFd = -1;
        wl_display_disconnect(display);
        display = nullptr;
    }

    bool connect() {
        // A display error in libwayland is permanent, so a display that has one is replaced, not
        // used again.
        if (display != nullptr && wl_display_get_error(display) == 0) return true;
        disconnect();
        // A compositor that just failed to answer is not waited for again at
        // once: every /health request would queue behind the same timeout.
        if (std::chrono::steady_clock::now() < retryAfter) return false;
        if (!openDisplay()) {
            retryAfter = std::chrono::steady_clock::now() + kRetryPause;
            return false;
        }
        return true;
    }

    bool openDisplay() {
        display = wl_display_connect(nullptr);
        if (display == nullptr) return false;
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &registryListener, this);
        // Globals first, then what binding them announced.
        if (!roundTrip() || !roundTrip()) {
            disconnect();
            return false;
        }
        // Published only after both round trips succeed; until then fd() still answers -1.
        displayFd = wl_display_get_fd(display);
        return true;
    }

    // wl_display_roundtrip waits forever for a compositor that hangs.
    bool roundTrip() {
        // Lives on this stack frame and is written by the callback, so the callback must be
        // destroyed before returning, also after a timeout. Otherwise a late answer would write
        // into a dead frame.
        bool done = false;
        wl_callback* callback = wl_display_sync(display);
        static const wl_callback_listener listener{[](void* data, wl_callback*, std::uint32_t) {
            *static_cast<bool*>(data) = true;
        }};
        wl_callback_add_listener(callback, &listener, &done);
        const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
        bool ok = true;
        while (!done && ok) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            // Each pass gets only the time left: if unrelated events arrive after 300 ms, the next
            // wait is at most 1700 ms. A result of Nothing, such as an interrupted poll, just
            // loops again until the deadline.
            ok = left.count() > 0 && readEvents(static_cast<int>(left.count())) != ReadResult::Failed;
        }
        wl_callback_destroy(callback);
        return ok && wl_display_get_error(display) == 0;
    }

    enum class ReadResult { Failed, Nothing, Read };

    // Connected, with what the compositor already sent applied, without
    // waiting for more; a broken connection is dropped for the next call.
    bool catchUp() {
        if (!connect()) return false;
        if (readEvents(0) != ReadResult::Failed) return true;
        // Sets no retry pause, so the next call may reconnect at once; the pause follows a failed
        // open or a failed round trip in monitors().
        disconnect();
        return false;
    }

    // Dispatches what is queued, then reads from the socket for at most
    // timeoutMs and dispatches that too.
    ReadResult readEvents(int timeoutMs) {
        const ReadResult result = readEventsOnce(timeoutMs);
        // Accumulates until disconnect() consumes it, so a later successful read cannot hide an
        // earlier failure.
        failed |= result == ReadResult::Failed;
        return result;
    }

    ReadResult readEventsOnce(int timeoutMs) {
        // prepare_read refuses while events are queued, so they are dispatched first; polling with
        // events still in memory could wait for nothing. Once it succeeds, every path must either
        // cancel the read or call wl_display_read_events().
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) return ReadResult::Failed;
        // Requests must leave before the poll, or the compositor would never see the one whose
        // answer is awaited. EAGAIN means only that the socket is full; the rest stays buffered
        // for a later flush.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return ReadResult::Failed;
        }
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        int ready = ::poll(&fd, 1, timeoutMs);
        if (ready <= 0) {
            wl_display_cancel_read(display);
            // A timeout or a signal leaves the connection usable, so neither counts as a failure.
            return ready == 0 || errno == EINTR ? ReadResult::Nothing : ReadResult::Failed;
        }
        // This call ends the prepared read even when it fails, so no cancel follows. A hang-up
        // also makes poll() report ready and then surfaces here.
        if (wl_display_read_events(display) < 0) return ReadResult::Failed;
        return wl_display_dispatch_pending(display) >= 0 ? ReadResult::Read : ReadResult::Failed;
    }

    // Binds the interfaces of interest as they are announced. Each version is the lower of the
    // compositor's and the highest the listeners here cover: wl_output offered at 3 is bound at 3,
    // offered at 6 at 4.
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<State*>(data);
        std::string_view kind(interface);
        if (kind == wl_output_interface.name) {
            Output& o = self->outputs.emplace_back();
            self->outputAdded = true;
            o.global = name;
            o.output = static_cast<wl_output*>(
                wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
            // The listener keeps this element's address, which is why the outputs sit in a list
            // and not in a vector.
            wl_output_add_listener(o.output, &outputListener, &o);
            self->watchLogicalGeometry(o);
        } else if (kind == zxdg_output_manager_v1_interface.name) {
            self->xdgManager = static_cast<zxdg_output_manager_v1*>(
                wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
            // Globals come in no fixed order: outputs announced before the manager are caught up
            // here, later ones on their own announcement.
            for (Output& o : self->outputs)
                self->watchLogicalGeometry(o);
        } else if (kind == kde_output_order_v1_interface.name) {
            self->order = static_cast<kde_output_order_v1*>(
                wl_registry_bind(registry, name, &kde_output_order_v1_interface, 1));
            kde_output_order_v1_add_listener(self->order, &orderListener, self);
        } else if (kind == wl_seat_interface.name && self->seat == nullptr) {
            // Only the first seat is bound; others are ignored.
            self->seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
            wl_seat_add_listener(self->seat, &seatListener, self);
        }
    }

    // `name` is the registry's number for the global, not the output's text name. Numbers that
    // belong to no output match nothing and are ignored.
    static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<State*>(data);
        self->outputs.remove_if([&](Output& o) {
            if (o.global != name) return false;
            if (o.xdgOutput) zxdg_output_v1_destroy(o.xdgOutput);
            // The release request exists from wl_output version 3; for older ones only the local
            // proxy can be destroyed.
            if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(o.output)) >= 3)
                wl_output_release(o.output);
            else
                wl_output_destroy(o.output);
            return true;
        });
    }

    void watchLogicalGeometry(Output& o) {
        // Safe to call repeatedly: it does nothing without a manager or when the output already
        // has its xdg_output.
        if (xdgManager == nullptr || o.xdgOutput != nullptr) return;
        o.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgManager, o.output);
        zxdg_output_v1_add_listener(o.xdgOutput, &xdgOutputListener, &o);
    }

    static constexpr wl_registry_listener registryListener{global, globalRemove};

    static constexpr wl_output_listener outputListener{
        [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
           const char*, const char*, std::int32_t transform) {
            auto* o = static_cast<Output*>(data);
            o->x = x;
            o->y = y;
            o->transform = transform;
        },
        [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
            // An output may list several modes; only the current one gives the size.
            if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
            auto* o = static_cast<Output*>(data);
            o->width = width;
            o->height = height;
        },
        [](void*, wl_output*) {},
        [](void* data, wl_output*, std::int32_t factor) { static_cast<Output*>(data)->scale = factor; },
        [](void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name; },
        [](void*, wl_output*, const char*) {},
    };

    static constexpr zxdg_output_v1_listener xdgOutputListener{
        [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
            auto* o = static_cast<Output*>(data);
            o->logicalX = x;
            o->logicalY = y;
            o->hasLogicalPosition = true;
        },
        [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
            auto* o = static_cast<Output*>(data);
            o->logicalWidth = width;
            o->logicalHeight = height;
            o->hasLogicalSize = true;
        },
        [](void*, zxdg_output_v1*) {},
        // wl_output v4 names the output; xdg_output's name serves older compositors.
        [](void* data, zxdg_output_v1*, const char* name) {
            auto* o = static_cast<Output*>(data);
            if (o->name.empty()) o->name = name;
        },
        [](void*, zxdg_output_v1*, const char*) {},
    };

    // Static data members are read before the class is complete: their
    // handlers are named functions, whose bodies see the whole class.
    static void orderOutput(void* data, kde_output_order_v1*, const char* name) {
        static_cast<State*>(data)->orderPending.emplace_back(name);
    }

    static void orderDone(void* data, kde_output_order_v1*) {
        auto* self = static_cast<State*>(data);
        // The collected names replace the old list only when it is complete, so monitors() never
        // takes its primary from a half-received order.
        self->orderNames = std::move(self->orderPending);
        self->orderPending.clear();
    }

    static constexpr kde_output_order_v1_listener orderListener{orderOutput, orderDone};

    // Stores the keymap text and leaves compiling to buildKeymap(). The descriptor belongs to this
    // handler and is closed on every path; a rejected or unmappable keymap leaves the previous
    // text and version in place.
    static void keymapEvent(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* self = static_cast<State*>(data);
        // A keymap larger than any real one is not read.
        constexpr std::uint32_t kMaxKeymap = 4 * 1024 * 1024;
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= kMaxKeymap) {
            void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                const char* text = static_cast<const char*>(map);
                // The announced size includes a terminating NUL, which strnlen drops, and it
                // bounds the scan if there is none: size 5 holding "abcd" and a NUL stores 4
                // characters.
                self->keymapText.assign(text, strnlen(text, size));
                ++self->keymapVersion;
                ::munmap(map, size);
            }
        }
        ::close(fd);
    }

    static constexpr wl_keyboard_listener keyboardListener{
        keymapEvent,
        [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
        [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
        [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
    };

    static void seatCapabilities(void* data, wl_seat* withKeyboard, std::uint32_t capabilities) {
        auto* self = static_cast<State*>(data);
        bool has = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
        // Capabilities can be announced again, so a keyboard already held is kept. Since it is
        // requested only here, its keymap may arrive after openDisplay() has returned.
        if (has && self->keyboard == nullptr) {
            self->keyboard = wl_seat_get_keyboard(withKeyboard);
            wl_keyboard_add_listener(self->keyboard, &keyboardListener, self);
        }
    }

    static constexpr wl_seat_listener seatListener{seatCapabilities, [](void*, wl_seat*, const char*) {}};

    // Compiles at most once per announced version and only on demand: if versions 2 and 3 arrive
    // between two calls, only 3 is compiled. Before the first announcement both counters are 0 and
    // seatKeymap stays null.
    void buildKeymap() {
        if (keymapVersion == keymapBuiltFrom) return;
        // Recorded before compiling, so the same text is not tried again on every call, whatever
        // compile() returns.
        keymapBuiltFrom = keymapVersion;
        seatKeymap = SeatKeymap::compile(keymapText);
    }
};

CompositorConnection::CompositorConnection() : state_(std::make_unique<State>()) {}
CompositorConnection::~CompositorConnection() = default;

bool CompositorConnection::connect() {
    std::lock_guard lock(state_->mutex);
    return state_->connect();
}

namespace {

// Turns the outputs into monitors in the order they were announced. `scales`, if given, is
// refilled in parallel, so entry i belongs to monitor i.
std::vector<Monitor> describe(const std::list<Output>& outputs, std::vector<PixelScale>* scales = nullptr) {
    std::vector<Monitor> list;
    if (scales) scales->clear();
    for (const Output& o : outputs) {
        Monitor m;
        // A position in this list, not a lasting identity: when the first of three outputs goes,
        // the others move from 1 and 2 to 0 and 1.
        m.Index = static_cast<std::int64_t>(list.size());
        m.Name = o.name;
        // Position and size fall back separately, as they arrive in separate events. A 3840x2160
        // mode with a logical size of 1920x1080 is reported as 1920x1080.
        m.Left = o.hasLogicalPosition ? o.logicalX : o.x;
        m.Top = o.hasLogicalPosition ? o.logicalY : o.y;
        m.Width = o.hasLogicalSize ? o.logicalWidth : o.width;
        m.Height = o.hasLogicalSize ? o.logicalHeight : o.height;
        if (scales) scales->push_back(pixelScaleOf(o.width, o.height, m.Width, m.Height, o.transform, o.scale));
        list.push_back(std::move(m));
    }
    return list;
}

}  // namespace

std::vector<Monitor> CompositorConnection::monitors(std::string* primaryName) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.connect()) return {};
    // An output announced in this round trip describes itself in the next.
    s.outputAdded = false;
    // Waiting for the answer ensures that changes the compositor sent before it are applied. A
    // timeout also drops the connection, and the pause below keeps the next caller from waiting
    // just as long.
    if (!s.roundTrip() || (s.outputAdded && !s.roundTrip())) {
        s.disconnect();
        s.retryAfter = std::chrono::steady_clock::now() + kRetryPause;
        return {};
    }
    // The first name in the order is the primary; it is empty if no order was received. On the
    // failure paths above, the caller's string is left untouched.
    if (primaryName) *primaryName = s.orderNames.empty() ? std::string() : s.orderNames.front();
    return describe(s.outputs);
}

std::vector<Monitor> CompositorConnection::knownMonitors(std::vector<PixelScale>* scales) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Waits on the compositor only if a connection must be opened first. On failure `scales` keeps
    // its old contents, so it should be used only with a non-empty result.
    if (!s.catchUp()) return {};
    return describe(s.outputs, scales);
}

std::shared_ptr<const SeatKeymap> CompositorConnection::keymap() {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.catchUp()) return {};
    s.buildKeymap();
    // Shared ownership lets a caller go on using this keymap after a newer one has replaced it
    // here.
    return s.seatKeymap;
}

// `seen` is the caller's own cursor: starting at 0 it gets the first keymap announced, then only
// newer ones. It skips to the latest text if several arrived, and `seen` is unchanged when nothing
// is returned.
std::optional<std::string> CompositorConnection::keymapTextSince(std::uint64_t& seen) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.catchUp() || s.keymapVersion == seen) return std::nullopt;
    seen = s.keymapVersion;
    return s.keymapText;
}

}  // namespace companion

namespace companion {

int CompositorConnection::fd() const {
    // Read without the mutex, so it does not wait behind a round trip; -1 means no open
    // connection.
    return state_->displayFd;
}

std::uint64_t CompositorConnection::losses() {
    std::unique_lock lock(state_->mutex, std::try_to_lock);
    // A call that holds the connection will notice a loss itself.
    if (!lock) return state_->losses;
    State& s = *state_;
    // Reads without waiting, and so also applies pending events. It never opens a connection, and
    // a dropped one leaves `display` null, so the same loss is not counted twice.
    if (s.display != nullptr && s.readEvents(0) == State::ReadResult::Failed) s.disconnect();
    return s.losses;
}

}  // namespace companion
