#include "platform/linux/wayland/gnome_display_config.h"

#include <systemd/sd-bus.h>

#include <cerrno>

namespace companion {

namespace {

constexpr std::uint64_t kTimeoutUsec = 1'000'000;

// Walks GetCurrentState's logical monitors, a(iiduba(ssss)a{sv}), to the
// first connector of the one marked primary.
std::string primaryIn(sd_bus_message* m) {
    std::uint32_t serial = 0;
    if (sd_bus_message_read(m, "u", &serial) < 0) return {};
    if (sd_bus_message_skip(m, "a((ssss)a(siiddada{sv})a{sv})") < 0) return {};
    if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0) return {};
    while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
        std::int32_t x = 0, y = 0;
        double scale = 0;
        std::uint32_t transform = 0;
        int primary = 0;
        if (sd_bus_message_read(m, "iidub", &x, &y, &scale, &transform, &primary) < 0) return {};
        const char* connector = nullptr;
        if (sd_bus_message_enter_container(m, 'a', "(ssss)") < 0) return {};
        const char *vendor = nullptr, *product = nullptr, *serialText = nullptr;
        if (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serialText) <= 0) connector = nullptr;
        if (primary && connector != nullptr) return connector;
        if (sd_bus_message_exit_container(m) < 0) {
            // An array not read to its end is left by skipping what is left.
            while (sd_bus_message_skip(m, "(ssss)") > 0) {
            }
            sd_bus_message_exit_container(m);
        }
        if (sd_bus_message_skip(m, "a{sv}") < 0 || sd_bus_message_exit_container(m) < 0) return {};
    }
    return {};
}

}  // namespace

struct GnomeDisplayConfig::Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

GnomeDisplayConfig::GnomeDisplayConfig() = default;
GnomeDisplayConfig::~GnomeDisplayConfig() = default;

std::string GnomeDisplayConfig::primaryConnector() {
    std::lock_guard lock(mutex_);
    // After a call that got no answer the next ones do not wait: every
    // /health request would queue behind the same timeout.
    if (std::chrono::steady_clock::now() < retryAfter_) return {};
    if (!bus_) {
        auto fresh = std::make_unique<Bus>();
        if (sd_bus_open_user(&fresh->bus) < 0) return {};
        bus_ = std::move(fresh);
    }
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_->bus, &call, "org.gnome.Mutter.DisplayConfig",
                                           "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                                           "GetCurrentState");
    if (r >= 0) r = sd_bus_call(bus_->bus, call, kTimeoutUsec, &error, &reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    std::string primary;
    if (r >= 0) primary = primaryIn(reply);
    sd_bus_message_unref(reply);
    if (r == -ETIMEDOUT) retryAfter_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A connection that broke is opened again next time.
    if (r < 0 && !sd_bus_is_open(bus_->bus)) bus_.reset();
    return primary;
}

}  // namespace companion
