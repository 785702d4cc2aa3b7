/*
 * Sets three glibc malloc parameters, in bytes, for the whole process; where the macros are not
 * defined the function is empty.
 */
#include "system/memory_tuning.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace systemcalls {

void keepFreedMemory() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD) && \
    defined(M_TOP_PAD)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the most 64-bit glibc allows
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 32 << 20);
#endif
}

}  // namespace systemcalls
