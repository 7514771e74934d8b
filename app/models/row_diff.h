#pragma once

// Moves a list model from its old rows to new ones with the least disturbance: same keys
// in the same order give dataChanged for the rows that differ; new rows added at one end
// give an insertion; anything else resets the model.

#include <QAbstractListModel>
#include <QList>

#include <functional>

namespace velorin::ui {

template <typename Row>
class RowDiff {
public:
    // `key` names a row across rebuilds; rows compare with ==.
    template <typename Model, typename Key>
    static void apply(Model* model, QList<Row>& rows, QList<Row> next, Key key) {
        const qsizetype oldSize = rows.size();
        const qsizetype newSize = next.size();
        const auto samePrefix = [&](qsizetype offsetOld, qsizetype offsetNew, qsizetype n) {
            for (qsizetype i = 0; i < n; ++i) {
                if (key(rows[offsetOld + i]) != key(next[offsetNew + i]))
                    return false;
            }
            return true;
        };
        if (newSize >= oldSize && samePrefix(0, 0, oldSize)) {
            // Same rows, perhaps with new ones at the end.
            changeRows(model, rows, next, 0, 0, oldSize);
            if (newSize > oldSize) {
                model->beginInsert(oldSize, newSize - 1);
                for (qsizetype i = oldSize; i < newSize; ++i)
                    rows.append(next[i]);
                model->endInsert();
            }
            return;
        }
        if (newSize > oldSize && samePrefix(0, newSize - oldSize, oldSize)) {
            // New rows at the start.
            const qsizetype added = newSize - oldSize;
            changeRows(model, rows, next, 0, added, oldSize);
            model->beginInsert(0, added - 1);
            for (qsizetype i = added - 1; i >= 0; --i)
                rows.prepend(next[i]);
            model->endInsert();
            return;
        }
        model->beginReset();
        rows = std::move(next);
        model->endReset();
    }

private:
    template <typename Model>
    static void changeRows(Model* model, QList<Row>& rows, const QList<Row>& next,
                           qsizetype offsetOld, qsizetype offsetNew, qsizetype n) {
        qsizetype first = -1;
        for (qsizetype i = 0; i <= n; ++i) {
            const bool differs = i < n && !(rows[offsetOld + i] == next[offsetNew + i]);
            if (differs) {
                rows[offsetOld + i] = next[offsetNew + i];
                if (first < 0)
                    first = i;
            } else if (first >= 0) {
                model->changed(offsetOld + first, offsetOld + i - 1);
                first = -1;
            }
        }
    }
};

}  // namespace velorin::ui
