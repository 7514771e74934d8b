// File transfer: a sender offers a file as a chat item, the receiver accepts or declines
// it, the sender streams it in chunks over the secure channel and the receiver writes
// them to a hidden part file, checks the SHA-256 of the whole file and gives the result
// a free name in the received-files folder. The part file survives broken connections
// and restarts; the next accept resumes from its length.

#include "chat_node.h"

#include "app_log.h"
#include "file_io.h"
#include "file_names.h"
#include "file_transfer.h"
#include "protocol.h"
#include "secure_channel.h"
#include "store.h"
#include "transport.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/detached.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <coroutine>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace velorin {

QString partFileName(const QString& fileId) {
    // The name depends only on the file id: a dot, 32 hex characters of the id's SHA-256, then
    // ".part". The same offer therefore finds the same part file after a restart.
    const QByteArray digest = crypto::sha256(fileId.toUtf8()).toHex();
    return QLatin1Char('.') + QString::fromLatin1(digest.left(32)) + QStringLiteral(".part");
}

bool isPartFileName(const QString& name) {
    // The pattern matches the whole name and lowercase hex only, the form partFileName produces.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\\.[0-9a-f]{32}\\.part")));
    return pattern.match(name).hasMatch();
}

bool isChunkFileId(const QString& fileId) {
    // The id must be exactly chunkFileIdSize characters, all ASCII.
    return fileId.size() == chunkFileIdSize &&
           std::all_of(fileId.begin(), fileId.end(), [](QChar c) { return c.unicode() < 128; });
}

namespace {

Json fileMessage(const char* type, const QString& fileId) {
    Json message;
    message["t"] = type;
    message["fid"] = ustr(fileId);
    return message;
}

QString hexDigest(crypto::Sha256& hash) {
    // finish closes the hash, so each Sha256 object is turned into a digest only once.
    return QString::fromLatin1(hash.finish().toHex());
}

// The integer at `key`, or 0 when it is absent or not an integer.
qint64 intOrZero(const Json& message, const char* key) {
    try {
        // A present value that is not an integer is also read as 0.
        return json::requireInt(message, key);
    } catch (const FormatError&) {
        return 0;
    }
}

// Sends without caring whether it arrives (the other side asks again or times out).
QCoro::Task<> sendIgnoringFailure(std::shared_ptr<SecureChannel> channel, Json message) {
    try {
        auto sending = channel->sendJson(message);
        co_await std::move(sending);
    } catch (...) {
    }
}

void closeQuietly(const std::shared_ptr<SecureChannel>& channel) {
    try {
        channel->close();
    } catch (...) {
    }
}

// The running hash over the first `length` bytes of a file.
struct PrefixHash {
    std::shared_ptr<crypto::Sha256> hash;
    qint64 bytes = 0;  // bytes hashed; fewer than asked when the file is shorter
    QString error;     // set when the file could not be read
};

PrefixHash hashPrefix(const QString& path, qint64 length) {
    PrefixHash out;
    out.hash = std::make_shared<crypto::Sha256>();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = file.errorString();
        return out;
    }
    // The file is read through a 1 MiB buffer. For a 3 MiB request on a 2.5 MiB file, the reads
    // give 1, 1 and 0.5 MiB, then 0 ends the loop, leaving bytes at 2.5 MiB with no error.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (out.bytes < length) {
        const qint64 want = std::min<qint64>(buffer.size(), length - out.bytes);
        const qint64 got = file.read(buffer.data(), want);
        if (got < 0) {
            out.error = file.errorString();
            return out;
        }
        if (got == 0)
            break;
        out.hash->add(QByteArrayView(buffer.constData(), got));
        out.bytes += got;
    }
    return out;
}

// Hashes a large prefix on the thread pool so that the event loop keeps running.
QCoro::Task<PrefixHash> hashPrefixAsync(QString path, qint64 length) {
    // Up to 16 chunks are hashed at once on the calling thread. Larger prefixes go to the thread
    // pool.
    if (length <= 16 * fileChunkSize)
        co_return hashPrefix(path, length);
    QFuture<PrefixHash> work =
        QtConcurrent::run([path, length] { return hashPrefix(path, length); });
    co_return co_await std::move(work);
}

// A part file opened for writing, with the hash over what it already holds.
struct OpenedPart {
    std::unique_ptr<QFile> sink;
    std::shared_ptr<crypto::Sha256> hash;
    // This is the length of the old part that was kept and hashed. At 0 the part file is truncated
    // and the transfer starts over.
    qint64 from = 0;
};

