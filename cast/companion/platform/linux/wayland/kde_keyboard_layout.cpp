/*
 * Answers from a cached layout index and asks the keyboard service over the session bus only when
 * that index is stale. Two signal matches mark it stale from handlers that run inside
 * sd_bus_process, which current() itself calls, so mutex_ covers the flag and the index too. A
 * failed open, a timeout or a broken connection starts a five-second pause during which current()
 * returns 0 at once.
 */
#include "platform/linux/wayland/kde_keyboard_layout.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <utility>

namespace companion {

namespace {

constexpr const char* kService = "org.kde.keyboard";
constexpr const char* kPath = "/Layouts";
constexpr const char* kInterface = "org.kde.KeyboardLayouts";
constexpr std::uint64_t kTimeoutUsec = 500'000;

}  // namespace

struct KdeKeyboardLayout::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* changed = nullptr;
    sd_bus_slot* listChanged = nullptr;
    bool stale = true;
    std::uint32_t layout = 0;
    ~Bus() {
        sd_bus_slot_unref(changed);
        sd_bus_slot_unref(listChanged);
        sd_bus_flush_close_unref(bus);
    }
    // Only marks the index; current() asks after its loop. `data` is the heap-allocated Bus, whose
    // address stays the same when `fresh` is moved into bus_.
    static int announced(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<Bus*>(data)->stale = true;
        return 0;
    }
};

KdeKeyboardLayout::KdeKeyboardLayout() = default;
KdeKeyboardLayout::~KdeKeyboardLayout() = default;

std::uint32_t KdeKeyboardLayout::current(const void* keymap) {
    std::lock_guard lock(mutex_);
    // Recorded even if the pause returns early below: nothing is lost, since the next Bus starts
    // out stale.
    const bool newKeymap = std::exchange(keymap_, keymap) != keymap;
    if (!bus_) {
        // A keyboard service that did not answer is not waited for at every key.
        if (std::chrono::steady_clock::now() < retryAfter_) return 0;
        auto fresh = std::make_unique<Bus>();
        if (sd_bus_open_user(&fresh->bus) < 0 ||
            sd_bus_set_method_call_timeout(fresh->bus, kTimeoutUsec) < 0 ||
            sd_bus_match_signal(fresh->bus, &fresh->changed, kService, kPath, kInterface, "layoutChanged",
                                Bus::announced, fresh.get()) < 0 ||
            sd_bus_match_signal(fresh->bus, &fresh->listChanged, kService, kPath, kInterface,
                                "layoutListChanged", Bus::announced, fresh.get()) < 0) {
            retryAfter_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            return 0;
        }
        bus_ = std::move(fresh);
    }
    // Announcements already received; never waits.
    for (int i = 0; i < 64 && sd_bus_process(bus_->bus, nullptr) > 0; ++i) {
    }
    if (newKeymap) bus_->stale = true;
    if (!bus_->stale) return bus_->layout;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_->bus, kService, kPath, kInterface, "getLayout", &error, &reply, "");
    std::uint32_t layout = 0;
    // A switch announced while this call waits stays queued in sd-bus and marks the index stale
    // again on the next current().
    if (r >= 0 && sd_bus_message_read(reply, "u", &layout) >= 0) {
        bus_->layout = layout;
        bus_->stale = false;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // An error reply on an open connection keeps the Bus and leaves it stale, so the next call
    // asks again without a pause.
    if (r < 0) {
        bus_->layout = 0;
        if (r == -ETIMEDOUT || !sd_bus_is_open(bus_->bus)) {
            bus_.reset();
            retryAfter_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        }
    }
    return bus_ ? bus_->layout : 0;
}

}  // namespace companion
