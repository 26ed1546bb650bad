/* An X client that holds the keyboard focus and prints each key event it
 * receives as the keysym an application sees and the text it types:
 * "press NAME TEXT" or "release NAME TEXT", translated by XLookupString with
 * the event's modifier state (group included) and the server's current map;
 * TEXT is the keysym's UTF-8 character, "none" when it types none (or a blank).
 * Prints "ready" once its window has the focus of every master keyboard. DISPLAY from the environment. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <stdio.h>
#include <xkbcommon/xkbcommon.h>

int main(void) {
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "cannot open display\n");
        return 1;
    }
    Screen *screen = DefaultScreenOfDisplay(dpy);
    Window window = XCreateSimpleWindow(dpy, RootWindowOfScreen(screen), 0, 0, (unsigned)WidthOfScreen(screen),
                                        (unsigned)HeightOfScreen(screen), 0, 0, 0);
    XSelectInput(dpy, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy, window);
    for (;;) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == MapNotify) break;
    }
    /* Every master keyboard, so that a second master's keys arrive here too. */
    int major = 2, minor = 2, count = 0;
    XIQueryVersion(dpy, &major, &minor);
    XIDeviceInfo *masters = XIQueryDevice(dpy, XIAllMasterDevices, &count);
    for (int i = 0; i < count; i++)
        if (masters[i].use == XIMasterKeyboard) XISetFocus(dpy, masters[i].deviceid, window, CurrentTime);
    XIFreeDeviceInfo(masters);
    XSync(dpy, False);
    puts("ready");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == KeyPress || event.type == KeyRelease) {
            char text[32];
            KeySym sym = NoSymbol;
            XLookupString(&event.xkey, text, sizeof text, &sym, NULL);
            const char *name = XKeysymToString(sym);
            char utf8[16] = "";
            if (sym != NoSymbol) xkb_keysym_to_utf8((xkb_keysym_t)sym, utf8, sizeof utf8);
            if ((unsigned char)utf8[0] <= ' ') snprintf(utf8, sizeof utf8, "none");
            printf("%s %s %s\n", event.type == KeyPress ? "press" : "release", name ? name : "NoSymbol", utf8);
            fflush(stdout);
        }
    }
}
