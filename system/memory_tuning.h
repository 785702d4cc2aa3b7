// Tuning the allocator for many threads that allocate and free large images.
#pragma once

namespace systemcalls {

/// With glibc: each thread's arena begun with room for a job's images, and
/// what the jobs free kept for the next, instead of every thread growing
/// its arena a page at a time and handing freed memory back, each time
/// under the process's one lock on its memory map. Elsewhere nothing.
void keepFreedMemory();

}  // namespace systemcalls
