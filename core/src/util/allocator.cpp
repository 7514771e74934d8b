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

qint64 freedMemoryKept() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    return qint64(mallinfo2().fordblks);
#else
    return 0;
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

FreedMemoryLimit::FreedMemoryLimit(qint64 limit, int intervalMs, QObject* parent)
    : QObject(parent), limit(limit) {
    timer.setInterval(intervalMs);
    connect(&timer, &QTimer::timeout, this, &FreedMemoryLimit::check);
    timer.start();
}

bool FreedMemoryLimit::check() {
    if (freedMemoryKept() <= limit)
        return false;
    releaseFreedMemory();
    return true;
}

}  // namespace velorin
