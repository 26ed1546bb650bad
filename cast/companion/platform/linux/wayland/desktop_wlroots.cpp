#include "platform/linux/desktop_linux.h"

#include "base/log.h"
#include "platform/linux/wayland/compositor_connection.h"
#include "platform/linux/wayland/seat_keymap.h"
#include "platform/linux/wayland/sway_ipc.h"
#include "platform/linux/wayland/virtual_input_map.h"

#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wlr-virtual-pointer-unstable-v1-client-protocol.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace companion {

namespace {

constexpr auto kAnswerTimeout = std::chrono::milliseconds(2000);

// Evdev button codes (linux/input-event-codes.h).
std::uint32_t evdevButton(MouseButton button) {
    switch (button) {
        case MouseButton::Right:
            return 0x111;
        case MouseButton::Middle:
            return 0x112;
        case MouseButton::Left:
            break;
    }
    return 0x110;
}

std::uint32_t nowMs() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The keymap a new keyboard gets where the seat has none yet: the same
// defaults (libxkbcommon's, which honour XKB_DEFAULT_LAYOUT and kin) that
// the compositor gives a keyboard it knows nothing about.
std::string defaultKeymapText() {
    std::string text;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context == nullptr) return text;
    if (xkb_keymap* map = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
        if (char* s = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1)) {
            text = s;
            std::free(s);
        }
        xkb_keymap_unref(map);
    }
    xkb_context_unref(context);
    return text;
}

// The program's own view of its keyboard's modifiers: the compositor takes
// a virtual keyboard's modifiers only from what its client says.
class KeyboardState {
public:
    KeyboardState() = default;
    KeyboardState(const KeyboardState&) = delete;
    KeyboardState& operator=(const KeyboardState&) = delete;
    ~KeyboardState() { reset(); }

    bool load(const std::string& text) {
        reset();
        context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (context_ == nullptr) return false;
        xkb_context_set_log_level(context_, XKB_LOG_LEVEL_CRITICAL);
        keymap_ = xkb_keymap_new_from_string(context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap_ != nullptr) state_ = xkb_state_new(keymap_);
        return state_ != nullptr;
    }

    struct Mods {
        std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
    };

    Mods key(std::uint32_t evdevCode, bool down) {
        xkb_state_update_key(state_, evdevCode + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        return mods();
    }

    Mods mods() const {
        return {xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE)};
    }

    // The layout the keys type in now.
    std::uint32_t layout() const { return xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE); }

private:
    void reset() {
        if (state_) xkb_state_unref(state_);
        if (keymap_) xkb_keymap_unref(keymap_);
        if (context_) xkb_context_unref(context_);
        state_ = nullptr;
        keymap_ = nullptr;
        context_ = nullptr;
    }
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
};

// A connection of its own to the compositor that carries the virtual pointer
// and keyboard. Not locked: the desktop holds its lock around every call.
class VirtualDevices {
public:
    ~VirtualDevices() { disconnect(); }

    // Connected, with both managers found; false otherwise.
    bool connect() {
        if (display_ != nullptr && wl_display_get_error(display_) == 0) return true;
        disconnect();
        display_ = wl_display_connect(nullptr);
        if (display_ == nullptr) return false;
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &registryListener, this);
        if (!roundTrip() || seat_ == nullptr || pointerManager_ == nullptr || keyboardManager_ == nullptr) {
            disconnect();
            return false;
        }
        return true;
    }

    zwlr_virtual_pointer_v1* pointer() {
        connectOrThrow();
        if (pointer_ == nullptr)
            pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointerManager_, seat_);
        return pointer_;
    }

    // The keyboard with `keymapText` as its keymap, uploaded when the
    // keyboard is made and again whenever the text changes; `uploaded` says
    // it was just sent.
    zwp_virtual_keyboard_v1* keyboard(const std::string& keymapText, bool* uploaded) {
        connectOrThrow();
        *uploaded = false;
        if (keyboard_ != nullptr && keymapText == uploadedText_) return keyboard_;
        const int fd = ::memfd_create("companion-keymap", MFD_CLOEXEC);
        if (fd < 0) throw std::runtime_error(std::string("keymap: ") + std::strerror(errno));
        const std::size_t size = keymapText.size() + 1;  // with its NUL, as compositors send it
        const bool written = ::write(fd, keymapText.c_str(), size) == static_cast<ssize_t>(size);
        if (!written) {
            ::close(fd);
            throw std::runtime_error("keymap: cannot be written");
        }
        if (keyboard_ == nullptr)
            keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, seat_);
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
        ::close(fd);
        uploadedText_ = keymapText;
        *uploaded = true;
        return keyboard_;
    }

    // Sends what was asked, waiting a bounded time for room in the socket;
    // reads what the compositor sent meanwhile, so that it never fills.
    void send() {
        while (wl_display_flush(display_) < 0) {
            pollfd fd{wl_display_get_fd(display_), POLLOUT, 0};
            if (errno != EAGAIN || ::poll(&fd, 1, static_cast<int>(kAnswerTimeout.count())) <= 0) fail();
        }
        drain();
        if (wl_display_get_error(display_) != 0) fail();
    }

    void disconnect() {
        if (display_ == nullptr) return;
        if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (pointerManager_) zwlr_virtual_pointer_manager_v1_destroy(pointerManager_);
        if (keyboardManager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboardManager_));
        if (seat_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
        if (registry_) wl_registry_destroy(registry_);
        wl_display_flush(display_);
        wl_display_disconnect(display_);
        display_ = nullptr;
        registry_ = nullptr;
        seat_ = nullptr;
        pointerManager_ = nullptr;
        keyboardManager_ = nullptr;
        pointer_ = nullptr;
        keyboard_ = nullptr;
        uploadedText_.clear();
    }

