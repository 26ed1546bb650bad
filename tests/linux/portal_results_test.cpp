/*
 * Checks how readResults turns a desktop portal's Response signal into a PortalResults. Messages
 * are composed with sd-bus in memory: small callbacks append the results to a container that the
 * caller has opened, and the finished message is sealed, rewound and parsed. Most cases go through
 * expectRead, which compares the parsed fields with a Want. The cases cover replies of differing
 * completeness, members of wrong types and a body of another shape.
 */
#include "platform/linux/wayland/portal_results.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <functional>

using namespace companion;

namespace {

// A Response signal built in memory and read back as if received; the bus
// it belongs to is never connected to anything.
class Response {
public:
    // sd-bus creates messages only for a bus that has been started, and starting needs a
    // descriptor. A socket pair provides one without a bus daemon; its far end is kept open in
    // other_.
    Response() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        other_ = fds[1];
        EXPECT_GE(sd_bus_new(&bus_), 0);
        EXPECT_GE(sd_bus_set_fd(bus_, fds[0], fds[0]), 0);
        EXPECT_GE(sd_bus_start(bus_), 0);
        EXPECT_GE(sd_bus_message_new_signal(bus_, &m_, "/r", "org.freedesktop.portal.Request", "Response"), 0);
    }
    ~Response() {
        // The message refers to the bus, so it is released first. Closing the bus also closes the
        // descriptor given to it, which leaves only the far end to close here.
        sd_bus_message_unref(m_);
        sd_bus_close_unref(bus_);
        ::close(other_);
    }
    sd_bus_message* m() { return m_; }
    // Seals the message and reads it from the start.
    bool read(PortalResults& out) {
        // A message can be read only once sealed, and nothing can be appended after that, so the
        // body must be complete before this call.
        EXPECT_GE(sd_bus_message_seal(m_, 1, 0), 0);
        EXPECT_GE(sd_bus_message_rewind(m_, 1), 0);
        return readResults(m_, out);
    }

private:
    sd_bus* bus_ = nullptr;
    sd_bus_message* m_ = nullptr;
    int other_ = -1;
};

using Fill = std::function<void(sd_bus_message*)>;

// One stream: node id, then its properties.
void stream(sd_bus_message* m, std::uint32_t node, const Fill& properties) {
    // Containers close in the reverse order of opening: the property array first, then the struct
    // around it. The callback has to append whole "{sv}" entries, as the array is open while it
    // runs.
    sd_bus_message_open_container(m, 'r', "ua{sv}");
    sd_bus_message_append(m, "u", node);
    sd_bus_message_open_container(m, 'a', "{sv}");
    properties(m);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
}

// Appends the "streams" entry to the open results dictionary: a dict entry holding a variant,
// which holds an array of structs. Each level is opened with the signature of its contents, and
// the three closes undo the entry, the variant and the array.
void streams(sd_bus_message* m, const std::vector<Fill>& each) {
    sd_bus_message_open_container(m, 'e', "sv");
    sd_bus_message_append(m, "s", "streams");
    sd_bus_message_open_container(m, 'v', "a(ua{sv})");
    sd_bus_message_open_container(m, 'a', "(ua{sv})");
    // Node ids count up from 40, so the expectations can name them: two streams are 40 and 41.
    std::uint32_t node = 40;
    for (const Fill& f : each)
        stream(m, node++, f);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
}

// The variant's own signature, "(ii)", is an argument between the key and the two numbers.
void pair(sd_bus_message* m, const char* key, std::int32_t a, std::int32_t b) {
    sd_bus_message_append(m, "{sv}", key, "(ii)", a, b);
}

// What a reply should parse to. An empty devices means that the member was absent or of the wrong
// type, which is different from a 0 that was sent.
struct Want {
    bool readable = true;
    std::uint32_t response = 0;
    std::optional<std::uint32_t> devices;
    std::string restoreToken;
    std::vector<PortalStream> streams;
};

