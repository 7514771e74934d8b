// Group files: a file sent to a group is announced by a signed group message (name, size,
// SHA-256), not pushed. Each member fetches it when it wants from any member holding a
// complete copy, the author first, so the file stays available while its author is away.
// The bytes travel like a one-to-one transfer and are received by the same code (part
// file, chunk frames, resume offset); the final check is against the announced hash.

#include "chat_node.h"

#include "app_log.h"
#include "groups.h"
#include "protocol.h"
#include "secure_channel.h"
#include "store.h"
#include "util/clock.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace velorin {

namespace {

Json missMessage(const QString& fileId) {
    Json message;
    message["t"] = "gfile-miss";
    message["fid"] = ustr(fileId);
    return message;
}

}  // namespace

// ---- the author ----

QCoro::Task<std::optional<ChatItem>> ChatNode::sendGroupFile(QString groupId, QString path) {
    // The QPointer lets each resumption after a co_await detect that the node was destroyed while
    // the coroutine was suspended.
    QPointer<ChatNode> self(this);
    std::shared_ptr<const Group> current = group(groupId);
    if (!current || !isActiveGroup(*current))
        co_return std::nullopt;
    std::error_code error;
    // A size error throws instead of returning nullopt, so the caller sees why the file could not
    // be sent.
    const std::uintmax_t size = std::filesystem::file_size(path.toStdU16String(), error);
    if (error)
        throw std::runtime_error(error.message());
    auto hashing = hashFile(path);
    const QString sha = co_await std::move(hashing);
    if (!self || stopped)
        co_return std::nullopt;
    // The group may have changed while the file was read.
    current = group(groupId);
    if (!current || !isActiveGroup(*current))
        co_return std::nullopt;

    const QFileInfo info(path);
    Json file;
    file["name"] = ustr(info.fileName());
    file["size"] = qint64(size);
    file["sha256"] = ustr(sha);
    const GroupMessage message =
        GroupMessage::create(*identity, groupId, newUuid(), QString(), file);

    ChatItem item;
    item.id = message.id;
    item.peer = current->conversationId();
    item.out = true;
    item.ts = message.time;
    // The item starts pending. The file is marked done with transferred equal to size, and path
    // and sha are filled in, so canServe accepts this item when members later ask the author for
    // the bytes.
    item.status = MessageStatus::pending;
    item.author = id();
    item.env = message.envelope;
    FileInfo described;
    described.name = info.fileName();
    described.size = qint64(size);
    described.sha = sha;
    described.path = info.absoluteFilePath();
    described.state = FileState::done;
    described.transferred = qint64(size);
    item.file = described;
    addItem(item);
    postGroupMessage(*current, message, item);
    co_return item;
}

// ---- the downloader ----

QCoro::Task<> ChatNode::downloadGroupFile(QString groupId, QString fileId) {
    const std::shared_ptr<const Group> current = group(groupId);
    if (!current || !isActiveGroup(*current))
        co_return;
    // Only incoming file items that are offered or failed start a download. A transferring or done
    // item returns here, so a repeated request does not begin a second fetch, while a failed one
    // can be retried.
    const ChatItem* item = find(current->conversationId(), fileId);
    if (!item || !item->file || item->out ||
        (item->file->state != FileState::offered && item->file->state != FileState::failed))
        co_return;

    const QString own = id();
    QStringList candidates;
    // The author and this node are left out of the candidates. The author is put first separately
    // below, and members that canContact rejects are never tried.
    for (const auto& member : current->members) {
        if (member.first != own && member.first != item->author && canContact(member.first))
            candidates.append(member.first);
    }
    // The stable partition moves members already connected to the front and keeps member order
    // within each part. For example [A off, B on, C on] becomes [B, C, A].
    std::stable_partition(candidates.begin(), candidates.end(), [this](const QString& memberId) {
        const std::shared_ptr<PeerState> p = peerTable.find(memberId);
        return p && p->connected();
    });
    QStringList holders;
    // The author goes first even if unreachable. nextGroupHolder skips it when canContact fails.
    if (item->author)
        holders.append(*item->author);
    holders.append(candidates);
    // Insert replaces any earlier list for this file. The entry's presence marks the download as
    // live, and nextGroupHolder checks it after each await.
    transfers.groupHolders.insert(fileId, holders);
    auto asking = nextGroupHolder(*item);
    co_await std::move(asking);
}

