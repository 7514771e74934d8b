/*
 * The QML list model for one conversation. It holds the laid-out rows, the size of the window of
 * newest items, and the counts exposed as paging properties, and refresh rebuilds all of these.
 * Each row pairs a layout entry with its own copy of the item, so roles can be computed without
 * asking the node again.
 */
#pragma once

// The rows of one conversation's message list, newest first (the list view grows upwards
// from its bottom edge): day separators, notices and messages with their run flags, file
// cards and footers. Only the newest `shown` items are laid out.

#include "message_layout.h"

#include "row_list_model.h"

#include <QtQml/qqmlregistration.h>

namespace velorin {
class ChatNode;
}

namespace velorin::ui {

class MessageListModel : public RowListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY
                   conversationIdChanged)
    Q_PROPERTY(int shown READ shown NOTIFY pagingChanged)
    Q_PROPERTY(int hidden READ hidden NOTIFY pagingChanged)
    Q_PROPERTY(int count READ count NOTIFY pagingChanged)

public:
    // Both the starting window and the step of showMore, counted in items.
    static constexpr int page = 300;

    enum Role {
        // Roles start above Qt::UserRole so they never clash with Qt's own roles; their QML names
        // come from the role table in the source file.
        KindRole = Qt::UserRole + 1,
        ItemIdRole,
        TextRole,
        OutRole,
        TimeRole,
        StatusRole,
        RecalledRole,
        FirstOfRunRole,
        LastOfRunRole,
        WriterIdRole,
        WriterNameRole,
        ShowNameRole,
        HasFileRole,
        FileNameRole,
        FileSizeRole,
        FileStateRole,
        TransferredRole,
        FilePathRole,
        PreviewRole,
        FileStatusRole,
        FileToneRole,
        FileButtonsRole,
        ExtensionRole,
        DayLabelRole,
        ClockRole,
        FullTimeRole,
        CanRecallRole,
        CanCopyRole,
        FooterIconRole,
        FooterLabelRole,
        FooterTooltipRole,
        ResendRole,
        WriterAvatarRole
    };

    explicit MessageListModel(QObject* parent = nullptr);
    explicit MessageListModel(ChatNode* node, QObject* parent = nullptr);

    QString conversationId() const { return conversation; }
    void setConversationId(const QString& id);
    int shown() const { return shownCount; }
    int hidden() const { return hiddenCount; }
    int count() const { return int(rows.size()); }
    // Lays out 300 more of the older items.
    Q_INVOKABLE void showMore();
    void refresh() override;
    Q_INVOKABLE QString buttonLabel(const QString& action) const { return fileButtonLabel(action); }

    struct Row {
        MessageRow layout;
        ChatItem item;
        // Equality ignores the row's item index and its ts, so a row whose index shifts after
        // showMore or after new items arrive does not count as changed.
        bool operator==(const Row& other) const {
            return layout.kind == other.layout.kind &&
                   layout.firstOfRun == other.layout.firstOfRun &&
                   layout.lastOfRun == other.layout.lastOfRun && item == other.item;
        }
    };

signals:
    void conversationIdChanged();
    void pagingChanged();

private:
    qsizetype rowTotal() const override { return rows.size(); }
    QVariant rowData(qsizetype row, int role) const override;
    QString conversation;
    // The number of newest items laid out; it grows by page in showMore, and by the number of new
    // arrivals while older items are hidden.
    int shownCount = page;
    int hiddenCount = 0;
    // The item count at the last refresh, or -1 before the first refresh of a conversation.
    int lastTotal = -1;
    QList<Row> rows;  // newest first
};

}  // namespace velorin::ui
