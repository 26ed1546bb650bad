#include "control/keyboard_watch.h"
#include "base/platform.h"
#include "platform/linux/x11/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace companion {
namespace {

// How long to wait before looking for an X server again, when there is none
// or the last one went away.
constexpr auto kRetryDelay = std::chrono::seconds(2);

bool hasXTestProperty(Display* dpy, int deviceid, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XIGetProperty(dpy, deviceid, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                      &data) != Success)
        return false;
    if (data != nullptr) XFree(data);
    return type != None;
}

// One connection to one X server, from opening to the server going away.
class Watch {
public:
    explicit Watch(EscapeKeyEvents& events) : events_(events) {}

    // Returns when the connection cannot be opened or is lost.
    void run() {
        dpy_ = connection_.open();
        if (dpy_ == nullptr) return;
        bool watching = selectEvents();
        if (watching) {
            readEscapeKeycodes();
            findInjectingDevices();
        }
        while (!isLost()) {
            while (!isLost() && XPending(dpy_) > 0) {
                XEvent event;
                XNextEvent(dpy_, &event);
                if (watching) handle(event);
            }
            if (isLost()) break;
            pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&fd, 1, -1);
        }
        connection_.dropIfLost();
        dpy_ = nullptr;
    }

private:
    bool isLost() const { return connection_.lost(); }

    // Raw key events of every device on the root window: they reach this
    // client whoever has the focus, and nothing is taken from the focused
    // application.
    bool selectEvents() {
        int event = 0, error = 0;
        int major = 2, minor = 2;
        int geOpcode = 0;
        // XInput 2 events travel as generic events: a server without that
        // extension accepts the selection and never sends anything.
        if (!XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &error) ||
            !XQueryExtension(dpy_, "Generic Event Extension", &geOpcode, &event, &error) ||
            XIQueryVersion(dpy_, &major, &minor) != Success || major < 2) {
            events_.unavailable("the X server has no XInput 2");
            return false;
        }
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawKeyPress);
        XISetMask(mask, XI_RawKeyRelease);
        XISetMask(mask, XI_HierarchyChanged);
        XIEventMask eventMask{XIAllDevices, static_cast<int>(sizeof(mask)), mask};
        XISelectEvents(dpy_, DefaultRootWindow(dpy_), &eventMask, 1);
        XSync(dpy_, False);
        return true;
    }

    // Raw events carry keycodes; the keycodes of Escape come from the map.
    void readEscapeKeycodes() {
        escapeKeycodes_.clear();
        const std::optional<x11::KeyboardMap> map = x11::readKeyboardMap(dpy_);
        if (!map) return;
        for (int code = map->minCode; code <= map->maxCode; ++code)
            if (map->at(code, 0) == XK_Escape) escapeKeycodes_.insert(code);
    }

    // The core keyboard's XTEST device: the companion's own key events, and
    // those of other injectors such as xdotool, come through it.
    void findInjectingDevices() {
        injecting_.clear();
        int pointer = 0;
        if (!XIGetClientPointer(dpy_, None, &pointer)) return;
        Atom xtest = XInternAtom(dpy_, "XTEST Device", True);
        if (xtest == None) return;
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(dpy_, XIAllDevices, &count);
        if (devices == nullptr) return;
        int keyboard = -1;
        for (int i = 0; i < count; ++i)
            if (devices[i].deviceid == pointer) keyboard = devices[i].attachment;
        for (int i = 0; i < count; ++i) {
            const XIDeviceInfo& device = devices[i];
            if (device.use == XISlaveKeyboard && device.attachment == keyboard &&
                hasXTestProperty(dpy_, device.deviceid, xtest))
                injecting_.insert(device.deviceid);
        }
        XIFreeDeviceInfo(devices);
    }

    void handle(XEvent& event) {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            if (event.xmapping.request == MappingKeyboard) readEscapeKeycodes();
            return;
        }
        XGenericEventCookie& cookie = event.xcookie;
        if (cookie.type != GenericEvent || cookie.extension != xiOpcode_) return;
        if (!XGetEventData(dpy_, &cookie)) return;
        if (cookie.evtype == XI_HierarchyChanged) {
            findInjectingDevices();
        } else if (cookie.evtype == XI_RawKeyPress || cookie.evtype == XI_RawKeyRelease) {
            const auto& raw = *static_cast<const XIRawEvent*>(cookie.data);
            // A slave's event comes again as its master's; count the slave's only.
            bool own = raw.deviceid == raw.sourceid;
            if (own && !injecting_.contains(raw.sourceid) && escapeKeycodes_.contains(raw.detail)) {
                if (cookie.evtype == XI_RawKeyPress)
                    events_.escapeDown(static_cast<std::uint32_t>(raw.time));
                else
                    events_.escapeUp();
            }
        }
        XFreeEventData(dpy_, &cookie);
    }

    EscapeKeyEvents& events_;
    x11::Connection connection_;
    Display* dpy_ = nullptr;
    int xiOpcode_ = 0;
    std::set<int> escapeKeycodes_;
    std::set<int> injecting_;
};

}  // namespace

void watchEscapeKey(EscapeKeyEvents& events) {
    for (;;) {
        Watch(events).run();
        std::this_thread::sleep_for(kRetryDelay);
    }
}

// The X server hands the watch copies of the keys; it holds none of them back.
void stopWatchingEscapeKey() {}

}  // namespace companion