QCoro::Task<OpenedPart> openPartFile(QString folder, QString partFile, qint64 size) {
    fileio::makeDirs(folder);
    OpenedPart opened;
    const QFileInfo info(partFile);
    if (info.exists()) {
        const qint64 length = info.size();
        // Only a non-empty part that is shorter than the offered size is resumed. With a size of
        // 10 MB, a 4 MB part resumes at 4 MB. A 10 MB or larger part, or one that cannot be read,
        // is truncated and starts at 0.
        if (length > 0 && length < size) {
            auto hashing = hashPrefixAsync(partFile, length);
            PrefixHash prefix = co_await std::move(hashing);
            if (prefix.error.isEmpty() && prefix.bytes > 0) {
                opened.hash = prefix.hash;
                opened.from = prefix.bytes;
            }
        }
    }
    // A fresh hash is used when nothing is resumed, so the hash always covers exactly the bytes
    // kept in the part file.
    if (!opened.hash)
        opened.hash = std::make_shared<crypto::Sha256>();

    opened.sink = std::make_unique<QFile>(partFile);
    if (opened.from > 0) {
        // Whatever lies past the hashed length (the file changed meanwhile) is cut off.
        if (opened.sink->size() != opened.from && !opened.sink->resize(opened.from))
            throw std::runtime_error(opened.sink->errorString().toStdString());
        // Unbuffered writes, and Append when resuming, put each chunk straight after the kept
        // prefix.
        if (!opened.sink->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            throw std::runtime_error(opened.sink->errorString().toStdString());
    } else if (!opened.sink->open(QIODevice::WriteOnly | QIODevice::Truncate |
                                  QIODevice::Unbuffered)) {
        throw std::runtime_error(opened.sink->errorString().toStdString());
    }
    co_return opened;
}

// True when `path` names an entry directly inside `folder` (after resolving links).
bool directlyInside(const QString& path, const QString& folder) {
    // Canonical paths resolve links. A missing folder gives an empty path, which counts as not
    // inside.
    const QString parent = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    const QString root = QFileInfo(folder).canonicalFilePath();
    return !parent.isEmpty() && parent == root;
}

}  // namespace

QCoro::Task<QString> ChatNode::hashFile(QString path) {
    const qint64 size = QFileInfo(path).size();
    auto hashing = hashPrefixAsync(path, size);
    PrefixHash whole = co_await std::move(hashing);
    if (!whole.error.isEmpty())
        throw std::runtime_error(whole.error.toStdString());
    // hashPrefix stops at end of file, so a file that shrank after its size was taken gives fewer
    // bytes and is rejected.
    if (whole.bytes != size)
        throw std::runtime_error("The file changed while it was read");
    co_return hexDigest(*whole.hash);
}

QString ChatNode::partFilePath(const QString& fileId) const {
    return QDir(receivedDir).filePath(partFileName(fileId));
}

// ---- sending ----

QCoro::Task<ChatItem> ChatNode::sendFile(QString peerId, QString path) {
    QPointer<ChatNode> self(this);
    // Sending to an id that is not a peer, or to the own id, is rejected. std::filesystem reads
    // the size, and a failure becomes an exception before any item is created.
    if (!isPeerId(peerId) || peerId == id())
        throw std::invalid_argument("Invalid contact");
    const std::filesystem::path fsPath(path.toStdU16String());
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(fsPath, error);
    if (error)
        throw std::runtime_error(error.message());

    const QFileInfo info(path);
    ChatItem item;
    item.id = newUuid();
    item.peer = peerId;
    item.out = true;
    item.ts = Clock::ms();
    item.status = MessageStatus::pending;
    FileInfo file;
    file.name = info.fileName();
    file.size = qint64(size);
    file.path = info.absoluteFilePath();
    file.state = FileState::pending;
    item.file = file;
    // The item is stored as pending before any connection is tried, so the file appears in the
    // chat even if the peer cannot be reached.
    addItem(item);

    const QString itemId = item.id;
    // This returns the latest stored copy of the item, or the original if it has been removed.
    auto current = [this, &item, &peerId, &itemId]() {
        const ChatItem* now = find(peerId, itemId);
        return now ? *now : item;
    };
    // After sendOffer, pending means the offer could not be sent: sendOffer puts an offered item
    // back to pending on a failed send.
    auto stillPending = [this, &peerId, &itemId]() {
        const ChatItem* now = find(peerId, itemId);
        return now && now->file && now->file->state == FileState::pending;
    };

    auto connecting = ensureConnected(peerId);
    std::shared_ptr<SecureChannel> channel = co_await std::move(connecting);
    if (!self || stopped)
        co_return item;
    if (!channel)
        co_return current();
    auto offering = sendOffer(channel, current());
    co_await std::move(offering);
    if (!self || stopped)
        co_return item;
    // A failed offer on a direct (not relayed) connection is retried once. The channel is closed,
    // a new connection is made and the offer is sent again.
    if (stillPending() && !channel->transport()->relayed()) {
        closeQuietly(channel);
        auto reconnecting = ensureConnected(peerId);
        std::shared_ptr<SecureChannel> again = co_await std::move(reconnecting);
        if (!self || stopped)
            co_return item;
        if (again) {
            auto offeringAgain = sendOffer(again, current());
            co_await std::move(offeringAgain);
            if (!self)
                co_return item;
        }
    }
    co_return current();
}

