/*
 * Sets up the shared list behaviour: the constructor ties the node's changes signal to the
 * subclass's refresh, rowCount and data check the index before delegating to rowTotal and rowData,
 * and QueryListModel refreshes when its query text changes.
 */
#include "row_list_model.h"

#include "chat_node.h"

namespace velorin::ui {

RowListModel::RowListModel(ChatNode* node, QHash<int, QByteArray> roles, QObject* parent)
    : QAbstractListModel(parent), node(node), roles(std::move(roles)) {
    if (node)
        connect(node, &ChatNode::changes, this, [this] { refresh(); });
}

int RowListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rowTotal());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowTotal())
        return {};
    return rowData(index.row(), role);
}

void QueryListModel::setQuery(const QString& query) {
    if (query == text)
        return;
    text = query;
    emit queryChanged();
    refresh();
}

}  // namespace velorin::ui
