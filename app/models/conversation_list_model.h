#pragma once

// The sidebar's conversation list: the node's conversations in their order, filtered by
// the folded search text, one row per tile with everything the tile draws.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>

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

class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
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

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString query() const { return text; }
    void setQuery(const QString& query);
    int count() const { return int(rows.size()); }
    Q_INVOKABLE QString idAt(int row) const;
    Q_INVOKABLE void refresh();

    // RowDiff's hooks.
    void beginInsert(qsizetype first, qsizetype last) {
        beginInsertRows({}, int(first), int(last));
    }
    void endInsert() { endInsertRows(); }
    void beginReset() { beginResetModel(); }
    void endReset() { endResetModel(); }
    void changed(qsizetype first, qsizetype last) {
        emit dataChanged(index(int(first)), index(int(last)));
    }

signals:
    void queryChanged();
    void countChanged();

private:
    ChatNode* node;
    QString text;
    QList<ConversationRow> rows;
};

}  // namespace velorin::ui
