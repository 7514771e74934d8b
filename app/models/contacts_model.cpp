/*
 * Builds the contacts list from the node's peers: refresh computes a whole new row list, filtered
 * by folded name and sorted online first, and hands it to RowDiff to update the stored rows,
 * matched by peer id. rowData serves roles only from the stored rows, so views see cached values
 * until the next refresh. countChanged fires when either the row total or the online total
 * changes.
 */
#include "contacts_model.h"

#include "chat_node.h"
#include "format.h"
#include "identity.h"
#include "node_scope.h"
#include "row_diff.h"
#include "search.h"
#include "secure_channel.h"
#include "session.h"
#include "transport.h"

#include <algorithm>

namespace velorin::ui {

// Picks the first state that holds: connected (relayed or direct), online (remote only or not),
// never seen, else the last-seen time from its millisecond timestamp.
QString contactStatus(const PeerState& p) {
    if (p.connected())
        return p.channel->transport()->relayed() ? QStringLiteral("Kết nối qua Internet")
                                                 : QStringLiteral("Đang kết nối trực tiếp");
    if (p.online())
        return p.remoteOnly() ? QStringLiteral("Trực tuyến qua Internet")
                              : QStringLiteral("Đang trực tuyến");
    if (!p.contact.seen)
        return QStringLiteral("Chưa gặp lần nào");
    return QStringLiteral("Gặp lần cuối ") +
           formatTime(QDateTime::fromMSecsSinceEpoch(*p.contact.seen));
}

namespace {

QHash<int, QByteArray> roleTable() {
    return {{ContactsModel::IdRole, "peerId"},     {ContactsModel::NameRole, "name"},
            {ContactsModel::StatusRole, "status"}, {ContactsModel::FingerprintRole, "fingerprint"},
            {ContactsModel::AvatarRole, "avatar"}, {ContactsModel::OnlineRole, "online"},
            {ContactsModel::PinnedRole, "pinned"}, {ContactsModel::MutedRole, "muted"},
            {ContactsModel::HiddenRole, "hidden"}};
}

}  // namespace

// QML creates the model without arguments, so this takes the node from NodeScope, which may be
// null and then gives an empty list.
ContactsModel::ContactsModel(QObject* parent) : ContactsModel(NodeScope::maybeOf(), parent) {}

ContactsModel::ContactsModel(ChatNode* node, QObject* parent)
    : QueryListModel(node, roleTable(), parent) {
    refresh();
}

int ContactsModel::onlineCount() const {
    return int(
        std::count_if(rows.cbegin(), rows.cend(), [](const ContactRow& r) { return r.online; }));
}

void ContactsModel::refresh() {
    QList<ContactRow> next;
    if (node) {
        // An empty or all-space query keeps every peer; otherwise both the query and the name are
        // folded before the substring test.
        const QString folded = foldVietnamese(text.trimmed());
        Session* session = Session::instance();
        for (const std::shared_ptr<PeerState>& p : node->peers()) {
            if (!folded.isEmpty() && !foldVietnamese(p->contact.name).contains(folded))
                continue;
            ContactRow row;
            row.id = p->contact.id;
            row.name = p->contact.name;
            row.online = p->online();
            row.status = contactStatus(*p);
            row.fingerprint = fingerprint(row.id);
            row.avatar = session ? session->avatar(row.id) : QString();
            row.pinned = node->isPinned(row.id);
            row.muted = node->isMuted(row.id);
            row.hidden = node->isHidden(row.id);
            next.append(row);
        }
        // stable_sort keeps the node's peer order among rows with the same online state and
        // lower-cased name.
        std::stable_sort(next.begin(), next.end(), [](const ContactRow& a, const ContactRow& b) {
            if (a.online != b.online)
                return a.online;
            // QString comparison is by UTF-16 code unit, so accented letters sort after unaccented
            // ones.
            return a.name.toLower() < b.name.toLower();
        });
    }
    // Both counts are read before apply replaces rows.
    const auto before = rows.size();
    const int onlineBefore = onlineCount();
    RowDiff<ContactRow>::apply(this, rows, std::move(next),
                               [](const ContactRow& r) { return r.id; });
    // A change in online total alone still emits countChanged, since onlineCount shares that
    // signal.
    if (before != rows.size() || onlineBefore != onlineCount())
        emit countChanged();
}

QString ContactsModel::idAt(int row) const {
    // Out-of-range rows, including negative ones, give an empty id.
    return row >= 0 && row < rows.size() ? rows[row].id : QString();
}

QVariant ContactsModel::rowData(qsizetype at, int role) const {
    const ContactRow& r = rows[at];
    switch (role) {
        case IdRole:
            return r.id;
        case NameRole:
            return r.name;
        case StatusRole:
            return r.status;
        case FingerprintRole:
            return r.fingerprint;
        case AvatarRole:
            return r.avatar;
        case OnlineRole:
            return r.online;
        case PinnedRole:
            return r.pinned;
        case MutedRole:
            return r.muted;
        case HiddenRole:
            return r.hidden;
        default:
            return {};
    }
}

}  // namespace velorin::ui
