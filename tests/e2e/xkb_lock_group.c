/* Locks the X keyboard's layout group, as a user's layout switch does:
 * "xkb_lock_group N" (0 is the first layout). DISPLAY from the environment. */
#include <X11/XKBlib.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy || argc != 2) {
        fprintf(stderr, "usage: xkb_lock_group N\n");
        return 1;
    }
    if (!XkbLockGroup(dpy, XkbUseCoreKbd, (unsigned)atoi(argv[1]))) return 1;
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return 0;
}
