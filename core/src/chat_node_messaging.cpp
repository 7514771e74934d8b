// Messaging: the dispatcher of every channel's messages, the control-message
// budget, texts with their acknowledgements, the outbox, recall, local
// deletion, unread counts and the signals the user interface listens to.

#include "chat_node.h"

#include "app_log.h"
#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"
#include "store.h"
#include "transport.h"
#include "util/clock.h"

#include <QPointer>
#include <QTimer>

#include <limits>
#include <stdexcept>

namespace velorin {

namespace {

// A recall marker is a system item whose text is this prefix followed by the recalled item's id.
// Recalling item X stores a marker with text "recall:X".
const QString recallPrefix = QStringLiteral("recall:");

bool isRecallMarker(const ChatItem& item) {
    return item.system && item.text.value_or(QString()).startsWith(recallPrefix);
}

}  // namespace

// ---- receiving ----

QCoro::Task<> ChatNode::onMessage(std::shared_ptr<PeerState> peer,
                                  std::shared_ptr<SecureChannel> channel, ChannelMessage message) {
    // The id is copied before the peer is moved into handleMessage, so the warning below can still
    // name the sender.
    const QString peerId = peer->contact.id;
    // A std::exception from one message is logged and swallowed, so consume goes on to the next
    // message. Any other exception ends the reading loop, and with it the channel.
    try {
        auto handleMessageTask =
            handleMessage(std::move(peer), std::move(channel), std::move(message));
        co_await std::move(handleMessageTask);
    } catch (const std::exception& e) {
        AppLog::warn(QStringLiteral("Bỏ qua một gói tin lỗi từ ") + velorin::fingerprint(peerId) +
                     QStringLiteral(": ") + errorText(e));
    }
}

QCoro::Task<> ChatNode::handleMessage(std::shared_ptr<PeerState> p,
                                      std::shared_ptr<SecureChannel> channel,
                                      ChannelMessage message) {
    const QString peerId = p->contact.id;
    // A message with no JSON body is a file chunk.
    if (!message.json) {
        if (isBlocked(peerId))
            co_return;
        // File chunks are not counted against the control-message budget.
        auto onChunkTask = onChunk(std::move(p), std::move(channel), std::move(message.fileId),
                                   std::move(message.data));
        co_await std::move(onChunkTask);
        co_return;
    }

    Json json = std::move(*message.json);
    // A missing or non-string "t" gives an empty type. It matches no branch, but it has already
    // spent budget by the time it is ignored.
    const auto typeValue = json.find("t");
    const std::string type =
        typeValue != json.end() && typeValue->is_string() ? typeValue->get<std::string>() : "";
    // From a blocked peer only "call-offer" goes further. Everything else is dropped before it
    // spends any budget.
    if (isBlocked(peerId) && type != "call-offer")
        co_return;
    // spend draws on the peer's control-message budget. A message beyond it is dropped with a
    // warning.
    if (!p->spend()) {
        AppLog::warn(QStringLiteral("Bỏ bớt tin điều khiển từ ") + velorin::fingerprint(peerId) +
                     QStringLiteral(": quá nhiều"));
        co_return;
    }

    if (type == "msg") {
        auto handleTextTask = handleText(std::move(p), std::move(channel), std::move(json));
        co_await std::move(handleTextTask);
    } else if (type == "ack") {
        // Only an outgoing item that is not yet delivered changes. Repeated acks for the same id
        // do nothing.
        if (ChatItem* item = find(peerId, json::optString(json, "id").value_or(QString()))) {
            if (item->out && item->status != MessageStatus::delivered) {
                item->status = MessageStatus::delivered;
                changed(*item);
            }
        }
    } else if (type == "recall") {
        auto handleRecallTask = handleRecall(std::move(p), std::move(channel), std::move(json));
        co_await std::move(handleRecallTask);
    } else if (type == "recall-ack") {
        // A recall-ack names the marker item, not the recalled one, so only system items are
        // updated.
        if (ChatItem* item = find(peerId, json::optString(json, "marker").value_or(QString()))) {
            if (item->system && item->status != MessageStatus::delivered) {
                item->status = MessageStatus::delivered;
                changed(*item);
            }
        }
    } else if (type == "ping") {
        Json pong;
        pong["t"] = "pong";
        auto sendJsonTask = channel->sendJson(pong);
        co_await std::move(sendJsonTask);
    } else if (type == "pong") {
        // Every frame already refreshed the channel's lastReceived.
    } else if (type == "file-offer" || type == "file-accept" || type == "file-decline" ||
               type == "file-start" || type == "file-end" || type == "file-done" ||
               type == "file-cancel") {
        auto onFileMessageTask = onFileMessage(std::move(p), std::move(channel), std::move(json));
        co_await std::move(onFileMessageTask);
    } else if (type == "call-offer" || type == "call-answer" || type == "call-ice" ||
               type == "call-ring" || type == "call-busy" || type == "call-state" ||
               type == "call-end") {
        auto onCallMessageTask = onCallMessage(std::move(p), std::move(channel), std::move(json));
        co_await std::move(onCallMessageTask);
    } else if (type == "ginfo" || type == "ginfo-req" || type == "gsync" || type == "gsyncd" ||
               type == "gmsg" || type == "gack" || type == "gfile-get" || type == "gfile-miss") {
        auto onGroupMessageTask = onGroupMessage(std::move(p), std::move(channel), std::move(json));
        co_await std::move(onGroupMessageTask);
    } else if (type == "relay-put" || type == "relay-deliver" || type == "relay-ack" ||
               type == "relay-ok") {
        auto onRelayMessageTask = onRelayMessage(std::move(p), std::move(channel), std::move(json));
        co_await std::move(onRelayMessageTask);
    } else if (type == "avatar" || type == "avatar-get" || type == "avatar-new") {
        auto onAvatarMessageTask =
            onAvatarMessage(std::move(p), std::move(channel), std::move(json));
        co_await std::move(onAvatarMessageTask);
    }
    // Anything else is ignored without an answer.
}

// persisted returns true once the store is flushed. On a failure it logs and returns false, and
// callers then hold back their ack.
QCoro::Task<bool> ChatNode::persisted() {
    try {
        auto flushTask = store->flush();
        co_await std::move(flushTask);
        co_return true;
    } catch (const std::exception& e) {
        AppLog::warn(QStringLiteral("Chưa xác nhận tin đã nhận vì chưa ghi được lịch sử: ") +
                     errorText(e));
        co_return false;
    }
}

// A message whose id is not a UUID, whose text is not a string, or whose text is longer than
// maxTextLength is dropped with no ack.
QCoro::Task<> ChatNode::handleText(std::shared_ptr<PeerState> p,
                                   std::shared_ptr<SecureChannel> channel, Json json) {
    QPointer<ChatNode> self(this);
    const auto idValue = json.find("id");
    const auto textValue = json.find("text");
    if (idValue == json.end() || !isUuid(*idValue) || textValue == json.end() ||
        !textValue->is_string())
        co_return;
    const QString text = qstr(textValue->get<std::string>());
    if (text.size() > maxTextLength)
        co_return;
    const QString itemId = qstr(idValue->get<std::string>());
    const QString conversationId = p->contact.id;

    // A repeated id adds nothing but still reaches the ack below. A sender that missed an ack and
    // sends again gets one this time.
    if (!find(conversationId, itemId)) {
        ChatItem item;
        item.id = itemId;
        item.peer = conversationId;
        item.out = false;
        const auto tsValue = json.find("ts");
        // The sender's timestamp is clamped by parseTs. A missing "ts" is passed as null, which
        // becomes now.
        item.ts = parseTs(tsValue == json.end() ? Json() : *tsValue);
        item.text = text;
        item.status = MessageStatus::delivered;
        addItem(item);
        // The item is stored in every case. It counts as unread and raises the incoming signal
        // only if the reach rules allow this peer over this channel.
        if (mayReachMeOver(*p, channel)) {
            unreadCounts[conversationId] += 1;
            emitIncoming(item);
        }
    }

    // The sender stops repeating once it has the "ack", so the item must be on
    // disk first; when the write fails the sender's next repetition gets the
    // answer.
    auto persistedTask = persisted();
    const bool saved = co_await std::move(persistedTask);
    // No ack when the node is gone, stopped, or the flush failed. The sender repeats and the next
    // attempt is answered.
    if (!self || stopped || !saved)
        co_return;
    Json ack;
    ack["t"] = "ack";
    ack["id"] = ustr(itemId);
    auto sendJsonTask2 = channel->sendJson(ack);
    co_await std::move(sendJsonTask2);
}

QCoro::Task<> ChatNode::handleRecall(std::shared_ptr<PeerState> p,
                                     std::shared_ptr<SecureChannel> channel, Json json) {
    QPointer<ChatNode> self(this);
    const QString conversationId = p->contact.id;
    const QString recalledId = json::optString(json, "id").value_or(QString());
    // Only an incoming item that is not yet recalled can be recalled by the peer. A recall naming
    // one of this node's own outgoing items changes nothing.
    if (ChatItem* item = find(conversationId, recalledId)) {
        if (!item->out && !item->recalled)
            markRecalled(*item);
    }
    const auto marker = json.find("marker");
    // Without a string "marker" there is nothing to acknowledge.
    if (marker == json.end() || !marker->is_string())
        co_return;
    const std::string markerId = marker->get<std::string>();
    auto persistedTask2 = persisted();
    const bool saved = co_await std::move(persistedTask2);
    if (!self || stopped || !saved)
        co_return;
    Json ack;
    ack["t"] = "recall-ack";
    ack["marker"] = markerId;
    auto sendJsonTask3 = channel->sendJson(ack);
    co_await std::move(sendJsonTask3);
}

// The result never lies in the future. Unsigned values are read as quint64 first, so values beyond
// qint64's range are compared without a signed conversion; anything above now becomes now. Signed
// values below -json::maxTimeMs or above now also become now, and any non-integer (float, string,
// null) becomes now. For example, a timestamp 5000 ms ahead of the clock is stored as the current
// time.
qint64 ChatNode::parseTs(const Json& value) {
    const qint64 now = Clock::ms();
    if (value.is_number_unsigned()) {
        const auto ms = value.get<quint64>();
        return ms > quint64(now) ? now : qint64(ms);
    }
    if (!value.is_number_integer())
        return now;
    const auto ms = value.get<qint64>();
    // A time the store could not read back is taken as "now" rather than stored.
    if (ms < -json::maxTimeMs || ms > now)
        return now;
    return ms;
}

// ---- items ----

void ChatNode::addItem(const ChatItem& item) {
    // For a one-to-one conversation, adding an item lifts a removal and makes sure a peer entry
    // exists. An outgoing, non-system item also keeps the peer as a stored contact.
    const QString conversationId = item.peer;
    if (!isGroupConversation(conversationId)) {
        unremove(conversationId);
        peer(conversationId, std::nullopt);
        if (item.out && !item.system)
            keepAsContact(conversationId);
    }
    QList<ChatItem>& list = store->chat(conversationId);
    // The list stays sorted by ts. The scan goes back from the end past every item with a larger
    // ts, so an equal ts lands after the existing ones. With ts [10, 20, 30], a new 20 goes in at
    // index 2.
    qsizetype at = list.size();
    while (at > 0 && list[at - 1].ts > item.ts)
        --at;
    list.insert(at, item);
    changed(item);
}

bool ChatNode::canRecall(const ChatItem& item) const {
    // An item can be recalled only if it is outgoing, not a system item, not already recalled, and
    // younger than recallLimit ms.
    return item.out && !item.system && !item.recalled && Clock::ms() - item.ts < recallLimit;
}

QCoro::Task<> ChatNode::recall(QString conversationId, QString itemId) {
    QPointer<ChatNode> self(this);
    ChatItem* item = find(conversationId, itemId);
    if (!item || !canRecall(*item))
        co_return;
    // Group conversations are handled by recallInGroup.
    if (isGroupConversation(conversationId)) {
        auto recallInGroupTask = recallInGroup(conversationId, itemId);
        co_await std::move(recallInGroupTask);
        co_return;
    }
    // The item is recalled locally first. A pending marker then joins the outbox, which sends it
    // as a "recall" message now or on a later flush if no channel opens.
    markRecalled(*item);
    ChatItem marker;
    marker.id = newUuid();
    marker.peer = conversationId;
    marker.out = true;
    marker.ts = Clock::ms();
    marker.text = recallPrefix + itemId;
    marker.status = MessageStatus::pending;
    marker.system = true;
    addItem(marker);
    auto ensureConnectedTask = ensureConnected(conversationId);
    std::shared_ptr<SecureChannel> channel = co_await std::move(ensureConnectedTask);
    if (!self || stopped || !channel)
        co_return;
    auto flushOutboxTask = flushOutbox(conversationId, channel);
    co_await std::move(flushOutboxTask);
}

void ChatNode::markRecalled(ChatItem& item) {
    // The stripped copy keeps only the identity, direction, time and author. Text and file are
    // gone, and the status is set to delivered.
    ChatItem stripped;
    stripped.id = item.id;
    stripped.peer = item.peer;
    stripped.out = item.out;
    stripped.ts = item.ts;
    stripped.author = item.author;
    stripped.status = MessageStatus::delivered;
    stripped.system = false;
    stripped.recalled = true;
    item.recalled = true;  // `item` may be the list's own entry, replaced just below

    QList<ChatItem>& list = store->chat(stripped.peer);
    bool replaced = false;
    for (ChatItem& entry : list) {
        if (entry.id == stripped.id) {
            entry = stripped;
            replaced = true;
            break;
        }
    }
    // If no entry has the id, the stripped item is appended at the end whatever its ts.
    if (!replaced)
        list.append(stripped);
    store->markChatDirty(stripped.peer);
    if (!streamsClosed)
        emit itemChanged(stripped.peer, stripped.id);
    notify();
}

// True when any system item in the conversation is the recall marker for itemId.
bool ChatNode::wasRecalled(const QString& conversationId, const QString& itemId) const {
    const QList<ChatItem>* list = store->chats.get(conversationId);
    if (!list)
        return false;
    const QString text = recallPrefix + itemId;
    for (const ChatItem& item : *list) {
        if (item.system && item.text && *item.text == text)
            return true;
    }
    return false;
}

// The item is removed from this node's history only. Nothing is sent to the peer. An id that
// matches nothing raises no signal.
QCoro::Task<> ChatNode::deleteLocally(QString conversationId, QString itemId) {
    QList<ChatItem>* list = store->chats.get(conversationId);
    if (!list)
        co_return;
    const qsizetype removed =
        list->removeIf([&itemId](const ChatItem& item) { return item.id == itemId; });
    if (removed == 0)
        co_return;
    store->markChatDirty(conversationId);
    if (!streamsClosed)
        emit itemRemoved(conversationId, itemId);
    notify();
}

// ---- sending and the outbox ----

QCoro::Task<ChatItem> ChatNode::sendText(QString peerId, QString text) {
    QPointer<ChatNode> self(this);
    // The throw reaches whoever awaits the task. Nothing is stored for a bad id.
    if (!isPeerId(peerId) || peerId == id())
        throw std::invalid_argument("Invalid contact");
    ChatItem item;
    item.id = newUuid();
    item.peer = peerId;
    item.out = true;
    item.ts = Clock::ms();
    item.text = text;
    item.status = MessageStatus::pending;
    addItem(item);
    const QString itemId = item.id;
    // current returns the stored copy, whose status acks may have changed, or the original item if
    // it was deleted in the meantime. The captured references point to locals in this coroutine's
    // frame.
    auto current = [this, &item, &peerId, &itemId]() {
        ChatItem* now = find(peerId, itemId);
        return now ? *now : item;
    };

    auto ensureConnectedTask2 = ensureConnected(peerId);
    std::shared_ptr<SecureChannel> channel = co_await std::move(ensureConnectedTask2);
    if (!self || stopped)
        co_return item;
    // With no channel, relayPendingTo is called for this peer, and the item's state at that point
    // is returned.
    if (!channel) {
        auto relayPendingToTask = relayPendingTo(peerId);
        co_await std::move(relayPendingToTask);
        if (!self)
            co_return item;
        co_return current();
    }
    auto sendTextItemTask = sendTextItem(channel, current());
    co_await std::move(sendTextItemTask);
    if (!self || stopped)
        co_return item;
    const ChatItem* now = find(peerId, itemId);
    // sendTextItem turns pending into sent on success, so an item still pending means the send
    // threw and the channel was closed. On a direct channel the node closes it, dials once more
    // and resends. A relayed channel gets no second try here.
    if (now && now->status == MessageStatus::pending && !channel->transport()->relayed()) {
        closeChannel(channel);
        auto ensureConnectedTask3 = ensureConnected(peerId);
        std::shared_ptr<SecureChannel> again = co_await std::move(ensureConnectedTask3);
        if (!self || stopped)
            co_return item;
        if (again) {
            auto sendTextItemTask2 = sendTextItem(again, current());
            co_await std::move(sendTextItemTask2);
        }
        if (!self)
            co_return item;
    }
    co_return current();
}

// The item is passed by value, so its text and ts are the ones taken when the call began. On a
// send error the channel is closed and false returned. On success only a still-pending item
// becomes sent, so an ack that arrived first keeps delivered.
QCoro::Task<bool> ChatNode::sendTextItem(std::shared_ptr<SecureChannel> channel, ChatItem item) {
    QPointer<ChatNode> self(this);
    Json message;
    message["t"] = "msg";
    message["id"] = ustr(item.id);
    message["ts"] = item.ts;
    message["text"] = ustr(item.text.value_or(QString()));
    try {
        auto sendJsonTask4 = channel->sendJson(message);
        co_await std::move(sendJsonTask4);
    } catch (...) {
        closeChannel(channel);
        co_return false;
    }
    if (!self)
        co_return true;
    if (ChatItem* now = find(item.peer, item.id)) {
        if (now->status == MessageStatus::pending) {
            now->status = MessageStatus::sent;
            changed(*now);
        }
    }
    co_return true;
}

// Only outgoing items are ever sent. A system item counts only as an undelivered recall marker. A
// file item counts while its state is pending or offered, with no age limit. Texts and markers
// count while pending or sent and younger than outboxAge ms. A sent but unacknowledged text a
// second old counts; a failed one does not.
bool ChatNode::needsSending(const ChatItem& item) const {
    if (!item.out)
        return false;
    if (item.system) {
        if (!isRecallMarker(item) || item.status == MessageStatus::delivered)
            return false;
    } else if (item.file) {
        return item.file->state == FileState::pending || item.file->state == FileState::offered;
    }
    if (item.status != MessageStatus::pending && item.status != MessageStatus::sent)
        return false;
    return Clock::ms() - item.ts < outboxAge;
}

bool ChatNode::hasOutbox(const QString& conversationId) const {
    const QList<ChatItem>* list = store->chats.get(conversationId);
    if (!list)
        return false;
    // The scan runs from the newest item and stops at the first one that needs sending.
    for (auto it = list->crbegin(); it != list->crend(); ++it) {
        if (needsSending(*it))
            return true;
    }
    return false;
}

QCoro::Task<> ChatNode::flushOutbox(QString peerId, std::shared_ptr<SecureChannel> channel) {
    QPointer<ChatNode> self(this);
    // The due items are copied first, because each send awaits and the list may change meanwhile.
    QList<ChatItem> due;
    if (const QList<ChatItem>* list = store->chats.get(peerId)) {
        for (const ChatItem& item : *list) {
            if (needsSending(item))
                due.append(item);
        }
    }
    for (const ChatItem& item : due) {
        // Each item checks that the node and channel are still alive. A failed text send closes
        // the channel, and this check then ends the loop.
        if (!self || stopped || !channel || channel->closed())
            co_return;
        if (item.system) {
            Json recallMessage;
            recallMessage["t"] = "recall";
            // The recalled item's id is the marker text minus the prefix.
            recallMessage["id"] = ustr(item.text.value_or(QString()).mid(recallPrefix.size()));
            recallMessage["marker"] = ustr(item.id);
            try {
                auto sendJsonTask5 = channel->sendJson(recallMessage);
                co_await std::move(sendJsonTask5);
            } catch (...) {
                // A failed recall send skips to the next item. The marker stays in the outbox for
                // a later flush.
                continue;
            }
            if (!self)
                co_return;
            if (ChatItem* now = find(peerId, item.id)) {
                if (now->status == MessageStatus::pending) {
                    now->status = MessageStatus::sent;
                    changed(*now);
                }
            }
        } else if (item.file) {
            auto sendOfferTask = sendOffer(channel, item);
            co_await std::move(sendOfferTask);
        } else {
            auto sendTextItemTask3 = sendTextItem(channel, item);
            co_await std::move(sendTextItemTask3);
        }
    }
}

// trySend connects if needed and sends once. Every error is swallowed.
QCoro::Task<> ChatNode::trySend(QString peerId, Json message) {
    QPointer<ChatNode> self(this);
    try {
        auto ensureConnectedTask4 = ensureConnected(peerId);
        std::shared_ptr<SecureChannel> channel = co_await std::move(ensureConnectedTask4);
        if (!self || stopped || !channel)
            co_return;
        auto sendJsonTask6 = channel->sendJson(message);
        co_await std::move(sendJsonTask6);
    } catch (...) {
        // Answers that may be lost: the other side asks again.
    }
}

// Only a failed outgoing item can be retried. A text goes back to pending. A file goes back to
// pending with its progress reset and its cancel mark forgotten, so an earlier cancel does not
// stop the new send. The flush then sends the whole outbox, not only this item.
QCoro::Task<> ChatNode::retry(QString conversationId, QString itemId) {
    QPointer<ChatNode> self(this);
    ChatItem* item = find(conversationId, itemId);
    if (!item || !item->out)
        co_return;
    if (!item->file) {
        if (item->status != MessageStatus::failed)
            co_return;
        item->status = MessageStatus::pending;
    } else {
        if (item->file->state != FileState::failed)
            co_return;
        item->file->state = FileState::pending;
        item->file->transferred = 0;
        forgetCancel(itemId);
    }
    changed(*item);
    auto ensureConnectedTask5 = ensureConnected(conversationId);
    std::shared_ptr<SecureChannel> channel = co_await std::move(ensureConnectedTask5);
    if (!self || stopped || !channel)
        co_return;
    auto flushOutboxTask2 = flushOutbox(conversationId, channel);
    co_await std::move(flushOutboxTask2);
}

// ---- unread counts and signals ----

int ChatNode::unread(const QString& conversationId) const {
    // An unknown conversation has 0 unread.
    return unreadCounts.value(conversationId);
}

int ChatNode::totalUnread() const {
    int total = 0;
    for (int count : unreadCounts)
        total += count;
    return total;
}

void ChatNode::markRead(const QString& conversationId) {
    // take removes the entry, and the node notifies only if there were unread items to clear.
    const int count = unreadCounts.take(conversationId);
    if (count > 0)
        notify();
}

void ChatNode::markUnread(const QString& conversationId) {
    // An existing count of 1 or more is kept as it is. Only 0 becomes 1.
    if (unread(conversationId) < 1) {
        unreadCounts.insert(conversationId, 1);
        notify();
    }
}

void ChatNode::emitIncoming(const ChatItem& item) {
    // A muted conversation, or a blocked author (in groups) or peer, raises no signal. The item
    // and its unread count are already stored.
    if (isMuted(item.peer))
        return;
    if (isBlocked(item.author.value_or(item.peer)))
        return;
    if (!streamsClosed)
        emit incoming(item);
}

// Calls are coalesced. While the single-shot timer runs, further calls do nothing, and one notify
// fires notifyDelay ms after the first call. The timer is made on first use; once stopped, no
// timer is started.
void ChatNode::notifyThrottled() {
    if (notifyTimer && notifyTimer->isActive())
        return;
    if (!notifyTimer) {
        notifyTimer = std::make_unique<QTimer>();
        notifyTimer->setSingleShot(true);
        connect(notifyTimer.get(), &QTimer::timeout, this, [this] { notify(); });
    }
    if (stopped)
        return;
    notifyTimer->start(notifyDelay);
}

}  // namespace velorin
