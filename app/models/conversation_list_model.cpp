/*
 * Builds the sidebar rows from the node's conversations in the order the node returns them:
 * refresh filters by folded title, computes each tile's title, flags, unread count, subtitle, time
 * and avatar, and lets RowDiff update the stored rows, matched by conversation id. The subtitle
 * comes from the last item, or from the member count or online state when there is none.
 * countChanged fires only when the row total changes.
 */
#include "conversation_list_model.h"

#include "chat_node.h"
#include "format.h"
#include "group_names.h"
#include "groups.h"
#include "node_scope.h"
#include "row_diff.h"
#include "search.h"
#include "session.h"

namespace velorin::ui {

namespace {

// Cases in order: without a last item, groups show their member count and others their online
// state; a recalled item gets a fixed text and a system item its own text; otherwise the body is
// prefixed with the own-message label or, in groups, the author's member name. Newlines become
// spaces so the tile stays on one line.
QString subtitleOf(const ChatNode& node, const Conversation& c) {
    if (!c.last) {
        if (c.group)
            return QString::number(c.group->members.size()) + QStringLiteral(" thành viên");
        return c.online() ? QStringLiteral("Đang trực tuyến") : QStringLiteral("Ngoại tuyến");
    }
    const ChatItem& item = *c.last;
    if (item.recalled)
        return QStringLiteral("Tin nhắn đã được thu hồi");
    if (item.system)
        return oneLine(item.text.value_or(QString()));
    QString prefix;
    if (item.out)
        prefix = QStringLiteral("Bạn: ");
    else if (c.group && item.author)
        prefix = memberName(node, *item.author, c.group) + QStringLiteral(": ");
    // A file takes precedence over text, showing a clip mark and the file name; a missing text
    // gives an empty body.
    const QString body =
        item.file ? QStringLiteral("📎 ") + item.file->name : item.text.value_or(QString());
    return oneLine(prefix + body);
}

}  // namespace

namespace {

QHash<int, QByteArray> roleTable() {
    return {{ConversationListModel::IdRole, "conversationId"},
            {ConversationListModel::TitleRole, "title"},
            {ConversationListModel::IsGroupRole, "isGroup"},
            {ConversationListModel::OnlineRole, "online"},
            {ConversationListModel::PinnedRole, "pinned"},
            {ConversationListModel::MutedRole, "muted"},
            {ConversationListModel::UnreadRole, "unread"},
            {ConversationListModel::SubtitleRole, "subtitle"},
            {ConversationListModel::TimeRole, "time"},
            {ConversationListModel::AvatarRole, "avatar"}};
}

}  // namespace

ConversationListModel::ConversationListModel(QObject* parent)
    : ConversationListModel(NodeScope::maybeOf(), parent) {}

ConversationListModel::ConversationListModel(ChatNode* node, QObject* parent)
    : QueryListModel(node, roleTable(), parent) {
    refresh();
}

void ConversationListModel::refresh() {
    QList<ConversationRow> next;
    if (node) {
        const QString folded = foldVietnamese(text.trimmed());
        Session* session = Session::instance();
        for (const Conversation& c : node->conversations()) {
            const QString title = c.group ? c.title() : c.title();
            if (!folded.isEmpty() && !foldVietnamese(title).contains(folded))
                continue;
            ConversationRow row;
            row.id = c.id;
            row.title = title;
            // A conversation counts as a group when it has group data or isGroupConversation
            // accepts its id, so a group whose data is absent still shows as one.
            row.isGroup = bool(c.group) || isGroupConversation(c.id);
            row.online = c.online();
            row.pinned = node->isPinned(c.id);
            row.muted = node->isMuted(c.id);
            row.unread = c.unread;
            row.subtitle = subtitleOf(*node, c);
            row.ts = c.last ? c.last->ts : 0;
            // Groups never get a picture avatar here; others take theirs from the Session when one
            // exists.
            row.avatar = session && !row.isGroup ? session->avatar(c.id) : QString();
            next.append(row);
        }
    }
    const int before = int(rows.size());
    RowDiff<ConversationRow>::apply(this, rows, std::move(next),
                                    [](const ConversationRow& r) { return r.id; });
    // Unlike the contacts model there is no online total, so only a change in row count emits the
    // signal.
    if (before != rows.size())
        emit countChanged();
}

QString ConversationListModel::idAt(int row) const {
    return row >= 0 && row < rows.size() ? rows[row].id : QString();
}

QVariant ConversationListModel::rowData(qsizetype at, int role) const {
    const ConversationRow& r = rows[at];
    switch (role) {
        case IdRole:
            return r.id;
        case TitleRole:
            return r.title;
        case IsGroupRole:
            return r.isGroup;
        case OnlineRole:
            return r.online;
        case PinnedRole:
            return r.pinned;
        case MutedRole:
            return r.muted;
        case UnreadRole:
            return r.unread;
        case SubtitleRole:
            return r.subtitle;
        case TimeRole:
            return r.ts;
        case AvatarRole:
            return r.avatar;
        default:
            return {};
    }
}

}  // namespace velorin::ui
