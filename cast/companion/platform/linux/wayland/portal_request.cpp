/*
 * Makes a portal call whose result comes later as a signal. send() derives the Request's path from
 * a fresh token, watches that path, then makes the call and blocks for its direct reply;
 * onResponse() later parses the signal and runs the stored answer. slot_ and answer_ belong to the
 * one pending request and are dropped together by cancel().
 */
#include "platform/linux/wayland/portal_request.h"

#include "platform/linux/wayland/portal_bus.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <random>
#include <utility>

namespace companion {

namespace {

constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

struct MessageRef {
    sd_bus_message* m = nullptr;
    ~MessageRef() { sd_bus_message_unref(m); }
};

struct ErrorRef {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~ErrorRef() { sd_bus_error_free(&e); }
};

}  // namespace

// Letters and digits only, because the token becomes an element of an object path.
std::string portalToken() {
    std::random_device random;
    return "companion" + std::to_string(random()) + std::to_string(random());
}

PortalRequest::~PortalRequest() {
    cancel();
}

void PortalRequest::cancel() {
    slot_ = sd_bus_slot_unref(slot_);
    answer_ = nullptr;
}

std::string PortalRequest::requestPath(const std::string& token) {
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_.bus(), &unique);
    // Skips the leading colon of the unique name: ":1.42" with token "companion7" gives
    // /org/freedesktop/portal/desktop/request/1_42/companion7.
    std::string sender = unique ? unique + 1 : "";
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(PortalBus::kPortalPath) + "/request/" + sender + "/" + token;
}

int PortalRequest::onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<PortalRequest*>(data);
    // Both members are emptied before the answer runs, so it may call send() on this same object
    // without its new watch being dropped here.
    Answer answer = std::exchange(self->answer_, nullptr);
    self->slot_ = sd_bus_slot_unref(self->slot_);
    PortalResults results;
    if (!answer) return 0;
    if (readResults(m, results))
        answer(&results, {});
    else
        answer(nullptr, "the portal's answer could not be read");
    return 0;
}

std::optional<std::string> PortalRequest::send(const char* interface, const char* method, const Append& args,
                                               const Append& options, Answer answer) {
    // A request still pending is dropped without its answer being run.
    cancel();
    const std::string& owner = bus_.portalOwner();
    if (owner.empty()) return "the desktop portal went away";
    const std::string token = portalToken();
    const std::string path = requestPath(token);
    // Watched before the call goes out, as the Response may follow at once and would be missed by
    // a later match.
    if (sd_bus_match_signal(bus_.bus(), &slot_, owner.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                            "Response", onResponse, this) < 0)
        return "cannot watch the portal's answer";
    answer_ = std::move(answer);
    MessageRef call;
    ErrorRef error;
    MessageRef reply;
    // Stops at the first step that fails. `options` runs inside the open dictionary, so it must
    // append {sv} entries.
    bool built = sd_bus_message_new_method_call(bus_.bus(), &call.m, PortalBus::kPortal, PortalBus::kPortalPath,
                                                interface, method) >= 0 &&
                 args(call.m) >= 0 && sd_bus_message_open_container(call.m, 'a', "{sv}") >= 0 &&
                 sd_bus_message_append(call.m, "{sv}", "handle_token", "s", token.c_str()) >= 0 &&
                 options(call.m) >= 0 && sd_bus_message_close_container(call.m) >= 0;
    // The reply only shows that the call was accepted; its body is not read. The bus lock stays
    // held for up to five seconds here.
    if (built && sd_bus_call(bus_.bus(), call.m, kCallTimeoutUsec, &error.e, &reply.m) >= 0) return std::nullopt;
    cancel();
    return error.e.message ? error.e.message : "the portal did not answer";
}

}  // namespace companion
