// The sidebar's view of the node: the conversation list with its order and filtering,
// the people list, the pinned/muted/hidden flags, deleting a conversation or a person,
// search over every stored message, transcripts and the media index, and three small
// views of the network (whether discovery hears itself, which versions are around).

#include "chat_node.h"

#include "conversation_list.h"
#include "discovery.h"
#include "file_io.h"
#include "groups.h"
#include "identity.h"
#include "secure_channel.h"
#include "store.h"
#include "transcript.h"
#include "version.h"

#include <QFile>
#include <QPointer>

namespace velorin {

// ---- the lists ----

QList<Conversation> ChatNode::conversations() const {
    // Each peer whose id is not in the removed set gets one row, then each stored group gets one.
    // Every row carries its newest item and its unread count. The full list, with the pinned and
    // hidden lists from the settings, then goes to arrangeConversations, which returns what the
    // sidebar shows.
    QList<Conversation> rows;
    for (const std::shared_ptr<PeerState>& p : peerTable.all()) {
        const QString peerId = p->contact.id;
        // A peer can still sit in the table while its id is in the removed set. Such a peer gets
        // no row until unremove lifts it.
        if (store->removed.contains(peerId))
            continue;
        Conversation row;
        row.id = peerId;
        row.peer = p.get();
        row.last = lastItem(peerId);
        row.unread = unread(peerId);
        rows.append(std::move(row));
    }
    for (const auto& [groupId, group] : store->groups) {
        Conversation row;
        // A group's conversation id is its group id with "g_" in front; a group "abc" becomes
        // "g_abc". Other code here recovers the group id with mid(2).
        row.id = QStringLiteral("g_") + groupId;
        row.group = group;
        row.last = lastItem(row.id);
        row.unread = unread(row.id);
        rows.append(std::move(row));
    }
    return arrangeConversations(std::move(rows), settings.pinned, settings.hidden);
}

// sortPeers orders raw pointers. The owners map turns each sorted pointer back into its
// shared_ptr, so the returned list keeps ownership in the sorted order.
QList<std::shared_ptr<PeerState>> ChatNode::peers() const {
    QList<const PeerState*> order;
    QHash<const PeerState*, std::shared_ptr<PeerState>> owners;
    for (const std::shared_ptr<PeerState>& p : peerTable.all()) {
        if (store->removed.contains(p->contact.id))
            continue;
        order.append(p.get());
        owners.insert(p.get(), p);
    }
    sortPeers(order, [this](const QString& peerId) -> qint64 {
        const std::optional<ChatItem> last = lastItem(peerId);
        // A peer with no stored item gets the key 0.
        return last ? last->ts : 0;
    });
    QList<std::shared_ptr<PeerState>> out;
    out.reserve(order.size());
    for (const PeerState* p : order)
        out.append(owners.value(p));
    return out;
}

// ---- flags ----

bool ChatNode::isPinned(const QString& conversationId) const {
    return settings.pinned.contains(conversationId);
}

bool ChatNode::isHidden(const QString& conversationId) const {
    return settings.hidden.contains(conversationId);
}

QCoro::Task<> ChatNode::setPinned(QString conversationId, bool on) {
    // All three setters share setFlag. The pointer-to-member picks which settings list to edit.
    return setFlag(&AppSettings::pinned, std::move(conversationId), on);
}

QCoro::Task<> ChatNode::setMuted(QString conversationId, bool on) {
    return setFlag(&AppSettings::muted, std::move(conversationId), on);
}

QCoro::Task<> ChatNode::setHidden(QString conversationId, bool on) {
    return setFlag(&AppSettings::hidden, std::move(conversationId), on);
}

// Switching a flag on adds the id only if it is absent, and switching it off removes every copy,
// so repeated calls leave the list as it was. The new list goes into memory before the save. If
// the save fails, the change stays in memory, the node still notifies, and the caller gets the
// error afterwards.
QCoro::Task<> ChatNode::setFlag(QStringList AppSettings::*list, QString conversationId, bool on) {
    // The QPointer lets the code after the co_await see whether the node was destroyed while the
    // save ran.
    QPointer<ChatNode> self(this);
    QStringList next = settings.*list;
    if (on) {
        if (!next.contains(conversationId))
            next.append(conversationId);
    } else {
        next.removeAll(conversationId);
    }
    settings.*list = next;
    std::exception_ptr error;
    try {
        // Any failure is held in error so that notify still runs before the exception is passed
        // on.
        auto saving = store->saveSettings(settings);
        co_await std::move(saving);
    } catch (...) {
        error = std::current_exception();
    }
    // notify runs only if the node still exists.
    if (self)
        notify();
    if (error)
        std::rethrow_exception(error);
}

// ---- deleting ----

QCoro::Task<> ChatNode::deleteConversation(QString conversationId) {
    // A conversation is deleted in this order: its incoming transfers stop first, file items are
    // dealt with, the stored history is deleted, and then the group record or everything about the
    // peer is cleaned up. A failed history delete does not stop the cleanup; its error is rethrown
    // at the end.
    QPointer<ChatNode> self(this);

    // Files of this conversation stop at once, without telling the peer; nothing
    // received halfway is kept.
    const QList<std::shared_ptr<IncomingTransfer>> running = transfers.incomingTransfers.values();
    for (const std::shared_ptr<IncomingTransfer>& transfer : running) {
        if (transfer->conversationId() == conversationId)
            failIncoming(transfer, {.notifyPeer = false, .tryNext = false, .discard = true});
    }
    // For each file item, an outgoing one is marked cancelled by its item id so that no send of it
    // goes on. An incoming one has its partial file deleted from disk.
    if (const QList<ChatItem>* list = store->chats.get(conversationId)) {
        for (const ChatItem& item : *list) {
            if (!item.file)
                continue;
            if (item.out)
                transfers.cancelledSends.insert(item.id);
            else
                QFile::remove(partFilePath(item.id));
        }
    }

    std::exception_ptr error;
    try {
        auto deleting = store->deleteChat(conversationId);
        co_await std::move(deleting);
    } catch (...) {
        error = std::current_exception();
    }
    // If the node was destroyed during the delete, nothing else is touched.
    if (!self)
        co_return;
    unreadCounts.remove(conversationId);

    // A group record is dropped only when this node is no longer a member. A group it still
    // belongs to keeps its record and so stays in the conversation list with an empty history.
    if (isGroupConversation(conversationId)) {
        const QString groupId = conversationId.mid(2);
        const std::shared_ptr<const Group> group = store->groups.value(groupId);
        if (group && !group->hasMember(id())) {
            store->groups.remove(groupId);
            store->markGroupsDirty();
        }
    } else {
        // Closing the channel may throw. The error is ignored so that the rest of the cleanup
        // still runs.
        if (const std::shared_ptr<PeerState> p = peer(conversationId)) {
            if (p->channel) {
                try {
                    p->channel->close();
                } catch (...) {
                }
            }
        }
        peerTable.remove(conversationId);
        store->contacts.remove(conversationId);
        // The relay queue is marked dirty only when there was one to remove.
        if (store->relayQueues.remove(conversationId))
            store->markRelayDirty(conversationId);
        store->markContactsDirty();
        // Putting the id into the removed set hides the peer from conversations and peers and
        // makes onAnnouncement ignore it. unremove lifts this when a new item, a manual contact or
        // a direct connection brings the peer back.
        store->removed.insert(conversationId);
        store->markRemovedDirty();
        avatarRequests.remove(conversationId);
        try {
            fileio::removeFile(cachedAvatarFile(conversationId));
        } catch (...) {
            // A cached picture that cannot be removed is harmless: no contact refers to it.
        }
        if (!streamsClosed)
            emit peerChanged(conversationId);
    }
    notify();
    if (error)
        std::rethrow_exception(error);
}

// ---- search ----

QList<SearchHit> ChatNode::search(const QString& query) const {
    // The search covers every stored conversation in store->chats.
    return searchIndex.search(query, store->chats);
}

// ---- the network ----

bool ChatNode::heardOwnAnnouncements() const {
    // Returns false when the node has no discovery object.
    return discovery && discovery->heardOwnAnnouncements();
}

namespace {

// Each online peer that reported a non-empty version adds one entry. Duplicates are kept, so
// countVersions can count how many peers run each version.
QStringList onlineVersions(const PeerTable& table) {
    QStringList versions;
    for (const std::shared_ptr<PeerState>& p : table.all()) {
        if (p->online() && p->version && !p->version->isEmpty())
            versions.append(*p->version);
    }
    return versions;
}

}  // namespace

QList<QPair<QString, int>> ChatNode::versionsAround() const {
    return countVersions(onlineVersions(peerTable));
}

std::optional<QString> ChatNode::newerVersionAround() const {
    // The versions heard are compared with this build's own appVersion.
    return newestNewerVersion(onlineVersions(peerTable), QString::fromLatin1(appVersion));
}

// ---- transcripts and media ----

QCoro::Task<QString> ChatNode::exportConversation(QString conversationId, QString file) {
    // A group conversation whose group record still exists gets a group title. Otherwise the peer
    // branch is used, with the contact's name or, for an unknown id, its fingerprint.
    QString title;
    std::shared_ptr<const Group> group;
    if (isGroupConversation(conversationId))
        group = store->groups.value(conversationId.mid(2));
    if (group) {
        title = groupTranscriptTitle(*group);
    } else {
        const std::shared_ptr<PeerState> p = peer(conversationId);
        title = peerTranscriptTitle(p ? p->contact.name : velorin::fingerprint(conversationId));
    }

    // The names are taken now; the transcript is written after a wait.
    QHash<QString, QString> names;
    // The names are copied from the peer table at this point. Later renames do not reach this
    // transcript.
    for (const std::shared_ptr<PeerState>& p : peerTable.all())
        names.insert(p->contact.id, p->contact.name);
    const QString ownId = id();
    const QString ownName = name();
    names.insert(ownId, ownName);
    // nameOf captures everything by value, so it stays valid while exportTranscript awaits.
    // Outgoing items get the own name. Other items use their author, or the conversation id when
    // there is no author, as in one-to-one chats. An id with no known name shows as its
    // fingerprint.
    auto nameOf = [names, ownName, conversationId](const ChatItem& item) {
        if (item.out)
            return ownName;
        const QString writer = item.author.value_or(conversationId);
        const auto known = names.constFind(writer);
        return known != names.constEnd() ? *known : velorin::fingerprint(writer);
    };

    auto exporting = exportTranscript(std::move(file), std::move(title), std::move(nameOf),
                                      store->chats.value(conversationId));
    co_return co_await std::move(exporting);
}

QList<MediaEntry> ChatNode::media(const QString& conversationId, MediaKind kind) const {
    const QList<ChatItem>* items = store->chats.get(conversationId);
    // A conversation with no stored items yields an empty list.
    return items ? collectMedia(*items, kind) : QList<MediaEntry>();
}

}  // namespace velorin
