#include "platform/posix/posix.h"

#include <malloc.h>

namespace companion {

void tuneAllocator() {
    // Request heads and replies of a peer can reach a megabyte each: such
    // blocks go back to the system when freed, instead of staying behind in
    // the arena of whichever connection thread last held one.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace companion
