/* Stands in for libXinerama.so.1 so that wine, which reads monitors through
 * Xinerama, sees the heads listed in FAKE_XINERAMA_HEADS, e.g.
 * "1920x1080+1280+0,1280x1024+0+0" (X root coordinates; the first head is
 * the one wine makes primary). Build: gcc -shared -fPIC -o libXinerama.so.1 */
#include <stdio.h>
#include <stdlib.h>

typedef struct {
    int screen_number;
    short x_org, y_org, width, height;
} XineramaScreenInfo;

int XineramaQueryExtension(void *dpy, int *event_base, int *error_base) {
    (void)dpy;
    *event_base = 0;
    *error_base = 0;
    return getenv("FAKE_XINERAMA_HEADS") != NULL;
}

int XineramaQueryVersion(void *dpy, int *major, int *minor) {
    (void)dpy;
    *major = 1;
    *minor = 1;
    return 1;
}

int XineramaIsActive(void *dpy) { return XineramaQueryExtension(dpy, &(int){0}, &(int){0}); }

/* The caller releases the array with XFree, which is free(). */
XineramaScreenInfo *XineramaQueryScreens(void *dpy, int *count) {
    const char *p = getenv("FAKE_XINERAMA_HEADS");
    XineramaScreenInfo *heads = calloc(16, sizeof *heads);
    int w, h, x, y, used, n = 0;
    (void)dpy;
    while (p && heads && n < 16 && sscanf(p, "%dx%d%d%d%n", &w, &h, &x, &y, &used) == 4) {
        heads[n] = (XineramaScreenInfo){n, (short)x, (short)y, (short)w, (short)h};
        n++;
        p += used;
        if (*p == ',') p++;
    }
    *count = n;
    if (n == 0) {
        free(heads);
        return NULL;
    }
    return heads;
}
