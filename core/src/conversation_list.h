#pragma once

// The order and filtering of the sidebar's conversation list and people list.

#include "models.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace velorin {

// The newest item of a conversation that is not a hidden marker, or nothing.
std::optional<ChatItem> lastVisibleItem(const QList<ChatItem>& items);

// Drops the rows that are hidden and have neither an unread mark nor a last item, then
// sorts: pinned first; later last item first (none counts as time 0); online first;
// lower-case title ascending.
QList<Conversation> arrangeConversations(QList<Conversation> rows, const QStringList& pinned,
                                         const QStringList& hidden);

// Sorts the people list: online first; then the time of the newest shown item of the
// person's conversation, newest first (`lastTime` gives 0 when none); then the lower-case
// contact name ascending.
void sortPeers(QList<const PeerState*>& peers,
               const std::function<qint64(const QString& peerId)>& lastTime);

}  // namespace velorin
