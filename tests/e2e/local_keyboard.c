/* Types on the X server through a keyboard that is not the core one: the
 * XTEST keyboard of a second master device, created on first use. To the
 * server this is input of its own, like a second physical keyboard.
 *
 * usage: local_keyboard STEP...   (DISPLAY from the environment)
 *   +NAME   key NAME (a keysym name such as Escape) down
 *   -NAME   key NAME up
 *   MS      a pause of MS milliseconds
 * Prints "done" once every step has reached the server. */
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MASTER "local"

static int find_device(Display *dpy, const char *name) {
    int count = 0, id = -1;
    XIDeviceInfo *devices = XIQueryDevice(dpy, XIAllDevices, &count);
    for (int i = 0; i < count; i++)
        if (strcmp(devices[i].name, name) == 0) id = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    return id;
}

int main(int argc, char **argv) {
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "cannot open display\n");
        return 1;
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success) return 1;
    if (find_device(dpy, MASTER " XTEST keyboard") < 0) {
        XIAddMasterInfo add = {XIAddMaster, MASTER, True, True};
        XIChangeHierarchy(dpy, (XIAnyHierarchyChangeInfo *)&add, 1);
        XSync(dpy, False);
    }
    int id = find_device(dpy, MASTER " XTEST keyboard");
    XDevice *keyboard = id < 0 ? NULL : XOpenDevice(dpy, (XID)id);
    if (!keyboard) {
        fprintf(stderr, "no " MASTER " XTEST keyboard\n");
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        const char *step = argv[i];
        if (step[0] == '+' || step[0] == '-') {
            KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(step + 1));
            if (!code) {
                fprintf(stderr, "no key for %s\n", step + 1);
                return 1;
            }
            /* Sent together up to the next pause, so the server stamps them
             * within a millisecond or so however busy the machine is. */
            XTestFakeDeviceKeyEvent(dpy, keyboard, code, step[0] == '+', NULL, 0, CurrentTime);
        } else {
            XSync(dpy, False);
            long ms = atol(step);
            struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
            nanosleep(&pause, NULL);
        }
    }
    XSync(dpy, False);
    puts("done");
    XCloseDisplay(dpy);
    return 0;
}