private:
    void connectOrThrow() {
        if (!connect()) throw std::runtime_error("the compositor offers no virtual pointer and keyboard");
    }

    [[noreturn]] void fail() {
        disconnect();
        throw std::runtime_error("the compositor closed the virtual input connection");
    }

    void drain() {
        while (wl_display_prepare_read(display_) != 0)
            if (wl_display_dispatch_pending(display_) < 0) return;
        pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
        if (::poll(&fd, 1, 0) > 0) {
            if (wl_display_read_events(display_) == 0) wl_display_dispatch_pending(display_);
        } else {
            wl_display_cancel_read(display_);
        }
    }

    bool roundTrip() {
        bool done = false;
        wl_callback* callback = wl_display_sync(display_);
        static const wl_callback_listener listener{
            [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(callback, &listener, &done);
        const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
        while (!done && wl_display_get_error(display_) == 0) {
            wl_display_flush(display_);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            while (wl_display_prepare_read(display_) != 0)
                wl_display_dispatch_pending(display_);
            pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                wl_display_cancel_read(display_);
                break;
            }
            if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) break;
        }
        wl_callback_destroy(callback);
        return done;
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<VirtualDevices*>(data);
        const std::string_view kind(interface);
        if (kind == wl_seat_interface.name && self->seat_ == nullptr)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (kind == zwlr_virtual_pointer_manager_v1_interface.name && self->pointerManager_ == nullptr)
            self->pointerManager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(wl_registry_bind(
                registry, name, &zwlr_virtual_pointer_manager_v1_interface, std::min(version, 2u)));
        else if (kind == zwp_virtual_keyboard_manager_v1_interface.name && self->keyboardManager_ == nullptr)
            self->keyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }

    static constexpr wl_registry_listener registryListener{global, [](void*, wl_registry*, std::uint32_t) {}};

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::string uploadedText_;
};

class WlrootsDesktop final : public Desktop {
public:
    explicit WlrootsDesktop(std::unique_ptr<CompositorConnection> compositor)
        : compositor_(std::move(compositor)) {}

