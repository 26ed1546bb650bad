/* A Wayland client for the tests: "wl_probe --list" prints the outputs and
 * exits; "wl_probe OUTPUT" goes fullscreen on that output and prints, one line
 * each, what reaches it:
 *   ready W H                  first frame shown, surface W x H
 *   output NAME                the surface is shown on that output
 *   enter X Y | motion X Y     pointer, surface-local
 *   leave                      the pointer left the surface
 *   button CODE pressed|released
 *   axis V|H VALUE | discrete V|H STEPS
 *   keymap LAYOUT...           a keymap arrived; xkb's layout names, blanks as '_'
 *   key CODE KEYSYM pressed|released   (CODE is the evdev code)
 *   text UTF8                  after a press that types a character: what
 *                              a text field would insert under the active
 *                              layout and modifiers
 * It runs until it is ended by a signal. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "xdg-output-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

/* Binding stops at this count: registry_global ignores a ninth wl_output, so that output is
   neither listed nor accepted as a target. */
#define MAX_OUTPUTS 8

/* The address of an array element is handed to two listeners as their data, so an entry must stay
   where it is once its output has been bound. */
struct output {
    struct wl_output *wl;
    struct zxdg_output_v1 *xdg;
    /* Empty until a name event arrives from wl_output or xdg-output; names longer than 63 bytes
       are cut. */
    char name[64];
    int x, y, width, height;
};

/* The globals stay NULL until registry_global binds them during main's first roundtrip, and main
   checks the required ones before using them. */
static struct wl_compositor *compositor;
static struct wl_shm *shm;
static struct xdg_wm_base *wm_base;
static struct wl_seat *seat;
static struct wl_pointer *pointer;
static struct wl_keyboard *keyboard;
static int listing;
static struct zxdg_output_manager_v1 *output_manager;
static struct output outputs[MAX_OUTPUTS];
static int output_count;
static struct wl_surface *surface;
static struct xdg_surface *xdg_surface;
static struct xdg_toplevel *toplevel;
/* The size stays 0 until toplevel_configure receives a positive one. The flag is separate because
   a configure may leave the size to the client, and main waits for the flag, not for the size. */
static int configured_width, configured_height, configured;
static struct xkb_context *xkb;
/* Replaced together with xkb_state by keyboard_keymap. Both are NULL before the first usable
   keymap, so the key and modifier handlers test the state first. */
static struct xkb_keymap *keymap;
static struct xkb_state *xkb_state;

/* Fills the slots of events that print nothing. libwayland aborts when an event arrives for a
   listener slot that is NULL, so a slot must not be left out for an event the bound version can
   send. */
static void noop() {}

/* Sent only when the output was bound at version 4. It overwrites a name that xdg-output may have
   stored earlier. */
static void output_name(void *data, struct wl_output *o, const char *name)
{
    (void)o;
    struct output *out = data;
    snprintf(out->name, sizeof out->name, "%s", name);
}

static const struct wl_output_listener output_listener = {
    .geometry = (void *)noop, .mode = (void *)noop, .done = (void *)noop, .scale = (void *)noop,
    .name = output_name, .description = (void *)noop,
};

static void xdg_output_position(void *data, struct zxdg_output_v1 *o, int32_t x, int32_t y)
{
    (void)o;
    struct output *out = data;
    out->x = x;
    out->y = y;
}

/* The logical size is in compositor coordinates, after scaling: a 3840x2160 mode at scale 2
   arrives here as 1920x1080. It also serves main as the surface size when the compositor suggests
   none. */
static void xdg_output_size(void *data, struct zxdg_output_v1 *o, int32_t w, int32_t h)
{
    (void)o;
    struct output *out = data;
    out->width = w;
    out->height = h;
}

/* Fills the name only while it is blank, so wl_output's own name wins whichever event comes first.
   This is the source of names for outputs bound below version 4. */
static void xdg_output_name(void *data, struct zxdg_output_v1 *o, const char *name)
{
    (void)o;
    struct output *out = data;
    if (!out->name[0])
        snprintf(out->name, sizeof out->name, "%s", name);
}

static const struct zxdg_output_v1_listener xdg_output_listener = {
    .logical_position = xdg_output_position, .logical_size = xdg_output_size,
    .done = (void *)noop, .name = xdg_output_name, .description = (void *)noop,
};

/* Coordinates are signed fixed-point numbers in 1/256 steps: a raw 2688 is 10.5 and prints as
   "10.50". */
static void pointer_enter(void *d, struct wl_pointer *p, uint32_t serial, struct wl_surface *s,
                          wl_fixed_t x, wl_fixed_t y)
{
    (void)d, (void)p, (void)serial, (void)s;
    printf("enter %.2f %.2f\n", wl_fixed_to_double(x), wl_fixed_to_double(y));
}

