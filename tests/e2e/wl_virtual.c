/* The PC's own input devices for the wlroots tests, made the way a
 * compositor's clients can: "wl_virtual keyboard LAYOUT" is a keyboard with
 * that xkb layout, "wl_virtual pointer" a pointer. Each reads commands from
 * standard input, one a line, and answers "ok" once the compositor has them:
 *   key CODE 1|0             an evdev key down or up (keyboard)
 *   abs X Y XEXT YEXT        an absolute move (pointer)
 * It ends at the end of its input. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

/* The registry callback sets these three during the first roundtrip in main, which checks them
   before use. They stay null if the compositor does not offer the interface. */
static struct wl_seat *seat;
static struct zwp_virtual_keyboard_manager_v1 *keyboards;
static struct zwlr_virtual_pointer_manager_v1 *pointers;

/* Runs once for each interface the compositor announces and binds those the program uses.
   Everything is bound at version 1, so only requests of that version may be sent later. */
static void global(void *d, struct wl_registry *r, uint32_t id, const char *iface, uint32_t version)
{
    (void)d, (void)version;
    /* Where several seats are announced, the first is kept and later ones are not bound. */
    if (!strcmp(iface, wl_seat_interface.name) && !seat)
        seat = wl_registry_bind(r, id, &wl_seat_interface, 1);
    else if (!strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name))
        keyboards = wl_registry_bind(r, id, &zwp_virtual_keyboard_manager_v1_interface, 1);
    else if (!strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name))
        pointers = wl_registry_bind(r, id, &zwlr_virtual_pointer_manager_v1_interface, 1);
}

static void global_remove(void *d, struct wl_registry *r, uint32_t id)
{
    (void)d, (void)r, (void)id;
}

static const struct wl_registry_listener registry_listener = {.global = global, .global_remove = global_remove};

int main(int argc, char **argv)
{
    /* With line buffering each "ok" leaves at its newline even into a pipe. With full buffering a
       test waiting for the answer would get nothing until the buffer filled. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    int keyboard_mode = argc == 3 && !strcmp(argv[1], "keyboard");
    if (!keyboard_mode && !(argc == 2 && !strcmp(argv[1], "pointer"))) {
        fprintf(stderr, "usage: wl_virtual keyboard LAYOUT | pointer\n");
        return 2;
    }
    struct wl_display *display = wl_display_connect(NULL);
    if (!display)
        return 1;
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    /* The registry events arrive only while the connection is dispatched. When this returns, the
       compositor has announced its globals and the callback has run for them. */
    wl_display_roundtrip(display);
    /* Both managers are required in either mode, though only one of them is used afterwards. */
    if (!seat || !keyboards || !pointers) {
        fprintf(stderr, "wl_virtual: no virtual input protocols\n");
        return 1;
    }
    struct zwp_virtual_keyboard_v1 *keyboard = NULL;
    struct zwlr_virtual_pointer_v1 *pointer = NULL;
    struct xkb_state *state = NULL;
    if (keyboard_mode) {
        /* The flag keeps xkbcommon from taking rule names from the environment, so names left null
           below get the built-in defaults. */
        struct xkb_context *xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        struct xkb_rule_names names = {.layout = argv[2]};
        struct xkb_keymap *keymap = xkb_keymap_new_from_names(xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap)
            return 1;
        state = xkb_state_new(keymap);
        char *text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        /* The size counts the terminating NUL, since this keymap format is a NUL-terminated
           string. */
        size_t size = strlen(text) + 1;
        int fd = memfd_create("wl_virtual", MFD_CLOEXEC);
        if (fd < 0 || write(fd, text, size) != (ssize_t)size)
            return 1;
        keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboards, seat);
        /* The keymap has to come before the first key, because the protocol treats a key without a
           keymap as an error. */
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
        /* libwayland sends a duplicate of the descriptor, so this copy can be closed even though
           the request may still be queued. */
        close(fd);
        free(text);
    } else {
        pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointers, seat);
    }
    wl_display_roundtrip(display);
    printf("ok\n");
    char line[256];
    uint32_t time = 0;
    while (fgets(line, sizeof line, stdin)) {
        unsigned a, b, c, d;
        /* Event times are a plain count of the lines read, which is enough to make them increase. */
        time += 1;
        if (keyboard && sscanf(line, "key %u %u", &a, &b) == 2) {
            zwp_virtual_keyboard_v1_key(keyboard, time, a, b);
            /* An xkb keycode is the evdev code plus 8: left shift, evdev 42, is 50 here, while the
               request above carries 42. The local state turns keys into the modifier masks and
               layout sent next. */
            xkb_state_update_key(state, a + 8, b ? XKB_KEY_DOWN : XKB_KEY_UP);
            zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                              xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                              xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                              xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
        } else if (pointer && sscanf(line, "abs %u %u %u %u", &a, &b, &c, &d) == 4) {
            /* The position is a fraction of the extent: "abs 1 1 4 2" is a quarter across and
               halfway down. */
            zwlr_virtual_pointer_v1_motion_absolute(pointer, time, a, b, c, d);
            /* The frame marks the end of a group of pointer events, so the motion counts as
               complete. */
            zwlr_virtual_pointer_v1_frame(pointer);
        } else {
            /* A line that does not match this device's command gets no "ok". */
            continue;
        }
        /* The roundtrip waits until the compositor has handled the requests, so "ok" is never
           printed ahead of them. It is negative once the connection has failed. */
        if (wl_display_roundtrip(display) < 0)
            return 1;
        printf("ok\n");
    }
    return 0;
}
