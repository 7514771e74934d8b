#pragma once

// What the view-models' lists share: a flat list over the node whose rows a subclass keeps,
// the role table given once, index checks, a refresh on each change of the node, and the
// hooks through which RowDiff moves the rows.

#include <QAbstractListModel>
#include <QHash>

namespace velorin {
class ChatNode;
}

namespace velorin::ui {

class RowListModel : public QAbstractListModel {
    Q_OBJECT

public:
    int rowCount(const QModelIndex& parent = {}) const final;
    // Checks the index, then asks rowData.
    QVariant data(const QModelIndex& index, int role) const final;
    QHash<int, QByteArray> roleNames() const final { return roles; }
    // Rebuilds the rows from the node.
    Q_INVOKABLE virtual void refresh() = 0;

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

protected:
    // `roles` maps each role to its name in QML. With a node, `refresh` runs on each of its
    // changes.
    RowListModel(ChatNode* node, QHash<int, QByteArray> roles, QObject* parent);

    virtual qsizetype rowTotal() const = 0;
    // `row` is within the rows.
    virtual QVariant rowData(qsizetype row, int role) const = 0;

    ChatNode* const node;

private:
    const QHash<int, QByteArray> roles;
};

// A list filtered by a search text: setting another `query` refreshes the rows.
class QueryListModel : public RowListModel {
    Q_OBJECT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)

public:
    QString query() const { return text; }
    void setQuery(const QString& query);

signals:
    void queryChanged();

protected:
    using RowListModel::RowListModel;

    QString text;
};

}  // namespace velorin::ui