static void pointer_leave(void *d, struct wl_pointer *p, uint32_t serial, struct wl_surface *s)
{
    (void)d, (void)p, (void)serial, (void)s;
    printf("leave\n");
}

static void pointer_motion(void *d, struct wl_pointer *p, uint32_t time, wl_fixed_t x, wl_fixed_t y)
{
    (void)d, (void)p, (void)time;
    printf("motion %.2f %.2f\n", wl_fixed_to_double(x), wl_fixed_to_double(y));
}

static void pointer_button(void *d, struct wl_pointer *p, uint32_t serial, uint32_t time, uint32_t button,
                           uint32_t state)
{
    (void)d, (void)p, (void)serial, (void)time;
    printf("button %u %s\n", button, state == WL_POINTER_BUTTON_STATE_PRESSED ? "pressed" : "released");
}

static const char *axis_name(uint32_t axis)
{
    return axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? "V" : "H";
}

static void pointer_axis(void *d, struct wl_pointer *p, uint32_t time, uint32_t axis, wl_fixed_t value)
{
    (void)d, (void)p, (void)time;
    printf("axis %s %.2f\n", axis_name(axis), wl_fixed_to_double(value));
}

/* The protocol couples this event with an axis event, so one wheel click gives both a "discrete"
   and an "axis" line. */
static void pointer_discrete(void *d, struct wl_pointer *p, uint32_t axis, int32_t steps)
{
    (void)d, (void)p;
    printf("discrete %s %d\n", axis_name(axis), steps);
}

static const struct wl_pointer_listener pointer_listener = {
    .enter = pointer_enter, .leave = pointer_leave, .motion = pointer_motion, .button = pointer_button,
    .axis = pointer_axis, .frame = (void *)noop, .axis_source = (void *)noop, .axis_stop = (void *)noop,
    .axis_discrete = pointer_discrete,
};

/* The descriptor belongs to this client once the event arrives, so it is closed on every path,
   including for a format that is not read. */
static void keyboard_keymap(void *d, struct wl_keyboard *k, uint32_t format, int32_t fd, uint32_t size)
{
    (void)d, (void)k;
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        close(fd);
        return;
    }
    /* The mapping stays valid after the descriptor is closed. It is private because the seat may
       be bound at version 7, from which the protocol requires MAP_PRIVATE. */
    char *text = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (text == MAP_FAILED)
        return;
    /* Both unref calls accept NULL, so the first keymap needs no special case. The new state
       starts without modifiers until the next modifiers event. */
    xkb_state_unref(xkb_state);
    xkb_keymap_unref(keymap);
    keymap = xkb_keymap_new_from_string(xkb, text, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    /* If the text does not compile, the state becomes NULL as well; later keys then print "?" and
       no text line. */
    xkb_state = keymap ? xkb_state_new(keymap) : NULL;
    /* Which layouts the keymap holds, by xkb's names with blanks as '_'. */
    if (keymap) {
        printf("keymap");
        for (xkb_layout_index_t i = 0; i < xkb_keymap_num_layouts(keymap); i++) {
            const char *name = xkb_keymap_layout_get_name(keymap, i);
            /* A blank separates layouts, which is why blanks inside a name are replaced: "English
               (US)" and "German" print as "keymap English_(US) German". A layout without a name
               prints "?". */
            putchar(' ');
            for (const char *c = name ? name : "?"; *c; c++)
                putchar(*c == ' ' ? '_' : *c);
        }
        putchar('\n');
    }
}

static void keyboard_key(void *d, struct wl_keyboard *k, uint32_t serial, uint32_t time, uint32_t key,
                         uint32_t state)
{
    (void)d, (void)k, (void)serial, (void)time;
    char name[64] = "?";
    /* xkb keycodes are evdev codes plus 8: Escape is evdev 1 and is looked up as 9, while the
       printed CODE stays 1. */
    if (xkb_state)
        xkb_keysym_get_name(xkb_state_key_get_one_sym(xkb_state, key + 8), name, sizeof name);
    printf("key %u %s %s\n", key, name, state == WL_KEYBOARD_KEY_STATE_PRESSED ? "pressed" : "released");
    /* What a text field would insert: the key's UTF-8 under the current
     * layout group and modifiers. */
    char text[16] = "";
    if (xkb_state && state == WL_KEYBOARD_KEY_STATE_PRESSED)
        xkb_state_key_get_utf8(xkb_state, key + 8, text, sizeof text);
    /* Drops empty results, control characters such as Return's, the space and DEL. The cast
       matters where char is signed: the first byte of "é", 0xC3, would otherwise be negative and
       the character would be lost. */
    if ((unsigned char)text[0] > ' ' && text[0] != 0x7f)
        printf("text %s\n", text);
}