// Builds the body in the order of the signal's signature, "ua{sv}": the response code, then the
// dictionary that the callback fills.
void expectRead(std::uint32_t response, const Fill& results, const Want& want) {
    Response r;
    sd_bus_message_append(r.m(), "u", response);
    sd_bus_message_open_container(r.m(), 'a', "{sv}");
    results(r.m());
    sd_bus_message_close_container(r.m());
    PortalResults out;
    ASSERT_EQ(r.read(out), want.readable);
    // After a refused message the output is not looked at.
    if (!want.readable) return;
    EXPECT_EQ(out.response, want.response);
    EXPECT_EQ(out.devices, want.devices);
    EXPECT_EQ(out.restoreToken, want.restoreToken);
    // The sizes must agree before the loop, which indexes both vectors by the expected length.
    ASSERT_EQ(out.streams.size(), want.streams.size());
    for (std::size_t i = 0; i < want.streams.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out.streams[i].nodeId, want.streams[i].nodeId);
        EXPECT_EQ(out.streams[i].left, want.streams[i].left);
        EXPECT_EQ(out.streams[i].top, want.streams[i].top);
        EXPECT_EQ(out.streams[i].width, want.streams[i].width);
        EXPECT_EQ(out.streams[i].height, want.streams[i].height);
    }
}

TEST(PortalResults, StartReplies) {
    struct Case {
        const char* name;
        std::uint32_t response;
        Fill results;
        Want want;
    } cases[] = {
        {"KDE: sizes, no positions", 0,
         [](sd_bus_message* m) {
             // The u suffix matters: the value goes through variable arguments, where "u" takes an
             // unsigned 32-bit integer.
             sd_bus_message_append(m, "{sv}", "devices", "u", 3u);
             streams(m, {[](sd_bus_message* s) { pair(s, "size", 1920, 1080); },
                         [](sd_bus_message* s) { pair(s, "size", 1280, 1024); }});
         },
         {true, 0, 3u, "", {{40, {}, {}, 1920, 1080}, {41, {}, {}, 1280, 1024}}}},
        {"GNOME: positions and sizes, unknown keys, a restore token", 0,
         [](sd_bus_message* m) {
             // An unknown member ahead of the known ones: the reader must skip its whole value to
             // find the next entry.
             sd_bus_message_append(m, "{sv}", "clipboard_enabled", "b", 0);
             sd_bus_message_append(m, "{sv}", "devices", "u", 3u);
             sd_bus_message_append(m, "{sv}", "restore_token", "s", "abc");
             streams(m, {[](sd_bus_message* s) {
                 pair(s, "position", 1920, 0);
                 // Likewise within a stream, where an unknown property stands between position and
                 // size.
                 sd_bus_message_append(s, "{sv}", "source_type", "u", 1u);
                 pair(s, "size", 1280, 1024);
                 sd_bus_message_append(s, "{sv}", "id", "s", "x");
             }});
         },
         {true, 0, 3u, "abc", {{40, 1920, 0, 1280, 1024}}}},
        {"granted without input", 0,
         [](sd_bus_message* m) {
             // A zero that was sent must come back as 0, not as an empty value.
             sd_bus_message_append(m, "{sv}", "devices", "u", 0u);
             streams(m, {[](sd_bus_message* s) { pair(s, "size", 1920, 1080); }});
         },
         {true, 0, 0u, "", {{40, {}, {}, 1920, 1080}}}},
        {"no devices member", 0, [](sd_bus_message*) {}, {true, 0, std::nullopt, "", {}}},
        {"declined", 1, [](sd_bus_message*) {}, {true, 1, std::nullopt, "", {}}},
        {"members of a wrong type are passed over", 0,
         [](sd_bus_message* m) {
             // Each wrongly typed member is treated as if it were absent, and the reply stays
             // readable. The stream keeps its place with node id 40 and a size of 0 by 0. Only a
             // "streams" member that is itself of the wrong type, as in the next case, makes the
             // whole reply unreadable.
             sd_bus_message_append(m, "{sv}", "devices", "s", "3");
             sd_bus_message_append(m, "{sv}", "restore_token", "u", 7u);
             streams(m, {[](sd_bus_message* s) {
                 sd_bus_message_append(s, "{sv}", "position", "(uu)", 1u, 2u);
                 sd_bus_message_append(s, "{sv}", "size", "s", "big");
             }});
         },
         {true, 0, std::nullopt, "", {{40, {}, {}, 0, 0}}}},
        {"streams of a wrong type", 0,
         [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "streams", "s", "none"); },
         {false, 0, std::nullopt, "", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRead(c.response, c.results, c.want);
    }
}

TEST(PortalResults, AnotherShapeIsNotRead) {
    Response r;
    // The body starts with a string where the response code is expected, so the read must report
    // failure.
    sd_bus_message_append(r.m(), "s", "not a response");
    PortalResults out;
    EXPECT_FALSE(r.read(out));
}

}  // namespace
