#pragma once

// What each Unix flavour adds to the POSIX code in this folder.

namespace companion {

// Called once by initProcess: the C library's allocator set for a program
// whose connection threads each hold and free blocks of up to a megabyte.
void tuneAllocator();

}  // namespace companion