QCoro::Task<> ChatNode::sendOffer(std::shared_ptr<SecureChannel> channel, ChatItem item) {
    QPointer<ChatNode> self(this);
    ChatItem* live = find(item.peer, item.id);
    if (!live || !live->file || !live->out)
        co_return;
    // A source file that has vanished fails the item at once, without any message to the peer.
    if (!live->file->path || !QFileInfo(*live->file->path).isFile()) {
        live->file->state = FileState::failed;
        changed(*live);
        co_return;
    }
    bool madeOffered = false;
    // An item that is already offered or further along keeps its state, so sending the offer again
    // does not move it back.
    if (live->file->state == FileState::pending) {
        live->file->state = FileState::offered;
        changed(*live);
        madeOffered = true;
    }
    Json offer = fileMessage("file-offer", live->id);
    offer["ts"] = live->ts;
    offer["name"] = ustr(live->file->name);
    offer["size"] = live->file->size;
    bool sent = true;
    try {
        auto sending = channel->sendJson(offer);
        co_await std::move(sending);
    } catch (...) {
        sent = false;
    }
    if (sent || !self)
        co_return;
    // Only the state this call set is undone, and only if nothing changed it meanwhile. The
    // channel is then closed.
    if (madeOffered) {
        ChatItem* now = find(item.peer, item.id);
        if (now && now->file && now->file->state == FileState::offered) {
            now->file->state = FileState::pending;
            changed(*now);
        }
    }
    closeQuietly(channel);
}

QCoro::Task<> ChatNode::sendFileData(std::shared_ptr<SecureChannel> channel, ChatItem item,
                                     qint64 from) {
    QPointer<ChatNode> self(this);
    const QString fileId = item.id;
    // One stream per file: a newer accept waits for the running stream, which sees the
    // wait and stops before its next block.
    while (std::shared_ptr<SharedOperation<bool>> running = transfers.activeSends.value(fileId)) {
        transfers.waitingSends.insert(fileId);
        co_await *running;
        if (!self)
            co_return;
    }
    transfers.waitingSends.remove(fileId);
    // A cancel that arrived while waiting stops the new stream before it starts. forgetCancel
    // removes that mark.
    if (transfers.cancelledSends.contains(fileId) || stopped)
        co_return;

    auto streaming = runRegisteredStream(
        this, &transfers.activeSends, fileId,
        [this, channel, item, from](const auto&) { return streamFile(channel, item, from); });
    co_await std::move(streaming);
}