// The item is taken by value. After each await the stored item is looked up again by conversation
// and file id, because it may have changed or gone.
QCoro::Task<> ChatNode::nextGroupHolder(ChatItem item) {
    QPointer<ChatNode> self(this);
    const QString fileId = item.id;
    const QString conversationId = item.peer;
    // The group id is the conversation id with its first two characters dropped.
    const QString groupId = conversationId.mid(2);
    while (!stopped) {
        auto holders = transfers.groupHolders.find(fileId);
        if (holders == transfers.groupHolders.end() || holders->isEmpty())
            break;
        // takeFirst consumes the holder, so each listed holder is tried at most once and the loop
        // ends when the list is empty.
        const QString holder = holders->takeFirst();
        if (!canContact(holder))
            continue;
        auto connecting = ensureConnected(holder);
        std::shared_ptr<SecureChannel> channel = co_await std::move(connecting);
        if (!self || stopped)
            co_return;
        if (!channel)
            continue;
        // The download ended meanwhile (done, cancelled, or the conversation deleted).
        if (!transfers.groupHolders.contains(fileId))
            co_return;
        ChatItem* live = find(conversationId, fileId);
        if (!live || !live->file) {
            transfers.groupHolders.remove(fileId);
            co_return;
        }
        // An earlier transfer for this file is failed with tryNext off, so it does not start a
        // second walk of the holder list while this one continues.
        if (std::shared_ptr<IncomingTransfer> old = transfers.incomingTransfers.value(fileId))
            failIncoming(old, {.notifyPeer = true, .tryNext = false});

        std::shared_ptr<IncomingTransfer> transfer;
        try {
            auto opening = openIncoming(*live, channel);
            transfer = co_await std::move(opening);
        } catch (const std::exception& e) {
            if (!self)
                co_return;
            AppLog::warn(QStringLiteral("Không ghi được \"") + item.file->name +
                         QStringLiteral("\": ") + errorText(e));
            transfers.groupHolders.remove(fileId);
            break;
        }
        if (!self || stopped)
            co_return;
        // The item is looked up again after the await. It shows transferring, starting from the
        // resume offset that openIncoming found.
        if (ChatItem* now = find(conversationId, fileId); now && now->file) {
            now->file->state = FileState::transferring;
            now->file->transferred = transfer->transferred;
            changed(*now);
        }
        Json get;
        get["t"] = "gfile-get";
        get["gid"] = ustr(groupId);
        get["fid"] = ustr(fileId);
        // The holder starts streaming at this offset, so a partial download resumes instead of
        // restarting.
        get["from"] = transfer->from;
        try {
            auto sending = channel->sendJson(get);
            co_await std::move(sending);
            // Once the request is sent, this coroutine ends and leaves the groupHolders entry in
            // place. The chunk frames that arrive complete the download.
            co_return;
        } catch (...) {
        }
        // When the send fails, the transfer is removed only if it is still the one opened here,
        // its sink is closed, and the next holder is tried.
        if (!self)
            co_return;
        if (transfers.incomingTransfers.value(fileId) == transfer)
            transfers.incomingTransfers.remove(fileId);
        if (transfer->sink)
            transfer->sink->close();
    }
    // This point is reached when the holder list runs out or is removed, or when the part file
    // could not be opened.
    if (!self || stopped)
        co_return;
    transfers.groupHolders.remove(fileId);
    // A done item keeps its state. Anything else becomes failed, which lets downloadGroupFile be
    // called again.
    if (ChatItem* now = find(conversationId, fileId);
        now && now->file && now->file->state != FileState::done) {
        now->file->state = FileState::failed;
        changed(*now);
    }
}

// ---- a holder ----

bool ChatNode::canServe(const ChatItem* item) const {
    if (!item || !item->file || !item->file->sha || !item->file->path)
        return false;
    // A downloaded copy is served only once it is complete. The author's own items are served
    // whatever their state.
    if (!item->out && item->file->state != FileState::done)
        return false;
    const QFileInfo file(*item->file->path);
    // A file that was replaced or truncated on disk, so that its size no longer matches the
    // announced size, is not served.
    return file.isFile() && file.size() == item->file->size;
}

QCoro::Task<> ChatNode::onGroupFileGet(std::shared_ptr<PeerState> peer,
                                       std::shared_ptr<SecureChannel> channel,
                                       const Json& message) {
    const std::shared_ptr<const Group> stored =
        group(json::optString(message, "gid").value_or(QString()));
    const QString fileId = json::optString(message, "fid").value_or(QString());
    // An unknown group or a malformed id is ignored without a miss reply.
    if (!stored || !isUuid(fileId))
        co_return;
    const QString peerId = peer->contact.id;
    const ChatItem* item = find(stored->conversationId(), fileId);
    // The requester must be a member of an active group, and this node must hold a servable copy.
    // Otherwise it gets a miss reply.
    if (isActiveGroup(*stored) && stored->hasMember(peerId) && canServe(item)) {
        // If "from" is missing or not an integer, streaming starts at 0.
        qint64 from = 0;
        if (const auto value = message.find("from");
            value != message.end() && value->is_number_integer())
            from = value->get<qint64>();  // beyond the signed 64-bit range: negative, so 0
        // startGuarded runs the stream on its own, so this handler returns without waiting for the
        // whole file.
        startGuarded(QStringLiteral("gửi file nhóm \"") + item->file->name + QLatin1Char('"'),
                     serveGroupFile(peerId, std::move(channel), *item, from));
        co_return;
    }
    auto answering = sendBestEffort(std::move(channel), missMessage(fileId));
    co_await std::move(answering);
}

