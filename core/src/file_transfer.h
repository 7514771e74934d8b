#pragma once

// The bookkeeping of file transfers between two nodes: the record of a file being
// received (its channel, its open part file and the running hash over it), the streams
// being sent, the operations that several callers share, and the hooks group files use.
// The operations themselves are ChatNode's (chat_node_files.cpp).

#include "models.h"
#include "util/crypto.h"

#include <QCoroTask>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velorin {

class SecureChannel;

// Bytes of file data in one chunk frame.
constexpr qint64 fileChunkSize = 65536;
// The largest file a peer may offer: 64 GiB.
constexpr qint64 maxOfferedFileSize = 68'719'476'736;
// A transfer without a chunk for longer than this fails (ms).
constexpr qint64 transferStallLimit = 90'000;
// Part files older than this are deleted at start (ms).
constexpr qint64 partFileMaxAge = 7LL * 24 * 3600 * 1000;
// The receiver flushes its part file after this many chunks.
constexpr int chunksPerFlush = 64;

// The hidden part file's name for a file id: "." + the first 32 hex digits of the
// SHA-256 of the id + ".part". The same id always gives the same name.
QString partFileName(const QString& fileId);
// True for a name partFileName can give.
bool isPartFileName(const QString& name);

// Resumes the waiting coroutine on the next turn of the event loop.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        QTimer::singleShot(0, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};

// A stream gives the event loop a turn after this many chunks, also when the transport
// takes every chunk at once.
constexpr int chunksPerTurn = 16;

// A file id that fits the fixed 36-byte id field of a chunk frame.
bool isChunkFileId(const QString& fileId);

// One operation whose result several callers wait for. Callers hold it by a named
// shared_ptr and `co_await *op`; waiters are resumed from the event loop.
template <typename T>
class SharedOperation {
public:
    bool done() const { return finished; }

    void finish(T value) {
        if (finished)
            return;
        finished = true;
        result = std::move(value);
        wake();
    }
    void fail(std::exception_ptr e) {
        if (finished)
            return;
        finished = true;
        error = std::move(e);
        wake();
    }

    struct Awaiter {
        SharedOperation* op;
        bool await_ready() const noexcept { return op->finished; }
        void await_suspend(std::coroutine_handle<> h) { op->waiters.push_back(h); }
        T await_resume() const {
            if (op->error)
                std::rethrow_exception(op->error);
            return op->result;
        }
    };
    Awaiter operator co_await() { return Awaiter{this}; }

private:
    void wake() {
        std::vector<std::coroutine_handle<>> ready;
        ready.swap(waiters);
        for (std::coroutine_handle<> h : ready)
            QTimer::singleShot(0, [h] { h.resume(); });
    }

    bool finished = false;
    T result{};
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
};

// Streams by key ("fid", or "<peer id>:<fid>" for group files) -> the completion of the one
// running under that key. Removing or replacing an entry tells that stream to stop.
using StreamRegistry = QHash<QString, std::shared_ptr<SharedOperation<bool>>>;

// Runs the stream that `start(completion)` begins, registered in `streams` under `key` for
// as long as it runs. When it ends the entry goes, unless a newer stream took the key
// meanwhile; whoever awaits the completion is woken and the stream's exception passes on.
// `owner` holds `streams`; nothing is touched once it is gone.
template <typename Start>
QCoro::Task<> runRegisteredStream(QPointer<QObject> owner, StreamRegistry* streams, QString key,
                                  Start start) {
    auto stream = std::make_shared<SharedOperation<bool>>();
    streams->insert(key, stream);
    std::exception_ptr error;
    try {
        auto streaming = start(stream);
        co_await std::move(streaming);
    } catch (...) {
        error = std::current_exception();
    }
    if (owner && streams->value(key) == stream)
        streams->remove(key);
    stream->finish(true);
    if (error)
        std::rethrow_exception(error);
}

// One file being received.
struct IncomingTransfer {
    // The receiver's item as it was when the transfer opened (conversation, id, name,
    // size, expected hash of a group file). The live item is found by its id.
    ChatItem item;
    // Chunks and file messages from any other channel are ignored.
    std::shared_ptr<SecureChannel> channel;
    QString partFile;
    std::unique_ptr<QFile> sink;
    // Over every byte of the part file.
    std::shared_ptr<crypto::Sha256> hash;
    // The offset at which this transfer began.
    qint64 from = 0;
    // A "file-start" or the first chunk has arrived.
    bool started = false;
    qint64 chunks = 0;
    // Local time (ms) of the last chunk, initially when the transfer opened.
    qint64 lastData = 0;
    // Bytes in the part file.
    qint64 transferred = 0;

    const QString& fileId() const { return item.id; }
    const QString& conversationId() const { return item.peer; }
};

// How failIncoming ends a transfer.
struct FailIncoming {
    // Send "file-cancel" on the transfer's channel.
    bool notifyPeer = true;
    // For a group file: ask the next holder.
    bool tryNext = true;
    // Delete the part file (otherwise it stays for a later resume).
    bool discard = false;
};

struct FileTransfers {
    // fid -> the file being received.
    QHash<QString, std::shared_ptr<IncomingTransfer>> incomingTransfers;
    // fid -> completion of the outgoing stream now running.
    StreamRegistry activeSends;
    // Outgoing fids that must not be streamed.
    QSet<QString> cancelledSends;
    // Outgoing fids for which a newer stream waits; the running one must stop.
    QSet<QString> waitingSends;
    // fid -> the accept in progress (its result: the accept went out).
    QHash<QString, std::shared_ptr<SharedOperation<bool>>> pendingAccepts;
    // fid -> the opening in progress.
    QHash<QString, std::shared_ptr<SharedOperation<std::shared_ptr<IncomingTransfer>>>>
        pendingOpens;

    // Group files: "<peer id>:<fid>" -> completion of the stream serving that request;
    // removing an entry stops that stream.
    StreamRegistry groupServes;
    // Group files: fid -> the members still to ask for it.
    QHash<QString, QStringList> groupHolders;
};

}  // namespace velorin
