#pragma once

// The contacts pane's people: the node's peers whose folded name holds the folded search
// text, online first, then by lower-case name.

#include "row_list_model.h"

#include <QtQml/qqmlregistration.h>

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

class ContactsModel : public QueryListModel {
    Q_OBJECT
    QML_ELEMENT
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

    int count() const { return int(rows.size()); }
    int onlineCount() const;
    Q_INVOKABLE QString idAt(int row) const;
    void refresh() override;

signals:
    void countChanged();

private:
    qsizetype rowTotal() const override { return rows.size(); }
    QVariant rowData(qsizetype row, int role) const override;
    QList<ContactRow> rows;
};

}  // namespace velorin::ui
