/*
 * Falls back to the screen origin for a primary monitor, changing at most one entry of the list.
 */
#include "desktop/monitors.h"

namespace companion {

void markPrimaryAtOrigin(std::vector<Monitor>& monitors) {
    for (const Monitor& m : monitors)
        if (m.IsPrimary) return;
    for (Monitor& m : monitors) {
        if (m.Left == 0 && m.Top == 0) {
            m.IsPrimary = true;
            return;
        }
    }
}

}  // namespace companion
