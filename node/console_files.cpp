// The console's commands for files, search, the conversation flags, transcripts, the
// profile picture and forgetting a person, and its file events: a "file" event when a
// file item changes state and "progress" events while its bytes move.

#include "node_console.h"

#include "chat_node.h"
#include "store.h"

#include <QFile>
#include <QFileInfo>

namespace velorin {

namespace {

// Runs the file, search, flag, export, avatar and forget commands against the node and turns file
// changes into events. Each command resolves its peer and item, checks the item's FileState
// against the states the action allows, awaits the node's coroutine, and answers with the item as
// the node holds it afterwards. fileViews links the two event paths. onFileChanged records the
// state and byte count of each unfinished file, and reportProgress reads those records to emit
// progress only for transferring files whose count moved.
bool oneOf(FileState state, std::initializer_list<FileState> states) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

}  // namespace

bool NodeConsole::isFileCommand(const QString& name) {
    static const QStringList names{"sendfile", "accept", "decline", "cancel", "retry", "search",
                                   "export",   "avatar", "pin",     "mute",   "hide",  "forget"};
    return names.contains(name);
}

QCoro::Task<Json> NodeConsole::runFileCommand(const Command& command) {
    const QString& name = command.name;

    if (name == "sendfile") {
        const QString peerId = resolvePeer(command.arg("peer"));
        if (peerId == node.id())
            throw CommandError(QStringLiteral("cannot send to this node itself"));
        // Relative paths are made absolute before they reach the node.
        const QFileInfo info(command.arg("path"));
        if (!info.isFile() || !info.isReadable())
            throw CommandError("not a readable file: " + command.arg("path"));
        auto sending = node.sendFile(peerId, info.absoluteFilePath());
        const ChatItem sent = co_await std::move(sending);
        // The item is looked up again after the await, so the answer shows its current state. The
        // returned copy is used if the item is gone.
        const ChatItem* now = node.find(sent.peer, sent.id);
        co_return Json{{"item", itemJson(now ? *now : sent)}};
    }

    if (name == "accept" || name == "decline" || name == "cancel") {
        const QString conversationId = resolveConversation(command.arg("peer"));
        const QString fileId = resolveItem(conversationId, command.arg("file"));
        const ChatItem* item = node.find(conversationId, fileId);
        if (!item->file)
            throw CommandError("not a file: " + fileId);
        const FileState state = item->file->state;
        if (name == "accept") {
            if (item->out || item->isGroup())
                throw CommandError(QStringLiteral("only a file a peer offered can be accepted"));
            // Failed and transferring files can also be accepted, so a broken download can be
            // started again; any other state is refused.
            if (!oneOf(state, {FileState::offered, FileState::failed, FileState::transferring}))
                throw CommandError("the file is already " + toString(state));
            auto accepting = node.acceptFile(conversationId, fileId);
            // acceptFile giving false is read as the peer being unreachable.
            if (!co_await std::move(accepting))
                throw CommandError(
                    QStringLiteral("cannot reach the peer now; accept again when it is online"));
        } else if (name == "decline") {
            // Only an incoming file still in the offered state can be declined.
            if (item->out || state != FileState::offered)
                throw CommandError(QStringLiteral("only an offered file can be declined"));
            auto declining = node.declineFile(conversationId, fileId);
            co_await std::move(declining);
        } else {
            // Cancel applies in both directions, to pending, offered and transferring files.
            if (!oneOf(state, {FileState::transferring, FileState::offered, FileState::pending}))
                throw CommandError("the file is " + toString(state) + "; nothing to cancel");
            auto cancelling = node.cancelTransfer(conversationId, fileId);
            co_await std::move(cancelling);
        }
        const ChatItem* now = node.find(conversationId, fileId);
        co_return Json{{"peer", ustr(conversationId)},
                       {"item", now ? itemJson(*now) : Json(nullptr)}};
    }

    if (name == "retry") {
        const QString conversationId = resolveConversation(command.arg("peer"));
        const QString itemId = resolveItem(conversationId, command.arg("item"));
        const ChatItem* item = node.find(conversationId, itemId);
        // A file item counts as failed by its file state, a plain message by its status.
        const bool failed = item->file ? item->file->state == FileState::failed
                                       : item->status == MessageStatus::failed;
        if (!item->out || item->system || !failed)
            throw CommandError(
                QStringLiteral("only a failed message or file sent from this "
                               "node can be sent again"));
        auto retrying = node.retry(conversationId, itemId);
        co_await std::move(retrying);
        const ChatItem* now = node.find(conversationId, itemId);
        co_return Json{{"peer", ustr(conversationId)},
                       {"item", now ? itemJson(*now) : Json(nullptr)}};
    }

    if (name == "search") {
        Json hits = Json::array();
        for (const SearchHit& hit : node.search(command.arg("text")))
            hits.push_back({{"peer", ustr(hit.conversationId)}, {"item", itemJson(hit.item)}});
        co_return Json{{"hits", hits}};
    }

    if (name == "export") {
        const QString conversationId = resolveConversation(command.arg("peer"));
        const QString file = QFileInfo(command.arg("path")).absoluteFilePath();
        auto exporting = node.exportConversation(conversationId, file);
        const QString written = co_await std::move(exporting);
        co_return Json{{"peer", ustr(conversationId)}, {"file", ustr(written)}};
    }

    if (name == "avatar") {
        const QString path = command.arg("path");
        // "none", in any case, removes the picture.
        if (path.trimmed().toLower() == "none") {
            auto removing = node.setAvatar(std::nullopt);
            co_await std::move(removing);
        } else {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw CommandError("cannot read " + path + ": " + file.errorString());
            // One byte more than the limit is read, so an oversized file is detected without
            // reading all of it. Getting maxAvatarBytes + 1 bytes back means too large.
            const QByteArray png = file.read(ChatNode::maxAvatarBytes + 1);
            if (png.isEmpty())
                throw CommandError("the file is empty: " + path);
            if (png.size() > ChatNode::maxAvatarBytes)
                throw CommandError(QStringLiteral("the picture is larger than 512 KiB"));
            auto setting = node.setAvatar(png);
            co_await std::move(setting);
        }
        // The answer gives the node's own avatar hash afterwards, or null when there is none.
        co_return Json{
            {"hash", node.ownAvatarHash ? Json(ustr(*node.ownAvatarHash)) : Json(nullptr)}};
    }

    if (name == "pin" || name == "mute" || name == "hide") {
        const QString conversationId = resolveConversation(command.arg("peer"));
        const bool on = switchedOn(command);
        // The three flags share one path. The setter is chosen by command name, and the answer
        // reads the flag back from the node under the matching key.
        auto setting = name == "pin"    ? node.setPinned(conversationId, on)
                       : name == "mute" ? node.setMuted(conversationId, on)
                                        : node.setHidden(conversationId, on);
        co_await std::move(setting);
        const bool now = name == "pin"    ? node.isPinned(conversationId)
                         : name == "mute" ? node.isMuted(conversationId)
                                          : node.isHidden(conversationId);
        const char* key = name == "pin" ? "pinned" : name == "mute" ? "muted" : "hidden";
        co_return Json{{"peer", ustr(conversationId)}, {key, now}};
    }

    if (name == "forget") {
        const QString conversationId = resolveConversation(command.arg("peer"));
        auto deleting = node.deleteConversation(conversationId);
        co_await std::move(deleting);
        co_return Json{{"peer", ustr(conversationId)}};
    }

    // Reached only for a name that none of the branches above handles.
    throw CommandError("unknown command: " + name);
}

// ---- events ----

void NodeConsole::onFileChanged(const QString& conversationId, const QString& itemId) {
    const ChatItem* item = node.find(conversationId, itemId);
    // An item that is gone, or has no file, drops its view and gives no event.
    if (!item || !item->file) {
        fileViews.remove(itemId);
        return;
    }
    const FileInfo& file = *item->file;
    const auto known = fileViews.constFind(itemId);
    // A file event is written only when the state changes; byte counts alone go through
    // reportProgress.
    if (known != fileViews.constEnd() && known->state == file.state)
        return;
    // Done and declined files leave fileViews, so progress stops watching them. Every other state
    // is kept, with its current byte count as the last one shown.
    if (file.state == FileState::done || file.state == FileState::declined)
        fileViews.remove(itemId);
    else
        fileViews.insert(itemId, FileView{conversationId, file.state, file.transferred});

    Json e = Json::object();
    e["event"] = "file";
    e["item"] = ustr(itemId);
    // A group conversation is named by its id only; a direct one uses brief.
    e["peer"] = isGroupConversation(conversationId) ? Json{{"id", ustr(conversationId)}}
                                                    : brief(conversationId);
    e["out"] = item->out;
    e["name"] = ustr(file.name);
    e["size"] = file.size;
    e["state"] = ustr(toString(file.state));
    e["transferred"] = file.transferred;
    e["path"] = file.path ? Json(ustr(*file.path)) : Json(nullptr);
    out.event(e);
}

void NodeConsole::reportProgress() {
    // A mutable iterator is used because shown is updated in place. Items no longer found are
    // skipped but stay in the map.
    for (auto it = fileViews.begin(); it != fileViews.end(); ++it) {
        if (it->state != FileState::transferring)
            continue;
        const ChatItem* item = node.find(it->conversationId, it.key());
        // Skipped when the count has not moved since the last file or progress event.
        if (!item || !item->file || item->file->transferred == it->shown)
            continue;
        it->shown = item->file->transferred;
        Json e = Json::object();
        e["event"] = "progress";
        e["item"] = ustr(it.key());
        e["out"] = item->out;
        e["transferred"] = item->file->transferred;
        e["size"] = item->file->size;
        out.event(e);
    }
}

}  // namespace velorin
