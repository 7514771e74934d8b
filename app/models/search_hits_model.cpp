/*
 * Holds the message hits of the sidebar search and turns each one into display roles. refresh
 * builds the hit list from the trimmed query. If the folded query is long enough, the list comes
 * from `cachedHits` when both the query and the total stored-message count match; otherwise it
 * comes from a search on the node. The model resets only when the new list differs from the
 * current one by conversation and item. rowData builds each role on demand from the hit, the group
 * record and the peer table.
 */
#include "search_hits_model.h"

#include "chat_node.h"
#include "format.h"
#include "group_names.h"
#include "groups.h"
#include "identity.h"
#include "node_scope.h"
#include "store.h"

namespace velorin::ui {

namespace {

QHash<int, QByteArray> roleTable() {
    return {{SearchHitsModel::ConversationIdRole, "conversationId"},
            {SearchHitsModel::IsGroupRole, "isGroup"},
            {SearchHitsModel::HeadingRole, "heading"},
            {SearchHitsModel::BodyRole, "body"},
            {SearchHitsModel::AvatarIdRole, "avatarId"},
            {SearchHitsModel::AvatarNameRole, "avatarName"}};
}

}  // namespace

// Without an explicit node it takes whatever NodeScope::maybeOf returns. With a null node, refresh
// and rowData both check it, so the model stays empty.
SearchHitsModel::SearchHitsModel(QObject* parent) : SearchHitsModel(NodeScope::maybeOf(), parent) {}

SearchHitsModel::SearchHitsModel(ChatNode* node, QObject* parent)
    : QueryListModel(node, roleTable(), parent) {}

// This sum is the second half of the cache key: a message stored after the cached search changes
// it and forces a new search.
qsizetype SearchHitsModel::storedMessageCount() const {
    qsizetype n = 0;
    for (const auto& entry : node->store->chats)
        n += entry.second.size();
    return n;
}

void SearchHitsModel::refresh() {
    QList<SearchHit> next;
    const QString query = text.trimmed();
    // The length check counts folded characters. A too-short query or a missing node leaves `next`
    // empty, which clears any shown hits.
    if (node && foldVietnamese(query).size() >= SearchScan::minQueryLength) {
        const qsizetype stored = storedMessageCount();
        if (query == cachedHits.query && stored == cachedHits.count) {
            next = cachedHits.hits;
        } else {
            next = node->search(query);
            // `runs` counts real searches only, and searchesRun exposes it.
            ++runs;
            cachedHits = {query, stored, next};
        }
    }
    // Only conversationId and item are compared. An equal list returns before any model signal, so
    // no reset is emitted.
    const bool same =
        next.size() == hits.size() && std::equal(next.cbegin(), next.cend(), hits.cbegin(),
                                                 [](const SearchHit& a, const SearchHit& b) {
                                                     return a.conversationId == b.conversationId &&
                                                            a.item == b.item;
                                                 });
    if (same)
        return;
    const auto before = hits.size();
    // A differing list always takes a full reset. countChanged follows only when the length
    // changed.
    beginResetModel();
    hits = std::move(next);
    endResetModel();
    if (before != hits.size())
        emit countChanged();
}

QVariant SearchHitsModel::rowData(qsizetype at, int role) const {
    if (!node)
        return {};
    const SearchHit& hit = hits[at];
    const ChatItem& x = hit.item;
    // Whether the conversation is a group is decided from the id alone. The group record may be
    // null when it is not found, and each role below handles that null.
    const bool group = isGroupConversation(hit.conversationId);
    const auto g = groupOf(*node, hit.conversationId);
    switch (role) {
        case ConversationIdRole:
            return hit.conversationId;
        case IsGroupRole:
            return group;
        case HeadingRole: {
            // The name comes from the group record's name or a fixed group label, else the peer's
            // contact name, else the id's fingerprint. The message time follows after a separator.
            QString name;
            if (group)
                name = g ? g->name : QStringLiteral("Nhóm");
            else if (const auto p = node->peer(hit.conversationId))
                name = p->contact.name;
            else
                name = fingerprint(hit.conversationId);
            return name + QStringLiteral(" · ") + formatTime(QDateTime::fromMSecsSinceEpoch(x.ts));
        }
        case BodyRole: {
            // Own messages get a fixed label. For others, a missing author falls back to the
            // conversation id, which is the peer in a one-to-one chat.
            const QString sender =
                x.out ? QStringLiteral("Bạn")
                      : memberName(*node, x.author.value_or(hit.conversationId), g);
            // A file message shows a paperclip and the file name instead of text. A message with
            // neither shows only the sender and the colon.
            const QString body =
                x.file ? QStringLiteral("📎 ") + x.file->name : x.text.value_or(QString());
            return oneLine(sender + QStringLiteral(": ") + body);
        }
        case AvatarIdRole:
            return hit.conversationId;
        case AvatarNameRole:
            // Group hits return an empty avatar name, while a person's hit uses the member name.
            return group ? QString() : memberName(*node, hit.conversationId);
        default:
            return {};
    }
}

}  // namespace velorin::ui
