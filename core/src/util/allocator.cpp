#include "allocator.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velorin {

void keepFreedMemory() {
#if defined(__GLIBC__)
    // Up to 64 MiB free at the top of the heap stays with the process, and blocks up to
    // 32 MiB come from the heap rather than from a mapping of their own.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

}  // namespace velorin