QCoro::Task<> ChatNode::serveGroupFile(QString peerId, std::shared_ptr<SecureChannel> channel,
                                       ChatItem item, qint64 from) {
    QPointer<ChatNode> self(this);
    // The key joins the peer and the file. One peer's repeated requests for a file replace each
    // other, while different peers are served in parallel.
    const QString key = peerId + QLatin1Char(':') + item.id;
    // A repeated request stops the stream still serving the earlier one first.
    if (std::shared_ptr<SharedOperation<bool>> running = transfers.groupServes.take(key)) {
        // Taking the earlier stream out of the map makes its serving() check false, so it stops at
        // its next chunk. This request then waits for it to finish.
        co_await *running;
        if (!self || stopped)
            co_return;
        // A still newer request took over while this one waited.
        if (transfers.groupServes.contains(key))
            co_return;
    }
    // The stream is registered under the key. streamGroupFile compares its own handle with the map
    // entry to notice that it has been replaced.
    auto streaming = runRegisteredStream(
        this, &transfers.groupServes, key,
        [this, key, channel, item, from](std::shared_ptr<SharedOperation<bool>> stream) {
            return streamGroupFile(key, std::move(stream), channel, item, from);
        });
    co_await std::move(streaming);
}

QCoro::Task<> ChatNode::streamGroupFile(QString key, std::shared_ptr<SharedOperation<bool>> stream,
                                        std::shared_ptr<SecureChannel> channel, ChatItem item,
                                        qint64 from) {
    QPointer<ChatNode> self(this);
    const QString fileId = item.id;
    const qint64 size = item.file->size;
    // The lambda captures the parameters by reference. That holds because it is used only inside
    // this coroutine's frame.
    auto serving = [this, &key, &stream, &channel] {
        return transfers.groupServes.value(key) == stream && !channel->closed();
    };
    bool failed = false;
    {
        QFile source(item.file->path.value_or(QString()));
        try {
            if (!isChunkFileId(fileId))
                throw std::runtime_error("Bad file id");
            if (!source.open(QIODevice::ReadOnly))
                throw std::runtime_error(source.errorString().toStdString());
            // A resume offset counts only within [1, size). With size 1000, from 400 seeks to 400,
            // while from 1000 or -5 starts at 0.
            const qint64 start = from >= 1 && from < size ? from : 0;
            if (!source.seek(start))
                throw std::runtime_error(source.errorString().toStdString());
            Json startMessage;
            startMessage["t"] = "file-start";
            startMessage["fid"] = ustr(fileId);
            startMessage["from"] = start;
            auto sendingStart = channel->sendJson(startMessage);
            co_await std::move(sendingStart);
            if (!self || stopped)
                co_return;

            // One buffer is reused for every chunk. Each chunk sends only the bytes actually read.
            QByteArray block(int(fileChunkSize), Qt::Uninitialized);
            int chunks = 0;
            while (true) {
                // A newer request or a closed channel ends this stream quietly.
                if (!serving())
                    co_return;
                const qint64 got = source.read(block.data(), fileChunkSize);
                if (got < 0)
                    throw std::runtime_error(source.errorString().toStdString());
                // A read of zero bytes is end of file.
                if (got == 0)
                    break;
                const QByteArrayView piece(block.constData(), got);
                auto sendingChunk = channel->sendChunk(fileId, piece);
                co_await std::move(sendingChunk);
                if (!self || stopped)
                    co_return;
                // Every chunksPerTurn chunks the stream yields a turn, so other work runs while a
                // large file is sent.
                if (++chunks % chunksPerTurn == 0) {
                    co_await NextTurn{};
                    if (!self || stopped)
                        co_return;
                }
            }
            // This is checked again so a replaced stream, or one whose channel has closed, does
            // not send file-end.
            if (!serving())
                co_return;
            Json end;
            end["t"] = "file-end";
            end["fid"] = ustr(fileId);
            // The announced hash: the downloader checks the bytes against it.
            end["sha256"] = ustr(item.file->sha.value_or(QString()));
            auto sendingEnd = channel->sendJson(end);
            co_await std::move(sendingEnd);
        } catch (const std::exception&) {
            failed = true;
        }
    }
    // The QFile scope has closed the source before the miss is sent. The send is best effort,
    // because the channel itself may be what failed.
    if (!failed || !self)
        co_return;
    auto answering = sendBestEffort(channel, missMessage(fileId));
    co_await std::move(answering);
}

}  // namespace velorin
