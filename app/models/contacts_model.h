#pragma once

// The contacts pane's people: the node's peers whose folded name holds the folded search
// text, online first, then by lower-case name.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>

namespace velorin {
class ChatNode;
struct PeerState;
}  // namespace velorin

namespace velorin::ui {

// The status part of a contact's subtitle.
QString contactStatus(const PeerState& peer);

struct ContactRow {
    QString id, name, status, fingerprint, avatar;
    bool online = false, pinned = false, muted = false, hidden = false;
    bool operator==(const ContactRow&) const = default;
};

class ContactsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY countChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        StatusRole,
        FingerprintRole,
        AvatarRole,
        OnlineRole,
        PinnedRole,
        MutedRole,
        HiddenRole
    };
    explicit ContactsModel(QObject* parent = nullptr);
    explicit ContactsModel(ChatNode* node, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString query() const { return text; }
    void setQuery(const QString& query);
    int count() const { return int(rows.size()); }
    int onlineCount() const;
    Q_INVOKABLE QString idAt(int row) const;
    Q_INVOKABLE void refresh();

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
    QList<ContactRow> rows;
};

}  // namespace velorin::ui