    // Once, before the desktop is used: Sway's stop, when this is Sway.
    void watchSway(const char* socketPath) {
        sway_ = SwayStopBinding::open(socketPath ? socketPath : "", [this] { stopPressed(); });
        if (sway_) addStop();
    }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> list = compositor_->monitors(nullptr);
        // wlroots names no primary output.
        markPrimaryAtOrigin(list);
        return list;
    }

    void moveTo(const Monitor& monitor, std::int32_t x, std::int32_t y) override {
        const std::vector<Monitor> now = compositor_->knownMonitors();
        std::optional<VirtualPointerMotion> motion = virtualPointerMotion(now, monitor, x, y);
        if (!motion) throw std::runtime_error("monitor \"" + monitor.Name + "\" is not on this desktop");
        std::lock_guard lock(mutex_);
        zwlr_virtual_pointer_v1* pointer = devices_.pointer();
        zwlr_virtual_pointer_v1_motion_absolute(pointer, nowMs(), motion->x, motion->y, motion->xExtent,
                                                motion->yExtent);
        zwlr_virtual_pointer_v1_frame(pointer);
        devices_.send();
    }

    // The compositor never lets go of a virtual pointer's button by itself,
    // so every press is released through here at every end.
    void button(MouseButton button, bool down) override {
        std::lock_guard lock(mutex_);
        zwlr_virtual_pointer_v1* pointer = devices_.pointer();
        zwlr_virtual_pointer_v1_button(
            pointer, nowMs(), evdevButton(button),
            down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer);
        devices_.send();
    }

    void wheel(std::int32_t amount) override {
        const int notches = wheelNotches(amount);
        if (notches == 0) return;
        const int steps = wheelAxisStepsOf(notches);
        std::lock_guard lock(mutex_);
        zwlr_virtual_pointer_v1* pointer = devices_.pointer();
        zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
        // 15 per step: what a mouse wheel reports through libinput.
        zwlr_virtual_pointer_v1_axis_discrete(pointer, nowMs(), WL_POINTER_AXIS_VERTICAL_SCROLL,
                                              wl_fixed_from_int(15 * steps), steps);
        zwlr_virtual_pointer_v1_frame(pointer);
        devices_.send();
    }

    // A code presses the key it names in the seat's keymap under the layout
    // the program's own state is in; the modifiers the client pressed then
    // decide the character, as the compositor takes them from that state.
    void key(std::uint8_t vk, bool down) override {
        std::lock_guard lock(mutex_);
        followSeatKeymap();
        bool uploaded = false;
        zwp_virtual_keyboard_v1* keyboard = devices_.keyboard(keymapText_, &uploaded);
        if (uploaded) {
            // A new keymap (or a new keyboard) starts with nothing held.
            if (!state_.load(keymapText_)) throw std::runtime_error("no keymap for the virtual keyboard");
            held_.fill(0);
            zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
        }
        std::optional<std::uint32_t> code;
        if (!down && held_[vk] != 0)
            code = std::exchange(held_[vk], 0) - 1;  // where its press went
        else
            code = virtualKeyboardKey(vk, *keymap_, state_.layout());
        if (!code) return;
        if (down) held_[vk] = *code + 1;
        zwp_virtual_keyboard_v1_key(keyboard, nowMs(), *code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        const KeyboardState::Mods mods = state_.key(*code, down);
        zwp_virtual_keyboard_v1_modifiers(keyboard, mods.depressed, mods.latched, mods.locked, mods.group);
        devices_.send();
    }

    // The program ends: the stop binding goes, and everything sent reaches
    // the compositor before the process does.
    void restoreKeyboardMap() override {
        if (sway_) sway_->remove();
        std::lock_guard lock(mutex_);
        devices_.disconnect();
    }

    std::string ownStopNote() const override {
        if (sway_)
            return "on a wlroots desktop it would see only Xwayland's windows; " +
                   std::string(SwayStopBinding::kKeysForUser) +
                   " (a Sway key binding) stops remote control instead";
        return "on a wlroots desktop it would see only Xwayland's windows; Ctrl+C in the program's window "
               "ends "
               "remote control instead";
    }

    std::string ownStopCause() const override {
        return std::string(SwayStopBinding::kKeysForUser) + " pressed on this PC";
    }

    std::string safetyNote() const override {
        if (sway_)
            return "Tekan " + std::string(SwayStopBinding::kKeysForUser) + " untuk memutus kendali remote.";
        return "Tekan Ctrl+C di jendela program ini untuk memutus kendali remote.";
    }

    void onOwnStop(std::function<void()> stop) override {
        std::lock_guard lock(stopMutex_);
        stop_ = std::move(stop);
    }

    void remoteControlAllowed() override {
        if (sway_) addStop();
    }

    void remoteControlOff() override {
        if (sway_) sway_->remove();
    }

private:
    // The keymap the seat announced last (a layout change in the compositor
    // announces a new one), taken once no key is held through the current
    // one, so that every release reaches the key its press went to. The
    // defaults where the seat has announced none.
    void followSeatKeymap() {
        const bool holding = std::any_of(held_.begin(), held_.end(), [](std::uint32_t c) { return c != 0; });
        if (keymap_ && holding) return;
        std::optional<std::string> announced = compositor_->keymapTextSince(keymapSeen_);
        if (!announced && keymap_) return;
        std::string text = announced ? std::move(*announced) : defaultKeymapText();
        if (keymap_ && text == keymapText_) return;
        std::shared_ptr<const SeatKeymap> compiled = SeatKeymap::compile(text);
        if (!compiled) {
            if (!keymap_) throw std::runtime_error("no keymap for the virtual keyboard");
            return;  // keeps the one that works
        }
        keymap_ = std::move(compiled);
        keymapText_ = std::move(text);
    }

    void addStop() {
        if (std::string failure = sway_->add(); !failure.empty())
            logLine("\u26A0\uFE0F " + std::string(SwayStopBinding::kKeysForUser) +
                    " could not be bound to stop remote control: " + failure);
    }

    void stopPressed() {
        std::function<void()> stop;
        {
            std::lock_guard lock(stopMutex_);
            stop = stop_;
        }
        if (stop) stop();
    }

    std::unique_ptr<CompositorConnection> compositor_;
    std::unique_ptr<SwayStopBinding> sway_;
    std::mutex mutex_;
    VirtualDevices devices_;
    std::string keymapText_;
    std::uint64_t keymapSeen_ = 0;  // the seat's announcements taken so far
    std::shared_ptr<const SeatKeymap> keymap_;
    KeyboardState state_;
    // Per code, 1 + the evdev code its press went to; 0: not held.
    std::array<std::uint32_t, 256> held_{};
    std::mutex stopMutex_;
    std::function<void()> stop_;
};

}  // namespace

std::unique_ptr<Desktop> makeWlrootsDesktop() {
    auto compositor = std::make_unique<CompositorConnection>();
    if (!compositor->connect()) return nullptr;
    VirtualDevices probe;
    if (!probe.connect()) return nullptr;
    probe.disconnect();
    auto desktop = std::make_unique<WlrootsDesktop>(std::move(compositor));
    desktop->watchSway(std::getenv("SWAYSOCK"));
    return desktop;
}

}  // namespace companion
