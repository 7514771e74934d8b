#pragma once

// The message hits of the sidebar's search. A query whose folded form is shorter than two
// characters finds nothing; the same query over the same stored-message count reuses the
// previous result (`cachedHits`).

#include "row_list_model.h"
#include "search.h"

#include <QtQml/qqmlregistration.h>

namespace velorin {
class ChatNode;
}

namespace velorin::ui {

class SearchHitsModel : public QueryListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        ConversationIdRole = Qt::UserRole + 1,
        IsGroupRole,
        HeadingRole,
        BodyRole,
        AvatarIdRole,
        AvatarNameRole
    };
    explicit SearchHitsModel(QObject* parent = nullptr);
    explicit SearchHitsModel(ChatNode* node, QObject* parent = nullptr);

    int count() const { return int(hits.size()); }
    void refresh() override;
    // How many searches actually ran (the others came from the cache).
    int searchesRun() const { return runs; }

signals:
    void countChanged();

private:
    qsizetype rowTotal() const override { return hits.size(); }
    QVariant rowData(qsizetype row, int role) const override;
    qsizetype storedMessageCount() const;
    QList<SearchHit> hits;
    struct Cache {
        QString query;
        qsizetype count = -1;
        QList<SearchHit> hits;
    } cachedHits;
    int runs = 0;
};

}  // namespace velorin::ui