QCoro::Task<> ChatNode::streamFile(std::shared_ptr<SecureChannel> channel, ChatItem item,
                                   qint64 from) {
    QPointer<ChatNode> self(this);
    const QString fileId = item.id;
    const QString conversationId = item.peer;
    ChatItem* live = find(conversationId, fileId);
    if (!live || !live->file)
        co_return;
    const qint64 size = live->file->size;
    // An offset outside 1 to size-1 restarts at 0. With size 100, from 40 resumes at 40, while
    // from 0 or from 100 sends everything.
    const qint64 start = from >= 1 && from < size ? from : 0;
    const std::optional<QString> path = live->file->path;
    live->file->state = FileState::transferring;
    live->file->transferred = start;
    changed(*live);

    QString failure;
    {
        QFile source;
        try {
            if (!isChunkFileId(fileId))
                throw std::runtime_error("Bad file id");
            if (!path)
                throw std::runtime_error("No source file");
            source.setFileName(*path);
            if (!source.open(QIODevice::ReadOnly))
                throw std::runtime_error(source.errorString().toStdString());

            // The whole file is hashed; only what lies from the start offset is sent.
            std::shared_ptr<crypto::Sha256> hash;
            // The bytes before the offset are hashed but not sent, so the sha256 in "file-end"
            // covers the whole file, as the receiver's resumed hash does.
            if (start > 0) {
                auto hashing = hashPrefixAsync(*path, start);
                PrefixHash prefix = co_await std::move(hashing);
                if (!self)
                    co_return;
                if (!prefix.error.isEmpty())
                    throw std::runtime_error(prefix.error.toStdString());
                // A file that became shorter than the offset cannot resume and fails the transfer.
                if (prefix.bytes < start || !source.seek(start))
                    throw std::runtime_error("The file is shorter than before");
                hash = prefix.hash;
            } else {
                hash = std::make_shared<crypto::Sha256>();
            }

            Json startMessage = fileMessage("file-start", fileId);
            // The offset lets the receiver check that it resumes from where its part file ends.
            startMessage["from"] = start;
            auto sendingStart = channel->sendJson(startMessage);
            co_await std::move(sendingStart);
            if (!self)
                co_return;

            QByteArray block(int(fileChunkSize), Qt::Uninitialized);
            qint64 sent = start;
            int chunks = 0;
            while (true) {
                // Both a cancel and a waiting newer stream end this loop by failing it before the
                // next block is read.
                if (transfers.cancelledSends.contains(fileId) ||
                    transfers.waitingSends.contains(fileId))
                    throw std::runtime_error("cancelled");
                const qint64 got = source.read(block.data(), fileChunkSize);
                if (got < 0)
                    throw std::runtime_error(source.errorString().toStdString());
                if (got == 0)
                    break;
                const QByteArrayView piece(block.constData(), got);
                hash->add(piece);
                auto sendingChunk = channel->sendChunk(fileId, piece);
                co_await std::move(sendingChunk);
                if (!self)
                    co_return;
                sent += got;
                if (ChatItem* now = find(conversationId, fileId); now && now->file)
                    now->file->transferred = sent;
                notifyThrottled();
                // Every chunksPerTurn chunks the coroutine yields a turn, so other events are
                // handled during long sends.
                if (++chunks % chunksPerTurn == 0) {
                    co_await NextTurn{};
                    if (!self)
                        co_return;
                }
            }

            Json end = fileMessage("file-end", fileId);
            end["sha256"] = ustr(hexDigest(*hash));
            auto sendingEnd = channel->sendJson(end);
            co_await std::move(sendingEnd);
            if (!self)
                co_return;
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
    }
    if (failure.isEmpty() || !self)
        co_return;
    ChatItem* now = find(conversationId, fileId);
    // An item the peer meanwhile marked done or declined is not turned into failed.
    if (now && now->file && now->file->state == FileState::transferring) {
        now->file->state = FileState::failed;
        changed(*now);
    }
}

// ---- receiving ----

QCoro::Task<> ChatNode::onOffer(std::shared_ptr<PeerState> peer,
                                std::shared_ptr<SecureChannel> channel, Json message) {
    const QString peerId = peer->contact.id;
    const auto fidValue = message.find("fid");
    // Offers need a UUID file id and an unblocked sender, or they are ignored.
    if (fidValue == message.end() || !isUuid(*fidValue) || isBlocked(peerId))
        co_return;
    const QString fileId = qstr(fidValue->get<std::string>());

    if (ChatItem* existing = find(peerId, fileId)) {
        if (!existing->file || existing->out)
            co_return;
        // A repeated offer is answered from the stored state. Done re-sends file-done with ok set,
        // declined re-sends the decline, and failed becomes offered again so the user can accept.
        switch (existing->file->state) {
            case FileState::done: {
                Json done = fileMessage("file-done", fileId);
                done["ok"] = true;
                auto sending = sendIgnoringFailure(channel, done);
                co_await std::move(sending);
                break;
            }
            case FileState::declined: {
                auto sending = sendIgnoringFailure(channel, fileMessage("file-decline", fileId));
                co_await std::move(sending);
                break;
            }
            case FileState::failed:
                existing->file->state = FileState::offered;
                existing->file->transferred = 0;
                changed(*existing);
                break;
            default:
                break;
        }
        co_return;
    }

    const auto sizeValue = message.find("size");
    if (sizeValue == message.end() || !sizeValue->is_number_integer())
        co_return;
    qint64 size = 0;
    // Unsigned and signed JSON integers are read separately, so both a negative size and one above
    // maxOfferedFileSize drop the offer.
    if (sizeValue->is_number_unsigned()) {
        const auto value = sizeValue->get<quint64>();
        if (value > quint64(maxOfferedFileSize))
            co_return;
        size = qint64(value);
    } else {
        size = sizeValue->get<qint64>();
        if (size < 0 || size > maxOfferedFileSize)
            co_return;
    }

    ChatItem item;
    item.id = fileId;
    item.peer = peerId;
    item.out = false;
    const auto tsValue = message.find("ts");
    item.ts = parseTs(tsValue == message.end() ? Json() : *tsValue);
    item.status = MessageStatus::delivered;
    FileInfo file;
    // The offered name goes through safeFileName, and a missing name is treated as an empty
    // string.
    file.name = safeFileName(json::optString(message, "name").value_or(QString()));
    file.size = size;
    file.state = FileState::offered;
    item.file = file;
    addItem(item);
    // The item is stored either way, but it counts as unread and raises a notice only when the
    // peer may reach this node over this channel.
    if (mayReachMeOver(*peer, channel)) {
        unreadCounts[peerId] += 1;
        emitIncoming(item);
    }
}

QCoro::Task<bool> ChatNode::acceptFile(QString peerId, QString fileId) {
    QPointer<ChatNode> self(this);
    // Concurrent accepts of one file share one run. A second caller gets the same result or the
    // same exception.
    if (std::shared_ptr<SharedOperation<bool>> pending = transfers.pendingAccepts.value(fileId))
        co_return co_await *pending;
    auto accept = std::make_shared<SharedOperation<bool>>();
    transfers.pendingAccepts.insert(fileId, accept);
    bool accepted = false;
    std::exception_ptr error;
    try {
        auto accepting = acceptNow(peerId, fileId);
        accepted = co_await std::move(accepting);
    } catch (...) {
        error = std::current_exception();
    }
    // The entry is removed only while it is still this run's own entry, so a newer run's entry
    // stays.
    if (self && transfers.pendingAccepts.value(fileId) == accept)
        transfers.pendingAccepts.remove(fileId);
    if (error) {
        accept->fail(error);
        std::rethrow_exception(error);
    }
    accept->finish(accepted);
    co_return accepted;
}

QCoro::Task<bool> ChatNode::acceptNow(QString peerId, QString fileId) {
    QPointer<ChatNode> self(this);
    // Only a one-to-one incoming file that is offered, failed or already transferring can be
    // accepted.
    auto acceptable = [this, &peerId, &fileId]() -> ChatItem* {
        ChatItem* item = find(peerId, fileId);
        if (!item || item->isGroup() || item->out || !item->file)
            return nullptr;
        const FileState state = item->file->state;
        if (state != FileState::offered && state != FileState::failed &&
            state != FileState::transferring)
            return nullptr;
        return item;
    };
    if (!acceptable())
        co_return false;

    auto connecting = ensureConnected(peerId);
    std::shared_ptr<SecureChannel> channel = co_await std::move(connecting);
    if (!self || stopped || !channel)
        co_return false;
    // The item is checked again, since it may have changed or gone while the connection was being
    // made.
    ChatItem* item = acceptable();
    if (!item)
        co_return false;

    if (std::shared_ptr<IncomingTransfer> running = transfers.incomingTransfers.value(fileId)) {
        // A transfer already running on this open channel counts as accepted. One on another or
        // closed channel is failed without telling the peer, so that this accept can reopen the
        // part file.
        if (running->channel == channel && !channel->closed())
            co_return true;
        failIncoming(running, {.notifyPeer = false, .tryNext = false});
    }

    auto opening = openIncoming(*item, channel);
    std::shared_ptr<IncomingTransfer> transfer = co_await std::move(opening);
    if (!self || stopped)
        co_return false;
    if (ChatItem* now = find(peerId, fileId); now && now->file) {
        now->file->state = FileState::transferring;
        now->file->transferred = transfer->transferred;
        changed(*now);
    }

    Json accept = fileMessage("file-accept", fileId);
    // from is the kept length of the part file, and the sender resumes from there.
    accept["from"] = transfer->from;
    try {
        auto sending = channel->sendJson(accept);
        co_await std::move(sending);
    } catch (...) {
        if (self)
            failIncoming(transfer);
        co_return false;
    }
    co_return true;
}

QCoro::Task<std::shared_ptr<IncomingTransfer>> ChatNode::openIncoming(
    ChatItem item, std::shared_ptr<SecureChannel> channel) {
    QPointer<ChatNode> self(this);
    const QString fileId = item.id;
    // A registered transfer is reused. Concurrent opens of one file share a single open.
    if (std::shared_ptr<IncomingTransfer> existing = transfers.incomingTransfers.value(fileId))
        co_return existing;
    using Opening = SharedOperation<std::shared_ptr<IncomingTransfer>>;
    if (std::shared_ptr<Opening> pending = transfers.pendingOpens.value(fileId))
        co_return co_await *pending;

    auto opening = std::make_shared<Opening>();
    transfers.pendingOpens.insert(fileId, opening);
    std::shared_ptr<IncomingTransfer> transfer;
    std::exception_ptr error;
    try {
        const qint64 size = item.file ? item.file->size : 0;
        auto openingPart = openPartFile(receivedDir, partFilePath(fileId), size);
        OpenedPart part = co_await std::move(openingPart);
        if (!self)
            throw std::runtime_error("Node stopped");
        transfer = std::make_shared<IncomingTransfer>();
        transfer->item = item;
        transfer->channel = channel;
        transfer->partFile = partFilePath(fileId);
        transfer->sink = std::move(part.sink);
        transfer->hash = part.hash;
        transfer->from = part.from;
        // transferred starts at the resumed length, so progress and the size check in onChunk
        // include the kept bytes.
        transfer->transferred = part.from;
        // lastData starts now, so failStalledTransfers counts a stall from the open, not from the
        // last data of an older attempt.
        transfer->lastData = Clock::ms();
        transfers.incomingTransfers.insert(fileId, transfer);
        if (ChatItem* live = find(item.peer, fileId); live && live->file)
            live->file->transferred = part.from;
    } catch (...) {
        error = std::current_exception();
    }
    if (self && transfers.pendingOpens.value(fileId) == opening)
        transfers.pendingOpens.remove(fileId);
    if (error) {
        opening->fail(error);
        std::rethrow_exception(error);
    }
    opening->finish(transfer);
    co_return transfer;
}

void ChatNode::restartIncoming(IncomingTransfer& transfer) {
    transfer.sink->close();
    // The part file is truncated and the hash reset, because the sender is sending from byte 0.
    if (!transfer.sink->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw std::runtime_error(transfer.sink->errorString().toStdString());
    transfer.hash = std::make_shared<crypto::Sha256>();
    transfer.from = 0;
    transfer.transferred = 0;
    if (ChatItem* live = find(transfer.conversationId(), transfer.fileId()); live && live->file) {
        live->file->transferred = 0;
        changed(*live);
    }
}

QCoro::Task<> ChatNode::onChunk(std::shared_ptr<PeerState>, std::shared_ptr<SecureChannel> channel,
                                QString fileId, QByteArray data) {
    std::shared_ptr<IncomingTransfer> transfer = transfers.incomingTransfers.value(fileId);
    // Chunks for an unknown transfer, or from a channel other than the one that accepted it, are
    // ignored.
    if (!transfer || transfer->channel != channel)
        co_return;
    const QString name = transfer->item.file ? transfer->item.file->name : QString();
    const qint64 size = transfer->item.file ? transfer->item.file->size : 0;
    try {
        if (!transfer->started) {
            // A sender that starts without "file-start" starts at 0.
            transfer->started = true;
            // A resumed part file is dropped when data arrives without "file-start", since the
            // sender is then starting at byte 0.
            if (transfer->from > 0)
                restartIncoming(*transfer);
        }
        // Data past the offered size fails the transfer. With size 1000, 900 bytes already held
        // and a 200-byte chunk, 1100 > 1000 ends it.
        if (transfer->transferred + data.size() > size) {
            failIncoming(transfer);
            co_return;
        }
        transfer->lastData = Clock::ms();
        if (transfer->sink->write(data) != data.size())
            throw std::runtime_error(transfer->sink->errorString().toStdString());
        transfer->hash->add(data);
        transfer->transferred += data.size();
        ++transfer->chunks;
        // The file is flushed every chunksPerFlush chunks, not after each chunk.
        if (transfer->chunks % chunksPerFlush == 0 && !transfer->sink->flush())
            throw std::runtime_error(transfer->sink->errorString().toStdString());
    } catch (const std::exception& e) {
        AppLog::warn(QStringLiteral("Không ghi được \"") + name + QStringLiteral("\": ") +
                     errorText(e));
        failIncoming(transfer);
        co_return;
    }
    if (ChatItem* live = find(transfer->conversationId(), fileId); live && live->file)
        live->file->transferred = transfer->transferred;
    notifyThrottled();
}

QCoro::Task<> ChatNode::finishIncoming(std::shared_ptr<IncomingTransfer> transfer,
                                       std::optional<QString> sha256) {
    QPointer<ChatNode> self(this);
    const QString fileId = transfer->fileId();
    // The transfer is unregistered first, so chunks or another end for this id arriving during the
    // awaits below are ignored.
    if (transfers.incomingTransfers.value(fileId) == transfer)
        transfers.incomingTransfers.remove(fileId);
    transfer->sink->close();
    const QString computed = hexDigest(*transfer->hash);

    const ChatItem& item = transfer->item;
    const QString name = item.file ? item.file->name : QString();
    const qint64 size = item.file ? item.file->size : 0;
    // For group items the hash stored in the item is the reference, and for direct files it is the
    // one the sender sent. With neither, the file cannot be good.
    const std::optional<QString> expected = item.isGroup() && item.file ? item.file->sha : sha256;
    // A good file needs exactly the offered size and a matching SHA-256.
    bool good = transfer->transferred == size && expected && *expected == computed;

    QString saved;
    if (good) {
        try {
            // reserveName picks a free name. If the check or the move fails, the reserved target
            // is removed so no empty placeholder stays behind.
            const QString target = reserveName(receivedDir, name);
            try {
                if (!directlyInside(target, receivedDir))
                    throw std::runtime_error("Name outside the received-files folder");
                moveFileOnto(transfer->partFile, target);
            } catch (...) {
                QFile::remove(target);
                throw;
            }
            saved = target;
        } catch (const std::exception& e) {
            AppLog::warn(QStringLiteral("Không lưu được \"") + name + QStringLiteral("\": ") +
                         errorText(e));
            good = false;
        }
    }
    // A part file that failed the check is deleted, so it is never resumed.
    if (!good)
        QFile::remove(transfer->partFile);

    std::optional<ChatItem> finished;
    if (ChatItem* live = find(item.peer, fileId); live && live->file) {
        if (good)
            live->file->path = saved;
        live->file->state = good ? FileState::done : FileState::failed;
        live->file->transferred = transfer->transferred;
        changed(*live);
        finished = *live;
    }

    // The sender is told the result, whether ok or not, and sets its own item state from it.
    Json done = fileMessage("file-done", fileId);
    done["ok"] = good;
    auto sending = sendIgnoringFailure(transfer->channel, done);
    co_await std::move(sending);
    if (!self)
        co_return;

    // A good group file clears its list of holders. A bad one tries the next holder, unless the
    // node is stopping.
    if (item.isGroup()) {
        if (good)
            transfers.groupHolders.remove(fileId);
        else if (!stopped)
            startGuarded(QStringLiteral("tải file nhóm"), nextGroupHolder(finished.value_or(item)));
    }
}

void ChatNode::failIncoming(const std::shared_ptr<IncomingTransfer>& transfer, FailIncoming how) {
    const QString fileId = transfer->fileId();
    auto found = transfers.incomingTransfers.find(fileId);
    // Only the transfer registered under this id is failed. A stale or already replaced object
    // does nothing.
    if (found == transfers.incomingTransfers.end() || found.value() != transfer)
        return;
    transfers.incomingTransfers.erase(found);
    if (transfer->sink)
        transfer->sink->close();
    // The part file is kept unless discard is set, so a later accept can resume from it.
    if (how.discard)
        QFile::remove(transfer->partFile);

    ChatItem current = transfer->item;
    if (ChatItem* live = find(transfer->conversationId(), fileId); live && live->file) {
        live->file->state = FileState::failed;
        changed(*live);
        current = *live;
    }
    // file-cancel is sent detached, so failing never waits on the channel.
    if (how.notifyPeer && transfer->channel)
        startDetached(sendIgnoringFailure(transfer->channel, fileMessage("file-cancel", fileId)),
                      {});
    if (current.isGroup() && how.tryNext && !stopped)
        startGuarded(QStringLiteral("tải file nhóm"), nextGroupHolder(current));
}

void ChatNode::failIncomingOn(const std::shared_ptr<SecureChannel>& channel) {
    // The list is copied first because failIncoming removes entries from the map.
    const QList<std::shared_ptr<IncomingTransfer>> all = transfers.incomingTransfers.values();
    for (const std::shared_ptr<IncomingTransfer>& transfer : all) {
        if (transfer->channel == channel)
            failIncoming(transfer, {.notifyPeer = false});
    }
}

QCoro::Task<> ChatNode::closeIncomingFiles() {
    // The part files stay for a resume after the restart.
    for (const std::shared_ptr<IncomingTransfer>& transfer : transfers.incomingTransfers) {
        if (transfer->sink)
            transfer->sink->close();
    }
    // Clearing the map makes later chunks and ends for these files be ignored.
    transfers.incomingTransfers.clear();
    co_return;
}

// ---- the messages ----

QCoro::Task<> ChatNode::onFileMessage(std::shared_ptr<PeerState> peer,
                                      std::shared_ptr<SecureChannel> channel, Json message) {
    QPointer<ChatNode> self(this);
    const QString type = json::requireString(message, "t");
    const QString fileId = json::requireString(message, "fid");
    const QString peerId = peer->contact.id;

    if (type == QLatin1String("file-offer")) {
        auto offering = onOffer(std::move(peer), std::move(channel), std::move(message));
        co_await std::move(offering);
        co_return;
    }

    if (type == QLatin1String("file-accept")) {
        ChatItem* item = find(peerId, fileId);
        if (item && item->out && item->file && item->file->state != FileState::done &&
            item->file->state != FileState::declined) {
            if (item->status != MessageStatus::delivered) {
                item->status = MessageStatus::delivered;
                changed(*item);
            }
            startGuarded(QStringLiteral("gửi file \"") + item->file->name + QLatin1Char('"'),
                         sendFileData(channel, *item, intOrZero(message, "from")));
        } else {
            // An accept for a file that cannot be sent gets file-cancel, so the receiver stops
            // waiting for data.
            auto sending = sendIgnoringFailure(channel, fileMessage("file-cancel", fileId));
            co_await std::move(sending);
        }
        co_return;
    }

    if (type == QLatin1String("file-decline")) {
        ChatItem* item = find(peerId, fileId);
        if (item && item->out && item->file) {
            item->file->state = FileState::declined;
            changed(*item);
        }
        co_return;
    }

    if (type == QLatin1String("file-done")) {
        ChatItem* item = find(peerId, fileId);
        if (item && item->out && item->file) {
            // Any "ok" that json::isTrue does not accept marks the file failed.
            item->file->state = json::isTrue(message, "ok") ? FileState::done : FileState::failed;
            changed(*item);
        }
        co_return;
    }

    if (type == QLatin1String("file-start")) {
        std::shared_ptr<IncomingTransfer> transfer = transfers.incomingTransfers.value(fileId);
        // Only the first "file-start" on the accepting channel counts.
        if (!transfer || transfer->channel != channel || transfer->started)
            co_return;
        transfer->started = true;
        const qint64 from = intOrZero(message, "from");
        // The sender resumes where the part file ends, so the kept bytes and hash go on as they
        // are.
        if (from == transfer->transferred)
            co_return;
        // The sender restarting at 0 truncates the part. Any other mismatch, say 2048 against 4096
        // held, fails the transfer.
        if (from != 0) {
            failIncoming(transfer);
            co_return;
        }
        try {
            restartIncoming(*transfer);
        } catch (const std::exception& e) {
            AppLog::warn(QStringLiteral("Không ghi được \"") + transfer->item.file->name +
                         QStringLiteral("\": ") + errorText(e));
            failIncoming(transfer);
        }
        co_return;
    }

    if (type == QLatin1String("file-end")) {
        std::shared_ptr<IncomingTransfer> transfer = transfers.incomingTransfers.value(fileId);
        if (!transfer || transfer->channel != channel)
            co_return;
        auto finishing = finishIncoming(transfer, json::optString(message, "sha256"));
        co_await std::move(finishing);
        co_return;
    }

    if (type == QLatin1String("file-cancel")) {
        // A cancel also ends any group serving of this file to this peer, keyed as peer id, colon,
        // file id.
        transfers.groupServes.remove(peerId + QLatin1Char(':') + fileId);
        std::shared_ptr<IncomingTransfer> transfer = transfers.incomingTransfers.value(fileId);
        // A group download cancelled by its holder is failed without a reply, which may move on to
        // the next holder.
        if (transfer && transfer->item.isGroup() && transfer->channel == channel) {
            failIncoming(transfer, {.notifyPeer = false});
            co_return;
        }
        ChatItem* item = find(peerId, fileId);
        if (!item || !item->file)
            co_return;
        if (item->out) {
            // For outgoing files this marks the cancel, and the running stream stops before its
            // next block.
            transfers.cancelledSends.insert(fileId);
        } else {
            if (transfer && transfer->conversationId() == peerId)
                failIncoming(transfer, {.notifyPeer = false, .discard = true});
            // A cancelled file never resumes, so nothing of it is kept.
            QFile::remove(partFilePath(fileId));
        }
        item = find(peerId, fileId);
        // A file already done keeps its state. Anything else shows as failed.
        if (item && item->file && item->file->state != FileState::done) {
            item->file->state = FileState::failed;
            changed(*item);
        }
        co_return;
    }
}

// ---- user operations ----

QCoro::Task<> ChatNode::declineFile(QString peerId, QString fileId) {
    ChatItem* item = find(peerId, fileId);
    // Only a file still waiting as an offer can be declined. A running one must be cancelled.
    if (!item || item->out || !item->file || item->file->state != FileState::offered)
        co_return;
    item->file->state = FileState::declined;
    changed(*item);
    // A part file left from an earlier attempt is of no use any more.
    if (!transfers.incomingTransfers.contains(fileId))
        QFile::remove(partFilePath(fileId));
    auto sending = trySend(peerId, fileMessage("file-decline", fileId));
    co_await std::move(sending);
}

QCoro::Task<> ChatNode::cancelTransfer(QString conversationId, QString itemId) {
    ChatItem* item = find(conversationId, itemId);
    if (!item || !item->file)
        co_return;
    const FileState state = item->file->state;
    // Only files still pending, offered or transferring can be cancelled. Finished, declined or
    // failed ones are left as they are.
    if (state != FileState::transferring && state != FileState::offered &&
        state != FileState::pending)
        co_return;

    if (item->isGroup()) {
        // A group download is stopped locally: the holder list is dropped, the part discarded and
        // no next holder tried. No file-cancel is sent from this branch.
        transfers.groupHolders.remove(itemId);
        if (std::shared_ptr<IncomingTransfer> transfer = transfers.incomingTransfers.value(itemId))
            failIncoming(transfer, {.tryNext = false, .discard = true});
        if (ChatItem* now = find(conversationId, itemId); now && now->file) {
            now->file->state = FileState::failed;
            changed(*now);
        }
        co_return;
    }

    if (item->out) {
        // The mark stays until forgetCancel, so every later stream of this file stops while it is
        // set.
        transfers.cancelledSends.insert(itemId);
    } else {
        if (std::shared_ptr<IncomingTransfer> transfer = transfers.incomingTransfers.value(itemId))
            failIncoming(transfer, {.notifyPeer = false, .discard = true});
        // Also a part file of an earlier attempt: a cancelled file does not resume.
        QFile::remove(partFilePath(itemId));
    }
    if (ChatItem* now = find(conversationId, itemId); now && now->file) {
        now->file->state = FileState::failed;
        changed(*now);
    }
    // The peer is told through trySend.
    auto sending = trySend(conversationId, fileMessage("file-cancel", itemId));
    co_await std::move(sending);
}

void ChatNode::forgetCancel(const QString& itemId) {
    // Removing the mark lets a later accept stream the file again, since sendFileData checks
    // cancelledSends.
    transfers.cancelledSends.remove(itemId);
}

QCoro::Task<> ChatNode::resumeIncomingFiles(QString peerId) {
    QPointer<ChatNode> self(this);
    // The ids are collected first, because acceptFile awaits and the stored list may change
    // meanwhile.
    QStringList due;
    if (const QList<ChatItem>* list = store->chats.get(peerId)) {
        for (const ChatItem& item : *list) {
            if (item.out || !item.file || item.isGroup())
                continue;
            if (item.file->state != FileState::failed &&
                item.file->state != FileState::transferring)
                continue;
            // Only files with a part file left on disk and no running transfer are resumed.
            if (transfers.incomingTransfers.contains(item.id) ||
                !QFileInfo::exists(partFilePath(item.id)))
                continue;
            due.append(item.id);
        }
    }
    // Files are accepted one at a time, and the loop stops if the node stops or is destroyed.
    for (const QString& fileId : due) {
        auto accepting = acceptFile(peerId, fileId);
        co_await std::move(accepting);
        if (!self || stopped)
            co_return;
    }
}

// ---- time rules ----

void ChatNode::failStalledTransfers() {
    const qint64 now = Clock::ms();
    const QList<std::shared_ptr<IncomingTransfer>> all = transfers.incomingTransfers.values();
    for (const std::shared_ptr<IncomingTransfer>& transfer : all) {
        // lastData is set when a transfer opens and on each chunk, so a transfer with no data for
        // transferStallLimit ms is failed.
        if (now - transfer->lastData <= transferStallLimit)
            continue;
        const QString name = transfer->item.file ? transfer->item.file->name : QString();
        AppLog::warn(QStringLiteral("Ngừng nhận \"") + name +
                     QStringLiteral("\" vì không có dữ liệu mới"));
        failIncoming(transfer);
    }
}

QCoro::Task<> ChatNode::prunePartialFiles() {
    const QDir dir(receivedDir);
    if (!dir.exists())
        co_return;
    const qint64 now = Clock::ms();
    // Only the node's own part files: a received file can never be named like one (its
    // name never starts with a dot), so nothing the user keeps there is touched.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (!isPartFileName(entry.fileName()))
            continue;
        // Age is taken from the last write, so a part file that is still being written is not
        // removed here.
        if (now - entry.lastModified().toMSecsSinceEpoch() > partFileMaxAge)
            QFile::remove(entry.absoluteFilePath());
    }
}

}  // namespace velorin
