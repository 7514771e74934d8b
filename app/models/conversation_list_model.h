#pragma once

// The sidebar's conversation list: the node's conversations in their order, filtered by
// the folded search text, one row per tile with everything the tile draws.

#include "row_list_model.h"

#include <QtQml/qqmlregistration.h>

namespace velorin {
class ChatNode;
}

namespace velorin::ui {

struct ConversationRow {
    QString id;
    QString title;
    bool isGroup = false;
    bool online = false;
    bool pinned = false;
    bool muted = false;
    int unread = 0;
    QString subtitle;
    qint64 ts = 0;  // 0 without a last item
    QString avatar;
    bool operator==(const ConversationRow&) const = default;
};

class ConversationListModel : public QueryListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        IsGroupRole,
        OnlineRole,
        PinnedRole,
        MutedRole,
        UnreadRole,
        SubtitleRole,
        TimeRole,
        AvatarRole
    };

    explicit ConversationListModel(QObject* parent = nullptr);
    // Tests and benchmarks pass the node; QML models take NodeScope's.
    explicit ConversationListModel(ChatNode* node, QObject* parent = nullptr);

    int count() const { return int(rows.size()); }
    Q_INVOKABLE QString idAt(int row) const;
    void refresh() override;

signals:
    void countChanged();

private:
    qsizetype rowTotal() const override { return rows.size(); }
    QVariant rowData(qsizetype row, int role) const override;
    QList<ConversationRow> rows;
};

}  // namespace velorin::ui