/* The compositor's masks are the only source of modifier state; key events never update it here.
   The group goes in as the locked layout with the other two layout arguments 0, so it alone
   selects the layout used by keyboard_key. */
static void keyboard_modifiers(void *d, struct wl_keyboard *k, uint32_t serial, uint32_t depressed,
                               uint32_t latched, uint32_t locked, uint32_t group)
{
    (void)d, (void)k, (void)serial;
    if (xkb_state)
        xkb_state_update_mask(xkb_state, depressed, latched, locked, 0, 0, group);
}

static const struct wl_keyboard_listener keyboard_listener = {
    .keymap = keyboard_keymap, .enter = (void *)noop, .leave = (void *)noop, .key = keyboard_key,
    .modifiers = keyboard_modifiers, .repeat_info = (void *)noop,
};

/* A headless seat may have no keyboard until an input device appears, and
 * mutter 43 crashes when one is asked for before then: take each device only
 * while the seat announces it. */
static void seat_capabilities(void *d, struct wl_seat *s, uint32_t caps)
{
    (void)d;
    /* Listing needs no input devices, so none are requested. */
    if (listing)
        return;
    /* The event can repeat with the same capabilities; the pointer check keeps a second object
       from being created, which would print every event twice. */
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
        pointer = wl_seat_get_pointer(s);
        wl_pointer_add_listener(pointer, &pointer_listener, NULL);
    } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && pointer) {
        wl_pointer_release(pointer);
        pointer = NULL;
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
        keyboard = wl_seat_get_keyboard(s);
        wl_keyboard_add_listener(keyboard, &keyboard_listener, NULL);
    } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && keyboard) {
        /* Clearing the pointer lets a later announcement fetch a new keyboard. The old keymap and
           state remain until that keyboard's keymap event replaces them. */
        wl_keyboard_release(keyboard);
        keyboard = NULL;
    }
}

static const struct wl_seat_listener seat_listener = {.capabilities = seat_capabilities, .name = (void *)noop};

/* Runs while main's first roundtrip dispatches. Events from objects bound here, such as seat
   capabilities and output names, follow in later dispatches. */
static void registry_global(void *d, struct wl_registry *r, uint32_t id, const char *iface, uint32_t version)
{
    (void)d;
    if (!strcmp(iface, wl_compositor_interface.name)) {
        compositor = wl_registry_bind(r, id, &wl_compositor_interface, 4);
    } else if (!strcmp(iface, wl_shm_interface.name)) {
        shm = wl_registry_bind(r, id, &wl_shm_interface, 1);
    } else if (!strcmp(iface, xdg_wm_base_interface.name)) {
        wm_base = wl_registry_bind(r, id, &xdg_wm_base_interface, 1);
    } else if (!strcmp(iface, wl_seat_interface.name)) {
        /* Version 7 still reports wheel clicks as axis_discrete. */
        seat = wl_registry_bind(r, id, &wl_seat_interface, version < 7 ? version : 7);
        wl_seat_add_listener(seat, &seat_listener, NULL);
    } else if (!strcmp(iface, zxdg_output_manager_v1_interface.name)) {
        output_manager = wl_registry_bind(r, id, &zxdg_output_manager_v1_interface, version < 3 ? version : 3);
    } else if (!strcmp(iface, wl_output_interface.name) && output_count < MAX_OUTPUTS) {
        struct output *out = &outputs[output_count++];
        /* Binds at the lower of the offered version and 4: an offer of 3 binds 3, and the name
           must then come from xdg-output. */
        out->wl = wl_registry_bind(r, id, &wl_output_interface, version < 4 ? version : 4);
        wl_output_add_listener(out->wl, &output_listener, out);
    }
}

static const struct wl_registry_listener registry_listener = {.global = registry_global,
                                                              .global_remove = (void *)noop};

