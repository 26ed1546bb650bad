/* Preloaded into mutter, which without GNOME Shell compiles its keymap for
 * "us" whatever the user's settings: SHIM_XKB_LAYOUT (e.g. "de" or "us,de")
 * takes the place of the layouts it asks xkbcommon for. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <xkbcommon/xkbcommon.h>

struct xkb_keymap *xkb_keymap_new_from_names(struct xkb_context *context, const struct xkb_rule_names *names,
                                             enum xkb_keymap_compile_flags flags)
{
    struct xkb_keymap *(*real)(struct xkb_context *, const struct xkb_rule_names *, enum xkb_keymap_compile_flags) =
        (struct xkb_keymap * (*)(struct xkb_context *, const struct xkb_rule_names *, enum xkb_keymap_compile_flags))
            dlsym(RTLD_NEXT, "xkb_keymap_new_from_names");
    struct xkb_rule_names changed = {0};
    if (names)
        changed = *names;
    const char *layout = getenv("SHIM_XKB_LAYOUT");
    if (layout && *layout) {
        changed.layout = layout;
        changed.variant = "";
    }
    return real(context, &changed, flags);
}
