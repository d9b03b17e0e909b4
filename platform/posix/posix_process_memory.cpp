// glibc gives each thread that allocates at once an arena of its own, up to eight per core,
// and raises its mmap threshold to the largest block freed so far. Each connect copies the
// engine program through a large buffer on a fresh thread, so without these every arena ends
// up keeping a megabyte or two it never gives back. A fixed threshold sends such buffers
// straight back to the system, and two arenas are plenty for a few busy threads.

#include "platform/process_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmo {

void keepProcessMemoryLean() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace velmo
