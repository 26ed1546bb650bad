/*
 * Decodes the body of a portal Response, a number followed by a dictionary of variants, into
 * PortalResults. readResults() walks the dictionary, copies the keys it knows, skips the rest and
 * hands "streams" to readStreams(). Both move one shared read cursor, so each entry must be
 * consumed in full before it is left. When false is returned, `out` may be partly filled.
 */
#include "platform/linux/wayland/portal_results.h"

#include <systemd/sd-bus.h>

#include <string_view>

namespace companion {

namespace {

bool readStreams(sd_bus_message* m, std::vector<PortalStream>& streams) {
    if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0) return false;
    while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
        PortalStream stream;
        if (sd_bus_message_read(m, "u", &stream.nodeId) < 0) return false;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(m, "s", &key) < 0) return false;
            std::string_view name(key);
            std::int32_t a = 0, b = 0;
            // A value of another type fails this read and is passed over by the skip below,
            // leaving the stream's fields as they were.
            if ((name == "position" || name == "size") && sd_bus_message_read(m, "v", "(ii)", &a, &b) >= 0) {
                if (name == "position") {
                    stream.left = a;
                    stream.top = b;
                } else {
                    stream.width = a;
                    stream.height = b;
                }
            } else if (sd_bus_message_skip(m, "v") < 0) {
                return false;
            }
            // sd-bus refuses to leave a container with unread content, which is why unknown values
            // are skipped first.
            sd_bus_message_exit_container(m);
        }
        // Leaves the property dictionary, then the stream's struct, so that the loop can enter the
        // next one.
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
        streams.push_back(stream);
    }
    sd_bus_message_exit_container(m);
    return true;
}

}  // namespace

// The response number is stored, not judged: a nonzero one still returns true, and the caller has
// to look at it.
bool readResults(sd_bus_message* m, PortalResults& out) {
    if (sd_bus_message_read(m, "u", &out.response) < 0) return false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return false;
        std::string_view name(key);
        const char* text = nullptr;
        std::uint32_t number = 0;
        if (name == "devices" && sd_bus_message_read(m, "v", "u", &number) >= 0) {
            out.devices = number;
        } else if (name == "session_handle" && sd_bus_message_read(m, "v", "s", &text) >= 0) {
            out.sessionHandle = text;
        } else if (name == "restore_token" && sd_bus_message_read(m, "v", "s", &text) >= 0) {
            out.restoreToken = text;
        } else if (name == "streams") {
            // An array of any length does not fit one fixed read, so the variant is entered by
            // hand. Unlike the keys above, a wrong type here fails the whole read.
            if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") < 0) return false;
            if (!readStreams(m, out.streams)) return false;
            sd_bus_message_exit_container(m);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return false;
        }
        sd_bus_message_exit_container(m);
    }
    return true;
}

}  // namespace companion
