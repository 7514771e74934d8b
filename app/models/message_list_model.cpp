/*
 * Keeps the rows of one conversation's message list in step with the node. setConversationId
 * resets the window and the rows. refresh then reads every item, keeps the newest shownCount of
 * them, lays them out with layoutRows and reverses them so the newest come first, and RowDiff
 * applies the new list against the old one, keyed by item id or by day. rowData works out each
 * role when asked, from the stored copy of the item, using fileCard, footer and the Format
 * helpers.
 */
#include "message_list_model.h"

#include "chat_node.h"
#include "format.h"
#include "group_names.h"
#include "node_scope.h"
#include "row_diff.h"
#include "session.h"

#include <QUrl>

namespace velorin::ui {

namespace {

// Maps role numbers to the names QML delegates use; FilePathRole appears as "fileUrl" because it
// returns a file URL string.
QHash<int, QByteArray> roleTable() {
    return {{MessageListModel::KindRole, "kind"},
            {MessageListModel::ItemIdRole, "itemId"},
            {MessageListModel::TextRole, "text"},
            {MessageListModel::OutRole, "out"},
            {MessageListModel::TimeRole, "time"},
            {MessageListModel::StatusRole, "status"},
            {MessageListModel::RecalledRole, "recalled"},
            {MessageListModel::FirstOfRunRole, "firstOfRun"},
            {MessageListModel::LastOfRunRole, "lastOfRun"},
            {MessageListModel::WriterIdRole, "writerId"},
            {MessageListModel::WriterNameRole, "writerName"},
            {MessageListModel::ShowNameRole, "showName"},
            {MessageListModel::HasFileRole, "hasFile"},
            {MessageListModel::FileNameRole, "fileName"},
            {MessageListModel::FileSizeRole, "fileSize"},
            {MessageListModel::FileStateRole, "fileState"},
            {MessageListModel::TransferredRole, "transferred"},
            {MessageListModel::FilePathRole, "fileUrl"},
            {MessageListModel::PreviewRole, "preview"},
            {MessageListModel::FileStatusRole, "fileStatus"},
            {MessageListModel::FileToneRole, "fileTone"},
            {MessageListModel::FileButtonsRole, "fileButtons"},
            {MessageListModel::ExtensionRole, "extension"},
            {MessageListModel::DayLabelRole, "dayLabel"},
            {MessageListModel::ClockRole, "clock"},
            {MessageListModel::FullTimeRole, "fullTime"},
            {MessageListModel::CanRecallRole, "canRecall"},
            {MessageListModel::CanCopyRole, "canCopy"},
            {MessageListModel::FooterIconRole, "footerIcon"},
            {MessageListModel::FooterLabelRole, "footerLabel"},
            {MessageListModel::FooterTooltipRole, "footerTooltip"},
            {MessageListModel::ResendRole, "resend"},
            {MessageListModel::WriterAvatarRole, "writerAvatar"}};
}

}  // namespace

// Uses the program's node, which is null when startup failed; refresh then produces no rows.
MessageListModel::MessageListModel(QObject* parent)
    : MessageListModel(NodeScope::maybeOf(), parent) {}

MessageListModel::MessageListModel(ChatNode* node, QObject* parent)
    : RowListModel(node, roleTable(), parent) {}

void MessageListModel::setConversationId(const QString& id) {
    // Setting the same id again keeps the window and the rows unchanged.
    if (id == conversation)
        return;
    conversation = id;
    shownCount = page;
    // A lastTotal of -1 means no item count is known yet, so the first refresh of a conversation
    // never widens the window.
    lastTotal = -1;
    // Clearing through a reset before refresh keeps the previous conversation's rows from being
    // diffed against the new ones.
    beginResetModel();
    rows.clear();
    endResetModel();
    emit conversationIdChanged();
    refresh();
}

void MessageListModel::showMore() {
    // The window only grows; the next refresh lays out up to page more of the older items.
    shownCount += page;
    refresh();
}

void MessageListModel::refresh() {
    QList<Row> next;
    int hiddenNow = 0;
    if (node && !conversation.isEmpty()) {
        QList<ChatItem> items = node->messages(conversation);
        // Items that arrive while older ones are hidden widen the window, so that the
        // rows already laid out stay and the list does not jump.
        if (lastTotal >= 0 && items.size() > lastTotal && hiddenCount > 0)
            shownCount += int(items.size() - lastTotal);
        lastTotal = int(items.size());
        hiddenNow = std::max(0, int(items.size()) - shownCount);
        if (hiddenNow > 0)
            items = items.mid(hiddenNow);
        const QList<MessageRow> laid = layoutRows(items);
        next.reserve(laid.size());
        // Walking the laid-out rows backwards puts the newest first; it->item indexes the sliced
        // list, not the full one.
        for (auto it = laid.crbegin(); it != laid.crend(); ++it)
            next.append({*it, items[it->item]});
    }
    // Each key is distinct: the ascending items give one day row per date, and each item id gives
    // at most one row.
    const auto key = [](const Row& r) {
        return r.layout.kind == RowKind::day
                   ? QStringLiteral("day:") +
                         QDateTime::fromMSecsSinceEpoch(r.item.ts).date().toString(Qt::ISODate)
                   : r.item.id;
    };
    // Kept for the widening check in the next refresh and for the hidden property.
    hiddenCount = hiddenNow;
    // Rows are newest first: a new message appears as an insertion at the start; older
    // rows shown by "Xem thêm" appear at the end.
    RowDiff<Row>::apply(this, rows, std::move(next), key);
    emit pagingChanged();
}

QVariant MessageListModel::rowData(qsizetype at, int role) const {
    const Row& row = rows[at];
    const ChatItem& x = row.item;
    const bool group = isGroupConversation(conversation);
    // An outgoing item was written by this node; an incoming one by its author, or by the
    // conversation id when no author is set.
    const auto writer = [&] {
        if (x.out)
            return node ? node->id() : QString();
        return x.author.value_or(conversation);
    };
    switch (role) {
        case KindRole:
            return row.layout.kind == RowKind::day      ? QStringLiteral("day")
                   : row.layout.kind == RowKind::notice ? QStringLiteral("notice")
                                                        : QStringLiteral("message");
        case ItemIdRole:
            return x.id;
        case TextRole:
            return x.text.value_or(QString());
        case OutRole:
            return x.out;
        case TimeRole:
            return x.ts;
        case StatusRole:
            return toString(x.status);
        case RecalledRole:
            return x.recalled;
        case FirstOfRunRole:
            return row.layout.firstOfRun;
        case LastOfRunRole:
            return row.layout.lastOfRun;
        case WriterIdRole:
            return writer();
        case WriterNameRole:
            // groupOf returns null outside group conversations, so only there can memberName fall
            // back to the group's names.
            return node ? memberName(*node, writer(), groupOf(*node, conversation)) : QString();
        case ShowNameRole:
            // The name appears only above the first message of an incoming run in a group.
            return group && !x.out && row.layout.firstOfRun;
        case HasFileRole:
            // A recalled item hides its card even though the file data is still there.
            return x.file.has_value() && !x.recalled;
        case FileNameRole:
            return x.file ? x.file->name : QString();
        case FileSizeRole:
            return x.file ? x.file->size : 0;
        case FileStateRole:
            return x.file ? toString(x.file->state) : QString();
        case TransferredRole:
            return x.file ? x.file->transferred : 0;
        case FilePathRole:
            return x.file && x.file->path ? QUrl::fromLocalFile(*x.file->path).toString()
                                          : QString();
        case PreviewRole:
            // Each file role builds the whole card view again for its one field.
            return x.file ? fileCard(x, group).preview : false;
        case FileStatusRole:
            return x.file ? fileCard(x, group).status : QString();
        case FileToneRole:
            return x.file ? fileCard(x, group).tone : QString();
        case FileButtonsRole:
            return x.file ? fileCard(x, group).buttons : QStringList();
        case ExtensionRole:
            return x.file ? extension(x.file->name) : QString();
        case DayLabelRole:
            // Labels are computed against the current time on each read, so "today" only changes
            // when the row is read again.
            return dayLabel(QDateTime::fromMSecsSinceEpoch(x.ts));
        case ClockRole:
            return clockText(QDateTime::fromMSecsSinceEpoch(x.ts));
        case FullTimeRole:
            return fullTime(QDateTime::fromMSecsSinceEpoch(x.ts));
        case CanRecallRole:
            return node && node->canRecall(x);
        case CanCopyRole:
            return !x.recalled && !x.text.value_or(QString()).isEmpty();
        case FooterIconRole:
            return footer(x).icon;
        case FooterLabelRole:
            return footer(x).label;
        case FooterTooltipRole:
            return footer(x).tooltip;
        case ResendRole:
            return footer(x).resend;
        case WriterAvatarRole: {
            // Avatars come from the Session singleton, which may be absent; the role is then an
            // empty string.
            Session* session = Session::instance();
            return session ? session->avatar(writer()) : QString();
        }
        default:
            return {};
    }
}

}  // namespace velorin::ui