/* A client that leaves pings unanswered may be treated as unresponsive by the compositor. */
static void wm_base_ping(void *d, struct xdg_wm_base *b, uint32_t serial)
{
    (void)d;
    xdg_wm_base_pong(b, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {.ping = wm_base_ping};

/* A size of 0 by 0 means the client may choose, so the stored size is left alone. The
   surface_configure that follows completes the sequence. */
static void toplevel_configure(void *d, struct xdg_toplevel *t, int32_t w, int32_t h, struct wl_array *states)
{
    (void)d, (void)t, (void)states;
    if (w > 0 && h > 0) {
        configured_width = w;
        configured_height = h;
    }
}

static const struct xdg_toplevel_listener toplevel_listener = {.configure = toplevel_configure,
                                                               .close = (void *)noop};

/* The acknowledgement must precede the commit that answers this configure; setting the flag then
   ends main's wait. */
static void surface_configure(void *d, struct xdg_surface *s, uint32_t serial)
{
    (void)d;
    xdg_surface_ack_configure(s, serial);
    configured = 1;
}

static const struct xdg_surface_listener surface_listener = {.configure = surface_configure};

/* Compares proxies, which works because each output is bound once and its proxy is kept in the
   table. */
static void surface_enter(void *d, struct wl_surface *s, struct wl_output *o)
{
    (void)d, (void)s;
    for (int i = 0; i < output_count; i++)
        if (outputs[i].wl == o)
            printf("output %s\n", outputs[i].name);
}

static const struct wl_surface_listener wl_surface_listener = {.enter = surface_enter, .leave = (void *)noop};

/* A frame callback fires once, so "ready" is printed once, and the callback is destroyed here. */
static void frame_done(void *d, struct wl_callback *cb, uint32_t time)
{
    (void)d, (void)time;
    wl_callback_destroy(cb);
    printf("ready %d %d\n", configured_width, configured_height);
}

static const struct wl_callback_listener frame_listener = {.done = frame_done};

/* Each pixel takes 4 bytes, so 1920x1080 gives a stride of 7680 and a size of 8294400. Returns
   NULL when the memory cannot be set up, and main then exits with 1. */
static struct wl_buffer *white_buffer(int width, int height)
{
    int stride = width * 4, size = stride * height;
    int fd = memfd_create("wl_probe", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) < 0)
        return NULL;
    void *pixels = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED)
        return NULL;
    memset(pixels, 0xff, (size_t)size);
    /* The pixels live in the memfd, so they outlast this mapping. */
    munmap(pixels, (size_t)size);
    struct wl_shm_pool *pool = wl_shm_create_pool(shm, fd, size);
    struct wl_buffer *buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    /* The buffer keeps the pool's memory alive, and libwayland duplicated the descriptor when the
       pool request was queued, so both can be let go here. */
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

int main(int argc, char **argv)
{
    /* Line buffering makes each event reach a reader at once, even through a pipe; the handlers
       never flush. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc != 2) {
        fprintf(stderr, "usage: wl_probe --list | OUTPUT\n");
        return 2;
    }
    /* Must be set before any roundtrip, because seat_capabilities reads it while events are
       dispatched. */
    listing = !strcmp(argv[1], "--list");
    xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "wl_probe: cannot connect: %s\n", strerror(errno));
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!compositor || !shm || !wm_base || !seat || !output_manager) {
        fprintf(stderr, "wl_probe: the compositor lacks a needed global\n");
        return 1;
    }
    for (int i = 0; i < output_count; i++) {
        outputs[i].xdg = zxdg_output_manager_v1_get_xdg_output(output_manager, outputs[i].wl);
        zxdg_output_v1_add_listener(outputs[i].xdg, &xdg_output_listener, &outputs[i]);
    }
    /* The first of these roundtrips delivers the output details and seat capabilities; the second
       delivers answers to requests the handlers made meanwhile, such as a new keyboard's keymap. */
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);

    if (!strcmp(argv[1], "--list")) {
        for (int i = 0; i < output_count; i++)
            printf("output %s %d %d %d %d\n", outputs[i].name, outputs[i].x, outputs[i].y, outputs[i].width,
                   outputs[i].height);
        return 0;
    }
    struct output *target = NULL;
    for (int i = 0; i < output_count; i++)
        if (!strcmp(outputs[i].name, argv[1]))
            target = &outputs[i];
    if (!target) {
        fprintf(stderr, "wl_probe: no output %s\n", argv[1]);
        return 1;
    }

    xdg_wm_base_add_listener(wm_base, &wm_base_listener, NULL);

    surface = wl_compositor_create_surface(compositor);
    wl_surface_add_listener(surface, &wl_surface_listener, NULL);
    xdg_surface = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xdg_surface, &surface_listener, NULL);
    toplevel = xdg_surface_get_toplevel(xdg_surface);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
    xdg_toplevel_set_title(toplevel, "wl_probe");
    xdg_toplevel_set_fullscreen(toplevel, target->wl);
    /* This commit carries no buffer on purpose: it asks for the first configure, and attaching a
       buffer before that is acknowledged is a protocol error. */
    wl_surface_commit(surface);
    while (!configured)
        if (wl_display_dispatch(display) < 0)
            return 1;
    /* The compositor left the size open, so the target's logical size is used. */
    if (!configured_width) {
        configured_width = target->width;
        configured_height = target->height;
    }
    struct wl_buffer *buffer = white_buffer(configured_width, configured_height);
    if (!buffer)
        return 1;
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, configured_width, configured_height);
    /* The callback has to be requested before the commit, since it belongs to the state that the
       commit applies. */
    wl_callback_add_listener(wl_surface_frame(surface), &frame_listener, NULL);
    wl_surface_commit(surface);
    /* From here the listeners do all the printing; the loop ends only when the connection fails. */
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
