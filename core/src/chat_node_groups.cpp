// Group conversations without a server: every member keeps the signed group document and
// the signed messages of the conversation. A change is a new signed version pushed to the
// members; a message is pushed by its author to every member it can reach; and any two
// connected members reconcile (at connection time and periodically) so that whatever one
// of them missed is filled in from the other. Receivers check the author's signature, never
// the node that passed a document or message on.

#include "chat_node.h"

#include "app_log.h"
#include "file_names.h"
#include "groups.h"
#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"
#include "store.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/detached.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <limits>

namespace velorin {

namespace {

// The text of a recall record is this prefix followed by the id of the recalled item. The same
// form is used for markers made here and for records received from others.
const QString recallPrefix = QStringLiteral("recall:");
// Stands in for a member's name in group notices when that member is this node itself.
const QString you = QStringLiteral("Bạn");

// Wraps a group's signed envelope as a "ginfo" message. Receivers verify the envelope themselves,
// so any member can relay the same message.
Json infoMessage(const Group& group) {
    Json message;
    message["t"] = "ginfo";
    message["env"] = group.envelope.toJson();
    return message;
}

// Asks a peer for its "ginfo" of a group id. Used when this node has no stored group or holds an
// older version than the peer.
Json infoRequest(const QString& groupId) {
    Json message;
    message["t"] = "ginfo-req";
    message["gid"] = ustr(groupId);
    return message;
}

// Compares two member lists regardless of order. The sizes must match and each (id, name) pair of
// a must occur in b, so a changed display name counts as a difference.
bool sameMembers(const QList<QPair<QString, QString>>& a, const QList<QPair<QString, QString>>& b) {
    if (a.size() != b.size())
        return false;
    for (const auto& member : a) {
        if (!b.contains(member))
            return false;
    }
    return true;
}

// One push of a signed message to one member; the item becomes `sent` after the first
// push that got out.
QCoro::Task<> pushGroupMessage(QPointer<ChatNode> node, QString peerId, Json message,
                               QString conversationId, QString itemId) {
    // The node may have been destroyed or stopped before this detached task ran; QPointer reads
    // null once the node is destroyed.
    if (!node || node->stopped)
        co_return;
    auto connecting = node->ensureConnected(peerId);
    std::shared_ptr<SecureChannel> channel = co_await std::move(connecting);
    // Connecting can take a while, so the node is checked again after the await; a null channel
    // means no connection was made.
    if (!node || node->stopped || !channel)
        co_return;
    auto sending = ChatNode::sendBestEffort(channel, std::move(message));
    const bool sent = co_await std::move(sending);
    // A failed send leaves the item pending. Reconciliation may deliver the envelope later, and a
    // gack then marks the item delivered.
    if (!node || !sent)
        co_return;
    // The item is looked up again instead of being held across the awaits. Only pending is raised
    // to sent, so a delivered status set earlier by a gack is never lowered.
    if (ChatItem* item = node->find(conversationId, itemId)) {
        if (item->status == MessageStatus::pending) {
            item->status = MessageStatus::sent;
            node->changed(*item);
        }
    }
}

// The integer at `key` (an unsigned one beyond the 64-bit range reads as the largest);
// nothing when absent or not an integer.
std::optional<qint64> integerAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // Unsigned values above the qint64 range are clamped, not rejected: for example
    // 18446744073709551615 reads as 9223372036854775807.
    if (it->is_number_unsigned()) {
        const auto value = it->get<quint64>();
        return value > quint64(std::numeric_limits<qint64>::max())
                   ? std::numeric_limits<qint64>::max()
                   : qint64(value);
    }
    return it->get<qint64>();
}

// The file description of a group message as a receiver accepts it: an integer size of
// at least 0 and a lower-case hex SHA-256.
std::optional<FileInfo> announcedFile(const Json& file) {
    // Static, so the pattern is compiled once. Anchored, so the whole string must be exactly 64
    // lower-case hex characters; an upper-case or 63-character hash is refused.
    static const QRegularExpression hashPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    const std::optional<qint64> bytes = integerAt(file, "size");
    // A missing, non-integer or negative size rejects the whole description, and onGroupPost then
    // drops the post that carried it.
    if (!bytes || *bytes < 0)
        return std::nullopt;
    const std::optional<QString> sha = json::optString(file, "sha256");
    if (!sha || !hashPattern.match(*sha).hasMatch())
        return std::nullopt;
    FileInfo info;
    // The name is optional: when it is absent, an empty string goes through safeFileName.
    info.name = safeFileName(json::optString(file, "name").value_or(QString()));
    info.size = *bytes;
    info.sha = *sha;
    // A received description starts as offered with zero bytes transferred; the content itself is
    // not part of the post.
    info.state = FileState::offered;
    info.transferred = 0;
    return info;
}

// The signed group document or group text carried in a message's "env": none when it is
// missing, malformed or its signature does not verify.
template <typename Signed>
std::optional<Signed> verifiedFrom(const Json& message) {
    // Anything other than an object at "env" yields nothing before parsing is attempted.
    const auto env = message.find("env");
    if (env == message.end() || !env->is_object())
        return std::nullopt;
    // Any exception from parsing or verifying becomes nothing, so callers treat malformed and
    // badly signed input alike.
    try {
        return Signed::verify(Envelope::fromJson(*env));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Turns a send into a bool, so loops can stop on the first failure instead of unwinding. The
// shared_ptr keeps the channel alive across the await.
QCoro::Task<bool> ChatNode::sendBestEffort(std::shared_ptr<SecureChannel> channel, Json message) {
    try {
        auto sending = channel->sendJson(message);
        co_await std::move(sending);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// ---- reading ----

std::shared_ptr<const Group> ChatNode::group(const QString& groupId) const {
    return store->groups.value(groupId);
}

QList<std::shared_ptr<const Group>> ChatNode::groups() const {
    QList<std::shared_ptr<const Group>> out;
    out.reserve(store->groups.size());
    // Null entries are skipped, so callers may dereference every element of the result.
    for (const auto& [groupId, stored] : store->groups) {
        if (stored)
            out.append(stored);
    }
    return out;
}

// The name is resolved in this order: this node's own name, then the contact name in the peer
// table, then the fingerprint of the id.
QString ChatNode::memberName(const QString& peerId) const {
    if (peerId == id())
        return name();
    if (const std::shared_ptr<PeerState> p = peerTable.find(peerId))
        return p->contact.name;
    return velorin::fingerprint(peerId);
}

// A group is active only while this node is one of its members. After leaving or removal the
// document stays stored, but sending, changing and syncing for it are refused.
bool ChatNode::isActiveGroup(const Group& group) const {
    return group.hasMember(id());
}

QList<ChatItem> ChatNode::recentGroupMessages(const Group& group) const {
    QList<ChatItem> window;
    const QList<ChatItem>* list = store->chats.get(group.conversationId());
    if (!list)
        return window;
    // Walks back from the newest item and keeps only items with a signed envelope (local notices
    // have none) until groupWindow are collected. The result is then reversed to oldest-first.
    // With a window of 3 and items A, B, notice, C, D, the window is B, C, D.
    for (auto it = list->crbegin(); it != list->crend() && window.size() < groupWindow; ++it) {
        if (it->env)
            window.append(*it);
    }
    std::reverse(window.begin(), window.end());
    return window;
}

QString ChatNode::groupDigest(const QList<ChatItem>& window) {
    QStringList ids;
    ids.reserve(window.size());
    for (const ChatItem& item : window)
        ids.append(item.id);
    // The ids are sorted so that two nodes holding the same window in different orders agree. They
    // are joined with no separator, and the first 16 hex characters of the SHA-256 are kept.
    std::sort(ids.begin(), ids.end());
    const QByteArray digest = crypto::sha256(ids.join(QString()).toUtf8()).toHex();
    return QString::fromLatin1(digest.left(16));
}

// ---- changing groups ----

QCoro::Task<std::shared_ptr<const Group>> ChatNode::createGroup(QString name,
                                                                QStringList memberIds) {
    // This node comes first with its own name. The own id and repeated ids in memberIds are
    // dropped, so [own, a, a] yields [own, a].
    const QString own = id();
    QList<QPair<QString, QString>> members{{own, this->name()}};
    for (const QString& memberId : memberIds) {
        const bool present =
            std::any_of(members.cbegin(), members.cend(),
                        [&memberId](const auto& m) { return m.first == memberId; });
        if (!present)
            members.append({memberId, memberName(memberId)});
    }
    const QString trimmed = name.trimmed();
    auto created = std::make_shared<const Group>(
        Group::create(*identity, own, newUuid(), members,
                      trimmed.isEmpty() ? QStringLiteral("Nhóm mới") : trimmed, 1));
    // Stored with no previous version, so applyGroup adds a creation notice rather than change
    // notices.
    applyGroup(created, nullptr);
    // Every member is passed as a recipient, including this node, which broadcastGroup skips.
    broadcastGroup(*created, created->memberIds());
    co_return created;
}

QCoro::Task<> ChatNode::renameGroup(QString groupId, QString name) {
    const std::shared_ptr<const Group> current = group(groupId);
    const QString trimmed = name.trimmed();
    // Nothing is signed for an unknown or inactive group, an empty name or an unchanged name, so
    // no version number is spent.
    if (!current || !isActiveGroup(*current) || trimmed.isEmpty() || trimmed == current->name)
        co_return;
    auto updating = updateGroup(current, current->members, trimmed);
    co_await std::move(updating);
}

QCoro::Task<> ChatNode::addGroupMembers(QString groupId, QStringList peerIds) {
    const std::shared_ptr<const Group> current = group(groupId);
    if (!current || !isActiveGroup(*current))
        co_return;
    QList<QPair<QString, QString>> members = current->members;
    // Ids already present get their name refreshed from memberName, and new ids are appended.
    // Re-adding an existing member can therefore still produce a new version if its shown name
    // changed.
    for (const QString& peerId : peerIds) {
        const QString fresh = memberName(peerId);
        auto at = std::find_if(members.begin(), members.end(),
                               [&peerId](const auto& m) { return m.first == peerId; });
        if (at != members.end())
            at->second = fresh;
        else
            members.append({peerId, fresh});
    }
    // An unchanged list produces no new version.
    if (sameMembers(members, current->members))
        co_return;
    auto updating = updateGroup(current, members, current->name);
    co_await std::move(updating);
}

QCoro::Task<> ChatNode::removeGroupMember(QString groupId, QString peerId) {
    const std::shared_ptr<const Group> current = group(groupId);
    if (!current || !isActiveGroup(*current) || !current->hasMember(peerId))
        co_return;
    const QString own = id();
    // Any member may remove itself, which is leaving. Removing someone else is allowed only to the
    // group's creator.
    if (peerId != own && current->creator != own)
        co_return;
    QList<QPair<QString, QString>> members = current->members;
    members.removeIf([&peerId](const auto& m) { return m.first == peerId; });
    auto updating = updateGroup(current, members, current->name);
    co_await std::move(updating);
}

QCoro::Task<> ChatNode::leaveGroup(QString groupId) {
    // Leaving is removal of the own id, which the rule in removeGroupMember allows to every
    // member.
    auto removing = removeGroupMember(groupId, id());
    co_await std::move(removing);
}

QCoro::Task<> ChatNode::updateGroup(std::shared_ptr<const Group> old,
                                    QList<QPair<QString, QString>> members, QString name) {
    // The new version keeps the creator and id, is signed by this node, and is numbered one higher
    // (4 becomes 5).
    auto next = std::make_shared<const Group>(
        Group::create(*identity, old->creator, old->id, members, name, old->version + 1));
    // Applied locally before broadcasting. The old version goes into the history so that
    // sendGroupVersionsSince can replay it later.
    applyGroup(next, old);
    // Removed members are told too, so that they learn of their removal.
    QStringList recipients = old->memberIds();
    // Recipients are the old members followed by any newly added ones, each id once.
    for (const QString& memberId : next->memberIds()) {
        if (!recipients.contains(memberId))
            recipients.append(memberId);
    }
    broadcastGroup(*next, recipients);
    co_return;
}

void ChatNode::broadcastGroup(const Group& group, const QStringList& recipients) {
    const QString own = id();
    const Json message = infoMessage(group);
    for (const QString& recipient : recipients) {
        // The own id is skipped, and stopped is checked on each pass, so a node that stops
        // mid-loop sends nothing further.
        if (recipient == own || stopped)
            continue;
        // Recipients missing from the peer table are first registered through peer(), with the
        // name the group document gives them when it has one.
        if (!peerTable.contains(recipient)) {
            const QString known = group.memberName(recipient);
            peer(recipient, known.isEmpty() ? std::nullopt : std::optional<QString>(known));
        }
        // Each send runs detached and is not awaited, so broadcastGroup returns before any of them
        // completes.
        startDetached(trySend(recipient, message), {});
    }
}

void ChatNode::applyGroup(std::shared_ptr<const Group> group,
                          std::shared_ptr<const Group> previous) {
    // The new version replaces the stored one, and the groups are marked dirty for saving.
    store->groups.insert(group->id, group);
    store->markGroupsDirty();
    if (previous) {
        // Only replaced versions enter the history. It is capped at Group::maxVersionStep entries
        // by dropping the oldest, and it bounds which versions can be replayed to a lagging peer.
        QList<std::shared_ptr<const Group>>& history = groupHistory[group->id];
        history.append(previous);
        while (history.size() > Group::maxVersionStep)
            history.removeFirst();
    }

    const QString own = id();
    // Gives the name used in notices. The own id gets `you`; others are looked up in the new
    // document, then the previous one (so a removed member keeps its name), then memberName.
    auto who = [&](const QString& memberId) {
        if (memberId == own)
            return you;
        QString known = group->memberName(memberId);
        if (known.isEmpty() && previous)
            known = previous->memberName(memberId);
        return known.isEmpty() ? memberName(memberId) : known;
    };
    const QString quoted = QLatin1Char('"') + group->name + QLatin1Char('"');
    QStringList notices;
    // The first version seen here: either this node created the group, or the signer named in `by`
    // added this node.
    if (!previous) {
        if (group->creator == own)
            notices.append(QStringLiteral("Bạn đã tạo nhóm ") + quoted);
        else
            notices.append(who(group->by) + QStringLiteral(" đã thêm bạn vào nhóm ") + quoted);
    } else {
        // Change notices come from comparing with the previous version: a rename, one notice
        // listing all added members, and one notice per member who is gone.
        if (group->name != previous->name)
            notices.append(who(group->by) + QStringLiteral(" đã đổi tên nhóm thành ") + quoted);
        QStringList added;
        for (const auto& member : group->members) {
            if (!previous->hasMember(member.first))
                added.append(who(member.first));
        }
        if (!added.isEmpty())
            notices.append(who(group->by) + QStringLiteral(" đã thêm ") +
                           added.join(QStringLiteral(", ")));
        for (const auto& member : previous->members) {
            if (group->hasMember(member.first))
                continue;
            // A member who signed its own removal has left; anyone else missing was removed by the
            // signer.
            if (member.first == group->by)
                notices.append(who(member.first) + QStringLiteral(" đã rời nhóm"));
            else
                notices.append(who(group->by) + QStringLiteral(" đã mời ") + who(member.first) +
                               QStringLiteral(" ra khỏi nhóm"));
        }
    }
    // Notices are local system items with fresh ids and no envelope. recentGroupMessages ignores
    // them, so they are never listed or resent.
    for (const QString& text : notices) {
        ChatItem notice;
        notice.id = newUuid();
        notice.peer = group->conversationId();
        notice.out = false;
        notice.ts = Clock::ms();
        notice.text = text;
        notice.status = MessageStatus::delivered;
        notice.system = true;
        addItem(notice);
    }
    // Members unknown to the peer table are registered under the name the document gives them;
    // members without a name there are not registered here.
    for (const auto& member : group->members) {
        if (member.first != own && !peerTable.contains(member.first) && !member.second.isEmpty())
            peer(member.first, member.second);
    }
    notify();
}

// ---- messages ----

QCoro::Task<std::optional<ChatItem>> ChatNode::sendGroupText(QString groupId, QString text) {
    // Sending needs an active group; otherwise nothing is created or stored.
    const std::shared_ptr<const Group> current = group(groupId);
    if (!current || !isActiveGroup(*current))
        co_return std::nullopt;
    // Signed now with a fresh id. The item keeps this envelope so that reconciliation can later
    // resend the exact signed message.
    const GroupMessage message = GroupMessage::create(*identity, groupId, newUuid(), text);
    ChatItem item;
    item.id = message.id;
    item.peer = current->conversationId();
    item.out = true;
    item.ts = message.time;
    item.text = text;
    // Stays pending until a push gets out (sent) or a member acknowledges it (delivered).
    item.status = MessageStatus::pending;
    item.author = id();
    item.env = message.envelope;
    // Stored before the pushes start, so that pushGroupMessage can find the item and raise its
    // status.
    addItem(item);
    postGroupMessage(*current, message, item);
    co_return item;
}

void ChatNode::postGroupMessage(const Group& group, const GroupMessage& message,
                                const ChatItem& item) {
    const QString own = id();
    Json post;
    post["t"] = "gmsg";
    post["env"] = message.envelope.toJson();
    QPointer<ChatNode> self(this);
    // One detached push per member, each carrying the same signed post.
    for (const auto& member : group.members) {
        // Members never seen as peers get the message later through reconciliation.
        if (member.first == own || !peerTable.contains(member.first) || !canContact(member.first))
            continue;
        // item.peer holds the conversation id, which pushGroupMessage uses to find the item again.
        startDetached(pushGroupMessage(self, member.first, post, item.peer, item.id), {});
    }
}

QCoro::Task<> ChatNode::recallInGroup(QString conversationId, QString itemId) {
    // The group id is the conversation id without its first two characters.
    const std::shared_ptr<const Group> current = group(conversationId.mid(2));
    if (!current || !isActiveGroup(*current))
        co_return;
    ChatItem* item = find(conversationId, itemId);
    if (!item)
        co_return;
    // A recall is a signed group message with empty text that names itemId as its target;
    // receivers read that target as post->recall.
    const GroupMessage message =
        GroupMessage::create(*identity, current->id, newUuid(), QString(), std::nullopt, itemId);
    // Marked locally at once. Receivers, however, honour a recall only when its author is also the
    // author of the recalled item.
    markRecalled(*item);
    ChatItem marker;
    marker.id = message.id;
    marker.peer = conversationId;
    marker.out = true;
    marker.ts = message.time;
    // The marker text has the same form as recall records stored by receivers: recallPrefix
    // followed by the recalled id.
    marker.text = recallPrefix + itemId;
    marker.status = MessageStatus::pending;
    marker.author = id();
    marker.env = message.envelope;
    marker.system = true;
    addItem(marker);
    postGroupMessage(*current, message, marker);
}

// ---- reconciliation ----

QCoro::Task<> ChatNode::sendGroupSync(std::shared_ptr<SecureChannel> channel,
                                      std::shared_ptr<const Group> group, bool request) {
    // Only ids in the window are listed, not every stored message. The receiver answers with
    // whatever its own window holds that this list lacks.
    Json have = Json::array();
    for (const ChatItem& item : recentGroupMessages(*group))
        have.push_back(ustr(item.id));
    Json message;
    message["t"] = "gsync";
    message["gid"] = ustr(group->id);
    message["have"] = std::move(have);
    // "req" asks the receiver to send back its own list after sending what is missing here, which
    // makes the exchange two-way.
    if (request)
        message["req"] = true;
    auto sending = channel->sendJson(message);
    co_await std::move(sending);
}

QCoro::Task<> ChatNode::syncGroupsWith(std::shared_ptr<PeerState> peer,
                                       std::shared_ptr<SecureChannel> channel, bool full) {
    QPointer<ChatNode> self(this);
    const QString peerId = peer->contact.id;
    // Digests are used unless a full round is asked for, and only toward a peer known to handle
    // them or not yet tried. Once a digest round has reached a peer that never answered one,
    // digestsSent is above zero and later rounds send full info and lists instead.
    const bool digest = !full && (peer->digestAware || peer->digestsSent == 0);
    QList<std::shared_ptr<const Group>> shared;
    // Only groups in which both this node and the peer are members are exchanged.
    for (const std::shared_ptr<const Group>& stored : groups()) {
        if (isActiveGroup(*stored) && stored->hasMember(peerId))
            shared.append(stored);
    }
    int digests = 0;
    for (const std::shared_ptr<const Group>& stored : shared) {
        // Checked for each group, because every send awaits and the node or channel may go away in
        // between.
        if (!self || stopped || channel->closed())
            break;
        if (digest) {
            const QList<ChatItem> window = recentGroupMessages(*stored);
            Json message;
            // A digest carries the version, the window size and the window hash; the receiver
            // reacts only where these differ.
            message["t"] = "gsyncd";
            message["gid"] = ustr(stored->id);
            message["v"] = stored->version;
            message["n"] = window.size();
            message["h"] = ustr(groupDigest(window));
            auto sending = sendBestEffort(channel, std::move(message));
            if (co_await std::move(sending))
                ++digests;
        } else {
            // Full mode sends the group document first, then the list of held ids. If the document
            // fails to go out, the list for that group is skipped.
            auto sendingInfo = sendBestEffort(channel, infoMessage(*stored));
            if (!co_await std::move(sendingInfo))
                continue;
            if (!self || stopped)
                break;
            try {
                auto listing = sendGroupSync(channel, stored, false);
                co_await std::move(listing);
            } catch (...) {
                // The next round repeats it.
            }
        }
    }
    // Counts digest rounds that reached the peer. The count is reset whenever the peer sends a
    // digest itself.
    if (self && digest && digests > 0)
        ++peer->digestsSent;
}

QCoro::Task<> ChatNode::onGroupMessage(std::shared_ptr<PeerState> peer,
                                       std::shared_ptr<SecureChannel> channel, Json message) {
    // Dispatches on the "t" field; unknown or missing types are ignored.
    const QString type = json::optString(message, "t").value_or(QString());
    const QString peerId = peer->contact.id;
    if (type == QLatin1String("ginfo")) {
        auto handling = onGroupInfo(std::move(peer), std::move(channel), message);
        co_await std::move(handling);
    } else if (type == QLatin1String("ginfo-req")) {
        const std::shared_ptr<const Group> stored =
            group(json::optString(message, "gid").value_or(QString()));
        // A group document is given only to a peer listed as a member of the stored version.
        if (stored && stored->hasMember(peerId)) {
            auto sending = sendBestEffort(channel, infoMessage(*stored));
            co_await std::move(sending);
        }
    } else if (type == QLatin1String("gsyncd")) {
        auto handling = onGroupDigest(std::move(peer), std::move(channel), message);
        co_await std::move(handling);
    } else if (type == QLatin1String("gsync")) {
        auto handling = onGroupSync(std::move(peer), std::move(channel), message);
        co_await std::move(handling);
    } else if (type == QLatin1String("gmsg")) {
        auto handling = onGroupPost(std::move(peer), std::move(channel), message);
        co_await std::move(handling);
    } else if (type == QLatin1String("gack")) {
        const std::shared_ptr<const Group> stored =
            group(json::optString(message, "gid").value_or(QString()));
        if (!stored)
            co_return;
        // The message is looked up by the id the acknowledgement names, in the named group's
        // conversation. Only outgoing items are raised.
        ChatItem* item =
            find(stored->conversationId(), json::optString(message, "id").value_or(QString()));
        // Any member's acknowledgement counts.
        if (item && item->out && item->status != MessageStatus::delivered) {
            item->status = MessageStatus::delivered;
            changed(*item);
        }
    } else if (type == QLatin1String("gfile-get")) {
        auto handling = onGroupFileGet(std::move(peer), std::move(channel), message);
        co_await std::move(handling);
    } else if (type == QLatin1String("gfile-miss")) {
        const QString fileId = json::optString(message, "fid").value_or(QString());
        const std::shared_ptr<IncomingTransfer> transfer =
            transfers.incomingTransfers.value(fileId);
        // Only a group transfer on the very channel the miss arrived on is failed, and the peer is
        // not notified back.
        if (transfer && transfer->item.isGroup() && transfer->channel == channel)
            failIncoming(transfer, {.notifyPeer = false});
    }
}

QCoro::Task<> ChatNode::onGroupInfo(std::shared_ptr<PeerState> peer,
                                    std::shared_ptr<SecureChannel> channel, const Json& message) {
    // The document must verify against its signer's signature; which peer relayed it does not
    // matter.
    const std::optional<Group> candidate = verifiedFrom<Group>(message);
    if (!candidate)
        co_return;
    const QString peerId = peer->contact.id;
    const QString own = id();
    const std::shared_ptr<const Group> current = group(candidate->id);
    // A new group is refused once maxGroups groups are stored. Updates to groups already known
    // still pass.
    if (!current && store->groups.size() >= maxGroups) {
        AppLog::warn(QStringLiteral("Bỏ qua nhóm mới: đã đạt giới hạn 500 nhóm"));
        co_return;
    }
    // canApply decides whether the candidate may replace the stored version, or be the first one
    // when nothing is stored, from this node's point of view.
    if (Group::canApply(current.get(), *candidate, own)) {
        auto applied = std::make_shared<const Group>(std::move(*candidate));
        applyGroup(applied, current);
        // When both sides are members of the applied version, this node's list follows so that
        // messages can be reconciled; a failed send is ignored.
        if (applied->hasMember(own) && applied->hasMember(peerId)) {
            try {
                auto listing = sendGroupSync(channel, applied, false);
                co_await std::move(listing);
            } catch (...) {
            }
        }
    } else if (current && current->version > candidate->version && current->hasMember(peerId)) {
        // The peer holds an older version, so it is brought forward with versions it can accept.
        auto sending = sendGroupVersionsSince(channel, current, std::move(*candidate));
        co_await std::move(sending);
    } else if (current && candidate->version > current->version &&
               candidate->version <= current->version + Group::maxVersionStep &&
               current->hasMember(peerId)) {
        // A newer version that cannot replace the stored one directly: a version in
        // between is missing here (the one that added its signer, or a member leaving on
        // its own). The peer learns where this node stands and sends the versions between.
        auto sending = sendBestEffort(channel, infoMessage(*current));
        co_await std::move(sending);
    }
}

QCoro::Task<> ChatNode::sendGroupVersionsSince(std::shared_ptr<SecureChannel> channel,
                                               std::shared_ptr<const Group> current,
                                               Group peerVersion) {
    QPointer<ChatNode> self(this);
    // A peer that missed the version in which the signer of a later one was added cannot
    // take the later one alone: the versions in between, oldest first, bring it there. The
    // peer's decision is foreseen here, so nothing is sent that it would refuse.
    QList<std::shared_ptr<const Group>> chain;
    // reached is the version the peer would hold after each step. The history is scanned
    // oldest-first, taking each stored version that is newer and acceptable from there, until
    // current becomes acceptable. Example: the peer is at 3, the history holds 4, 5 and 6, and 7
    // can only follow 5. Versions 4 and 5 are chained, 7 is then acceptable, and the chain sent is
    // 4, 5, 7.
    std::shared_ptr<const Group> reached = std::make_shared<const Group>(std::move(peerVersion));
    for (const std::shared_ptr<const Group>& earlier : groupHistory.value(current->id)) {
        if (Group::canApply(reached.get(), *current, QString()))
            break;
        if (earlier->version > reached->version &&
            Group::canApply(reached.get(), *earlier, QString())) {
            chain.append(earlier);
            reached = earlier;
        }
    }
    // If no step reaches a version from which current is acceptable, current is left out and only
    // the steps are sent.
    if (Group::canApply(reached.get(), *current, QString()))
        chain.append(current);
    for (const std::shared_ptr<const Group>& step : chain) {
        auto sending = sendBestEffort(channel, infoMessage(*step));
        // Sending stops at the first failure, since each later step depends on the earlier ones
        // having been accepted.
        if (!co_await std::move(sending) || !self || stopped)
            co_return;
    }
}

QCoro::Task<> ChatNode::onGroupDigest(std::shared_ptr<PeerState> peer,
                                      std::shared_ptr<SecureChannel> channel, const Json& message) {
    QPointer<ChatNode> self(this);
    // A received digest shows the peer handles digests. Resetting digestsSent keeps digest rounds
    // going toward it.
    peer->digestAware = true;
    peer->digestsSent = 0;
    const QString groupId = json::optString(message, "gid").value_or(QString());
    // Ids that are not UUIDs are ignored before any lookup or request is made.
    if (!isUuid(groupId))
        co_return;
    const std::shared_ptr<const Group> stored = group(groupId);
    // For an unknown group, this node asks for the document instead of comparing windows.
    if (!stored) {
        auto asking = sendBestEffort(channel, infoRequest(groupId));
        co_await std::move(asking);
        co_return;
    }
    if (!isActiveGroup(*stored) || !stored->hasMember(peer->contact.id))
        co_return;
    // A version mismatch is settled before the windows are compared. If the peer sends v=3 and 5
    // is stored, the stored document is sent; if it sends v=7, the peer's document is requested.
    if (const std::optional<qint64> version = integerAt(message, "v");
        version && *version != stored->version) {
        // The stored version is newer: here it is; older: send me yours.
        auto answering = sendBestEffort(
            channel, *version < stored->version ? infoMessage(*stored) : infoRequest(groupId));
        co_await std::move(answering);
        if (!self || stopped)
            co_return;
    }
    const QList<ChatItem> window = recentGroupMessages(*stored);
    // An absent or non-integer "n" compares unequal to the count and so leads to a list being
    // sent.
    const bool sameCount = integerAt(message, "n") == qint64(window.size());
    const bool sameHash = json::optString(message, "h") == groupDigest(window);
    // Equal count and hash mean the windows match. Otherwise the list goes out with req, so the
    // peer sends what is missing here and answers with its own list.
    if (sameCount && sameHash)
        co_return;
    try {
        auto listing = sendGroupSync(channel, stored, true);
        co_await std::move(listing);
    } catch (...) {
    }
}

QCoro::Task<> ChatNode::onGroupSync(std::shared_ptr<PeerState> peer,
                                    std::shared_ptr<SecureChannel> channel, const Json& message) {
    const QString groupId = json::optString(message, "gid").value_or(QString());
    if (!isUuid(groupId))
        co_return;
    const std::shared_ptr<const Group> stored = group(groupId);
    if (!stored) {
        auto asking = sendBestEffort(channel, infoRequest(groupId));
        co_await std::move(asking);
        co_return;
    }
    const auto have = message.find("have");
    if (!isActiveGroup(*stored) || !stored->hasMember(peer->contact.id) || have == message.end() ||
        !have->is_array())
        co_return;
    // Entries of "have" that are not strings are skipped.
    QSet<QString> held;
    held.reserve(qsizetype(have->size()));
    for (const Json& entry : *have) {
        if (entry.is_string())
            held.insert(qstr(entry.get_ref<const std::string&>()));
    }
    QList<Envelope> missing;
    // Only items in this node's window are offered; older messages beyond groupWindow are not
    // resent by this exchange.
    for (const ChatItem& item : recentGroupMessages(*stored)) {
        if (!held.contains(item.id))
            missing.append(*item.env);
    }
    // A request is sent only by a node answering a digest, so its sender is marked as
    // digest-aware.
    const bool request = json::isTrue(message, "req");
    if (request)
        peer->digestAware = true;
    // With nothing missing and no request there is no reply, which ends the exchange.
    if (missing.isEmpty() && !request)
        co_return;
    // Sending runs as a separate guarded task, so this handler returns without waiting for every
    // envelope.
    startGuarded(QStringLiteral("đồng bộ nhóm"),
                 sendMissingItems(std::move(channel), groupId, std::move(missing), request));
}

QCoro::Task<> ChatNode::sendMissingItems(std::shared_ptr<SecureChannel> channel, QString groupId,
                                         QList<Envelope> missing, bool answerWithList) {
    QPointer<ChatNode> self(this);
    // Envelopes are resent unchanged, so each receiver can still verify them against their
    // authors' signatures.
    for (const Envelope& envelope : missing) {
        if (!self || stopped || channel->closed())
            co_return;
        Json post;
        post["t"] = "gmsg";
        post["env"] = envelope.toJson();
        auto sending = sendBestEffort(channel, std::move(post));
        if (!co_await std::move(sending))
            co_return;
    }
    // With answerWithList, this node's own list goes back without req, so the peer's answer only
    // fills in missing items and the exchange ends there.
    if (!self || stopped || !answerWithList || channel->closed())
        co_return;
    // The group is read again, since it may have changed or been removed while the envelopes were
    // being sent.
    const std::shared_ptr<const Group> stored = group(groupId);
    if (!stored)
        co_return;
    auto listing = sendGroupSync(channel, stored, false);
    co_await std::move(listing);
}

QCoro::Task<> ChatNode::onGroupPost(std::shared_ptr<PeerState> peer,
                                    std::shared_ptr<SecureChannel> channel, const Json& message) {
    const std::optional<GroupMessage> post = verifiedFrom<GroupMessage>(message);
    // Posts that fail verification or come from a blocked author are dropped without
    // acknowledgement.
    if (!post || isBlocked(post->author))
        co_return;
    const std::shared_ptr<const Group> stored = group(post->gid);
    if (!stored) {
        // Not acknowledged: it comes again through reconciliation once the group is known.
        auto asking = sendBestEffort(channel, infoRequest(post->gid));
        co_await std::move(asking);
        co_return;
    }
    const QString own = id();
    // Both the author and the relaying peer must be members of the stored version; otherwise the
    // post is dropped without acknowledgement.
    if (!isActiveGroup(*stored) || !stored->hasMember(post->author) ||
        !stored->hasMember(peer->contact.id))
        co_return;
    const QString conversationId = stored->conversationId();
    const qint64 ts = parseTs(Json(post->time));

    if (!post->recall) {
        std::optional<FileInfo> file;
        // A post announcing a file must carry an acceptable description, or the whole post is
        // dropped unacknowledged.
        if (post->file) {
            file = announcedFile(*post->file);
            if (!file)
                co_return;
        }
        // A post already held is not stored again, but it is still acknowledged below.
        if (!find(conversationId, post->id)) {
            // A post whose recall is already known is kept only as a recalled placeholder, with no
            // text, file or envelope.
            if (wasRecalled(conversationId, post->id)) {
                ChatItem placeholder;
                placeholder.id = post->id;
                placeholder.peer = conversationId;
                placeholder.out = post->author == own;
                placeholder.ts = ts;
                placeholder.author = post->author;
                placeholder.status = MessageStatus::delivered;
                placeholder.recalled = true;
                addItem(placeholder);
            } else if (post->author != own) {
                ChatItem item;
                item.id = post->id;
                item.peer = conversationId;
                item.out = false;
                item.ts = ts;
                // Text is kept when present or when there is no file, so a file post with empty
                // text leaves item.text unset.
                if (!post->text.isEmpty() || !file)
                    item.text = post->text;
                item.file = file;
                item.status = MessageStatus::delivered;
                item.author = post->author;
                item.env = post->envelope;
                addItem(item);
                // The unread count and the incoming signal fire only for a newly stored post from
                // another member.
                unreadCounts[conversationId] += 1;
                emitIncoming(item);
            }
        }
    } else {
        // The recall record is stored once, keyed by the recall post's own id.
        if (!find(conversationId, post->id)) {
            ChatItem record;
            record.id = post->id;
            record.peer = conversationId;
            record.out = post->author == own;
            record.ts = ts;
            record.text = recallPrefix + *post->recall;
            record.status = MessageStatus::delivered;
            record.author = post->author;
            record.env = post->envelope;
            record.system = true;
            addItem(record);
        }
        ChatItem* recalled = find(conversationId, *post->recall);
        // Only the target's own author may recall it, and a target that is already recalled is
        // left as it is.
        if (recalled && recalled->author == post->author && !recalled->recalled)
            markRecalled(*recalled);
    }

    // Every accepted post is acknowledged, whether new or a duplicate. The acknowledgement goes to
    // the peer that relayed the post, which need not be its author.
    Json ack;
    ack["t"] = "gack";
    ack["gid"] = ustr(post->gid);
    ack["id"] = ustr(post->id);
    auto acknowledging = sendBestEffort(channel, std::move(ack));
    co_await std::move(acknowledging);
}

}  // namespace velorin
