#pragma once

#include <QObject>
#include <QTimer>
#include <QtGlobal>

namespace velorin {

// Makes the C allocator keep freed memory for reuse instead of handing it back to the
// system after every burst. A file transfer allocates and frees 64 KiB blocks without
// pause; memory handed back costs a page fault per page when it is taken again, which
// measurably slows transfers. Programs call this once at the start of main.
void keepFreedMemory();

// Bytes the C allocator holds free for reuse, over all its arenas; 0 where unknown.
qint64 freedMemoryKept();
// Hands every whole free page the C allocator holds back to the system.
void releaseFreedMemory();

// Bounds what keepFreedMemory keeps. A burst of connections (hundreds of handshakes at
// once, each with its socket buffers) leaves tens of MiB free afterwards, which would
// stay resident for good; a file transfer keeps only a few MiB free, so it keeps its
// pages. Every `intervalMs` the free memory is measured and handed back when it exceeds
// `limit`. Programs that call keepFreedMemory hold one for their lifetime.
class FreedMemoryLimit : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 defaultLimit = qint64(8) << 20;
    static constexpr int defaultIntervalMs = 5000;

    explicit FreedMemoryLimit(qint64 limit = defaultLimit, int intervalMs = defaultIntervalMs,
                              QObject* parent = nullptr);

    // One measurement (the timer calls it); true when memory was handed back.
    bool check();

private:
    const qint64 limit;
    QTimer timer;
};

}  // namespace velorin
