/*
 * Checks how a portal session stays tied to the monitors it started with while the desktop's
 * layout changes. A SessionLayout holds the streams and monitors of that start, and newer monitor
 * lists are matched to it by name, so positions and list order may differ. One test finds the
 * monitors that no stream shows. The last one replaces whole layouts in a SessionLayoutSlot while
 * reader threads check that what they take out belongs together.
 */
#include "platform/linux/wayland/session_layout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace companion;

namespace {

const Monitor kLeft{0, "Left", 0, 0, 1920, 1080, true};
const Monitor kRight{1, "Right", 1920, 0, 1280, 1024, false};

// The answer has one entry per monitor of the session, in the session's order: an added monitor is
// dropped, and a missing one keeps its place with a zero size.
TEST(SessionLayout, MonitorsNowFollowTheLayoutByName) {
    const SessionLayout layout{{}, {kLeft, kRight}};
    const Monitor movedRight{0, "Right", 0, 0, 1280, 1024, false};
    const Monitor movedLeft{1, "Left", 1280, 0, 1920, 1080, true};
    struct Case {
        const char* name;
        std::vector<Monitor> now;
        std::vector<Monitor> want;
    } cases[] = {
        {"unchanged", {kLeft, kRight}, {kLeft, kRight}},
        {"swapped places", {movedRight, movedLeft}, {movedLeft, movedRight}},
        {"one gone", {kLeft}, {kLeft, Monitor{0, "Right", 0, 0, 0, 0, false}}},
        {"one added", {kLeft, kRight, Monitor{2, "New", 3200, 0, 800, 600, false}}, {kLeft, kRight}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(monitorsNow(layout, c.now), c.want);
    }
}

TEST(SessionLayout, ScalesFollowTheirMonitors) {
    const SessionLayout layout{{}, {kLeft, kRight}};
    const Monitor movedRight{0, "Right", 0, 0, 640, 512, false};
    std::vector<PixelScale> scales;
    // Scales come in the order of the current monitors and leave in the session's: 2 for Right and
    // 1 for Left become 1, then 2.
    monitorsNow(layout, {movedRight, kLeft}, {{2, 2}, {1, 1}}, &scales);
    EXPECT_EQ(scales, (std::vector<PixelScale>{{1, 1}, {2, 2}}));
    // The vector still holds the last call's two scales, so they must be replaced, not added to.
    // Right is gone and gets 1.
    monitorsNow(layout, {kLeft}, {{1.5, 1.5}}, &scales);
    EXPECT_EQ(scales, (std::vector<PixelScale>{{1.5, 1.5}, {1, 1}}));
}

// Position and size do not matter here, only the names. An empty list counts as no answer, not as
// everything unplugged.
TEST(SessionLayout, CoversTheSameOutputsByName) {
    const SessionLayout layout{{}, {kLeft, kRight}};
    const Monitor movedRight{0, "Right", 0, 0, 640, 512, false};
    struct Case {
        const char* name;
        std::vector<Monitor> now;
        bool want;
    } cases[] = {
        {"unchanged", {kLeft, kRight}, true},
        {"moved and rescaled", {movedRight, kLeft}, true},
        {"one plugged in", {kLeft, kRight, Monitor{2, "New", 3200, 0, 800, 600, false}}, false},
        {"one unplugged", {kLeft}, false},
        {"one replaced by another", {kLeft, Monitor{1, "Other", 1920, 0, 1280, 1024, false}}, false},
        {"no answer from the compositor", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sessionCovers(layout, c.now), c.want);
    }
}

// Positions decide where streams have them. A lone stream with only a size is matched by that
// size: 1280x1024 can only be Right, which leaves Left.
TEST(SessionLayout, MonitorsWithoutAStream) {
    struct Case {
        const char* name;
        std::vector<PortalStream> streams;
        std::vector<std::string> want;
    } cases[] = {
        {"KDE: sizes in monitor order", {{40, {}, {}, 1920, 1080}, {41, {}, {}, 1280, 1024}}, {}},
        {"GNOME: every position", {{40, 1920, 0, 1280, 1024}, {41, 0, 0, 1920, 1080}}, {}},
        {"GNOME: the second left out", {{40, 0, 0, 1920, 1080}}, {"Right"}},
        {"GNOME: the first left out", {{40, 1920, 0, 1280, 1024}}, {"Left"}},
        {"no streams", {}, {"Left", "Right"}},
        {"one size shared by no other", {{40, {}, {}, 1280, 1024}}, {"Left"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(monitorsWithoutStream(SessionLayout{c.streams, {kLeft, kRight}}), c.want);
    }
}

// Sessions start while cursor moves read the layout: each read sees the
// streams and the monitors of one session, never a mix.
TEST(SessionLayout, AReadDuringAStartSeesOneWholeLayout) {
    // Marks each part with its session: session 12 gets nodes 120 to 122, which divided by 10 give
    // 12 again, and monitors named "12".
    auto layoutOf = [](std::uint32_t session) {
        auto layout = std::make_shared<SessionLayout>();
        for (std::uint32_t i = 0; i < 3; ++i) {
            layout->streams.push_back(PortalStream{session * 10 + i, {}, {}, 100, 100});
            layout->monitors.push_back(Monitor{i, std::to_string(session), 0, 0, 100, 100, false});
        }
        return std::shared_ptr<const SessionLayout>(layout);
    };
    SessionLayoutSlot slot;
    // Filled before the readers start, since they use what get() returns without a null check.
    slot.set(layoutOf(1));
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                // Holding this pointer for the whole pass keeps the layout alive when the writer
                // replaces it in the slot.
                std::shared_ptr<const SessionLayout> layout = slot.get();
                const std::string session = std::to_string(layout->streams.front().nodeId / 10);
                for (std::size_t i = 0; i < layout->streams.size(); ++i)
                    if (layout->streams[i].nodeId / 10 != layout->streams.front().nodeId / 10 ||
                        layout->monitors[i].Name != session)
                        ++mixed;
                ++reads;
            }
        });
    // On a busy machine the readers may start late: the writes go on until they read.
    for (std::uint32_t session = 2; session < 20000 || reads < 100; ++session)
        slot.set(layoutOf(session));
    // The readers use the counters and the slot by reference, so they must be stopped and joined
    // before these go away.
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(reads, 0);
}

}  // namespace
