/*
 * Filters and orders the sidebar's conversation rows and sorts the people list, and finds the last
 * item of a conversation that is not a hidden marker. Both sorts build one key per element first,
 * stable-sort the keys, then rebuild the list from them, so each row's values are read exactly
 * once.
 */
#include "conversation_list.h"

#include <algorithm>
#include <vector>

namespace velorin {

// Walks from the back and returns the first item that is not a hidden marker; an empty list, or
// one holding only markers, gives nullopt.
std::optional<ChatItem> lastVisibleItem(const QList<ChatItem>& items) {
    for (auto it = items.crbegin(); it != items.crend(); ++it) {
        if (!it->isHiddenMarker())
            return *it;
    }
    return std::nullopt;
}

QList<Conversation> arrangeConversations(QList<Conversation> rows, const QStringList& pinned,
                                         const QStringList& hidden) {
    rows.removeIf([&](const Conversation& row) {
        // All three must hold: a hidden row with, say, unread = 2 or any last item stays in the
        // list.
        return hidden.contains(row.id) && row.unread == 0 && !row.last;
    });

    // The keys are computed once per row: presence depends on the clock.
    struct Key {
        bool pinned;
        qint64 time;
        bool online;
        QString title;
        // The row's position in `rows`, used after sorting to move the row itself into the result.
        qsizetype index;
    };
    std::vector<Key> keys;
    keys.reserve(std::size_t(rows.size()));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Conversation& row = rows.at(i);
        // A row without a last item gets time 0, so it sorts below every row with a positive
        // timestamp.
        keys.push_back({pinned.contains(row.id), row.last ? row.last->ts : 0, row.online(),
                        row.title().toLower(), i});
    }
    // Stable, so rows with equal keys (same flags, time and lower-case title) keep their incoming
    // order.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.pinned != b.pinned)
            return a.pinned;
        if (a.time != b.time)
            return a.time > b.time;
        if (a.online != b.online)
            return a.online;
        return a.title < b.title;
    });

    QList<Conversation> sorted;
    sorted.reserve(rows.size());
    for (const Key& key : keys)
        sorted.append(std::move(rows[key.index]));
    return sorted;
}

// Every pointer in `peers` is dereferenced, and `lastTime` runs once per peer, before sorting
// starts.
void sortPeers(QList<const PeerState*>& peers,
               const std::function<qint64(const QString& peerId)>& lastTime) {
    struct Key {
        bool online;
        qint64 time;
        QString name;
        const PeerState* peer;
    };
    std::vector<Key> keys;
    keys.reserve(std::size_t(peers.size()));
    for (const PeerState* peer : peers)
        keys.push_back(
            {peer->online(), lastTime(peer->contact.id), peer->contact.name.toLower(), peer});
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.online != b.online)
            return a.online;
        if (a.time != b.time)
            return a.time > b.time;
        return a.name < b.name;
    });
    // Writes the pointers back in key order; the list keeps its size.
    for (qsizetype i = 0; i < peers.size(); ++i)
        peers[i] = keys[std::size_t(i)].peer;
}

}  // namespace velorin
