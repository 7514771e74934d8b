// The relay mailbox: texts for a person who is offline are sealed for them and handed
// to up to three other connected nodes; each such node keeps the envelope in its store
// and hands it over when the person connects to it. The recipient opens it, files it as
// an ordinary received text and acknowledges it, and the keeping node drops its copy.
// Every node is both a possible sender and a possible keeper; only texts travel this way.

#include "chat_node.h"

#include "app_log.h"
#include "identity.h"
#include "protocol.h"
#include "sealed.h"
#include "secure_channel.h"
#include "store.h"
#include "util/clock.h"
#include "util/crypto.h"

#include <QPointer>

#include <limits>

namespace velorin {

namespace {

// The time of an envelope ("ts"), or none when it is not an integer. An unsigned value
// past the signed range counts as the far future.
std::optional<qint64> envelopeTime(const Json& envelope) {
    if (!envelope.is_object())
        return std::nullopt;
    const auto ts = envelope.find("ts");
    if (ts == envelope.end() || !ts->is_number_integer())
        return std::nullopt;
    if (ts->is_number_unsigned()) {
        const auto value = ts->get<quint64>();
        return value > quint64(std::numeric_limits<qint64>::max())
                   ? std::numeric_limits<qint64>::max()
                   : qint64(value);
    }
    return ts->get<qint64>();
}

std::optional<QString> stringField(const Json& object, const char* key) {
    return object.is_object() ? json::optString(object, key) : std::nullopt;
}

// Sends one control message; false when the channel is gone or the send failed.
QCoro::Task<bool> sendQuietly(std::shared_ptr<SecureChannel> channel, Json message) {
    if (!channel || channel->closed())
        co_return false;
    try {
        auto sending = channel->sendJson(message);
        co_await std::move(sending);
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

// Hands one kept envelope to its recipient; failures are repaired at its next connection.
QCoro::Task<> deliverOne(std::shared_ptr<SecureChannel> channel, Json envelope) {
    Json deliver = Json::object();
    deliver["t"] = "relay-deliver";
    deliver["env"] = std::move(envelope);
    auto sending = sendQuietly(std::move(channel), std::move(deliver));
    co_await std::move(sending);
}

}  // namespace

// ---- sending side ----

QCoro::Task<> ChatNode::relayPendingTo(QString peerId) {
    QPointer<ChatNode> self(this);
    if (stopped)
        co_return;
    const std::shared_ptr<PeerState> recipient = peer(peerId);
    if (!recipient || recipient->connected() || !recipient->contact.mbox)
        co_return;
    const std::optional<QByteArray> mailboxKey =
        crypto::base64Decode(recipient->contact.mbox->toLatin1());
    if (!mailboxKey || mailboxKey->size() != 32)
        co_return;

    const qint64 now = Clock::ms();
    QList<ChatItem> pending;
    if (const QList<ChatItem>* list = store->chats.get(peerId)) {
        for (const ChatItem& item : *list) {
            if (item.out && !item.system && !item.file && item.status == MessageStatus::pending &&
                now - item.ts < relayAge)
                pending.append(item);
        }
    }
    if (pending.isEmpty())
        co_return;

    std::vector<std::shared_ptr<PeerState>> relays;
    for (const auto& p : peerTable.all()) {
        if (p->contact.id == peerId || !p->connected())
            continue;
        relays.push_back(p);
        if (int(relays.size()) == relaysPerItem)
            break;
    }
    if (relays.empty())
        co_return;

    for (const ChatItem& item : pending) {
        Json body = Json::object();
        body["id"] = ustr(item.id);
        body["ts"] = item.ts;
        body["text"] = ustr(item.text.value_or(QString()));
        // A text whose sealed form would exceed the size every keeper accepts is left to
        // the direct path.
        const bool fits = encodeJson(body).size() <= SealedMessage::maxBodyBytes;
        for (const auto& relay : relays) {
            const QString key = item.id + u'@' + relay->contact.id;
            if (relayedVia.contains(key))
                continue;
            relayedVia.insert(key);
            if (!fits)
                continue;
            Json put = Json::object();
            put["t"] = "relay-put";
            try {
                put["env"] = SealedMessage::seal(*identity, item.id, body, peerId, *mailboxKey);
            } catch (...) {
                relayedVia.remove(key);
                throw;
            }
            auto sending = sendQuietly(relay->channel, std::move(put));
            const bool sent = co_await std::move(sending);
            if (!self)
                co_return;
            if (!sent)
                relayedVia.remove(key);
            if (stopped)
                co_return;
        }
    }
}

// ---- keeping side ----

QCoro::Task<> ChatNode::deliverQueuedTo(std::shared_ptr<PeerState> p,
                                        std::shared_ptr<SecureChannel> channel) {
    QPointer<ChatNode> self(this);
    const QList<Json>* queue = store->relayQueues.get(p->contact.id);
    if (!queue || queue->isEmpty())
        co_return;
    // Nothing leaves the queue here: only the recipient's "relay-ack" or pruning removes
    // an envelope, so it is offered again at every connection until then.
    const QList<Json> copy = *queue;
    for (const Json& envelope : copy) {
        if (stopped || channel->closed())
            co_return;
        Json deliver = Json::object();
        deliver["t"] = "relay-deliver";
        deliver["env"] = envelope;
        auto sending = sendQuietly(channel, std::move(deliver));
        const bool sent = co_await std::move(sending);
        if (!self || !sent)
            co_return;
    }
}

void ChatNode::pruneRelayQueues() {
    const qint64 oldest = Clock::ms() - relayAge;
    for (auto it = store->relayQueues.begin(); it != store->relayQueues.end();) {
        QList<Json>& queue = it->second;
        const qsizetype removed = queue.removeIf([oldest](const Json& envelope) {
            const std::optional<qint64> ts = envelopeTime(envelope);
            return !ts || *ts < oldest;
        });
        if (removed > 0 || queue.isEmpty())
            store->markRelayDirty(it->first);
        if (queue.isEmpty())
            it = store->relayQueues.erase(it);
        else
            ++it;
    }
}

QCoro::Task<> ChatNode::onRelayMessage(std::shared_ptr<PeerState> p,
                                       std::shared_ptr<SecureChannel> channel, Json message) {
    QPointer<ChatNode> self(this);
    const QString type = json::optString(message, "t").value_or(QString());
    const QString peerId = p->contact.id;

    if (type == "relay-ack") {
        const std::optional<QString> envelopeId = json::optString(message, "id");
        QList<Json>* queue = store->relayQueues.get(peerId);
        if (!envelopeId || !queue)
            co_return;
        const qsizetype removed = queue->removeIf([&envelopeId](const Json& envelope) {
            return stringField(envelope, "id") == envelopeId;
        });
        if (removed == 0)
            co_return;
        if (queue->isEmpty())
            store->relayQueues.remove(peerId);
        store->markRelayDirty(peerId);
        co_return;
    }
    if (type != "relay-put" && type != "relay-deliver")
        co_return;  // "relay-ok" changes nothing

    const auto env = message.find("env");
    if (env == message.end() || !env->is_object())
        co_return;
    Json envelope = std::move(*env);
    if (stringField(envelope, "to") == id()) {
        auto accepting = acceptSealed(std::move(p), std::move(channel), std::move(envelope));
        co_await std::move(accepting);
        co_return;
    }
    if (type == "relay-deliver")
        co_return;

    // Only envelopes that their stated sender really signed are kept.
    if (!SealedMessage::isWellFormed(envelope))
        co_return;
    const QString recipient = *stringField(envelope, "to");
    const QString envelopeId = *stringField(envelope, "id");
    const std::optional<QString> from = stringField(envelope, "from");
    QList<Json>* queue = store->relayQueues.get(recipient);
    if (!queue) {
        if (store->relayQueues.size() >= maxRelayRecipients)
            co_return;
        queue = &store->relayQueues.insert(recipient, {});
    }
    const bool held = std::any_of(queue->cbegin(), queue->cend(), [&](const Json& kept) {
        return stringField(kept, "id") == envelopeId && stringField(kept, "from") == from;
    });
    if (!held) {
        // Kept exactly as received: "ts" is signed and must reach the recipient unchanged.
        queue->append(envelope);
        if (queue->size() > maxRelayEnvelopes)
            queue->remove(0, queue->size() - maxRelayEnvelopes);
        store->markRelayDirty(recipient);
        // A recipient connected to this node right now (the sender could not reach it,
        // this node can) gets it at once rather than at its next connection.
        const std::shared_ptr<PeerState> target = peer(recipient);
        if (target && target->connected())
            startGuarded(QStringLiteral("chuyển tin giữ hộ"),
                         deliverOne(target->channel, std::move(envelope)));
    }
    Json ok = Json::object();
    ok["t"] = "relay-ok";
    ok["id"] = ustr(envelopeId);
    auto sending = sendQuietly(std::move(channel), std::move(ok));
    co_await std::move(sending);
}

// ---- receiving side ----

QCoro::Task<> ChatNode::acceptSealed(std::shared_ptr<PeerState> p,
                                     std::shared_ptr<SecureChannel> channel, Json envelope) {
    QPointer<ChatNode> self(this);
    std::optional<SealedMessage> message = SealedMessage::open(*identity, envelope);
    if (!message)
        co_return;
    const QString from = message->from;
    if (from == id() || isBlocked(from))
        co_return;
    const Json& body = message->body;
    const std::optional<QString> bodyId = json::optString(body, "id");
    const std::optional<QString> text = json::optString(body, "text");
    if (bodyId != message->id || !text)
        co_return;

    if (!find(from, message->id)) {
        peer(from, std::nullopt);
        ChatItem item;
        item.id = message->id;
        item.peer = from;
        item.out = false;
        const auto ts = body.find("ts");
        item.ts = parseTs(ts == body.end() ? Json() : *ts);
        item.text = *text;
        item.status = MessageStatus::delivered;
        addItem(item);
        mailboxArrivals.insert(from + u'/' + item.id, p->contact.id);
        if (mayReachMe(from)) {
            unreadCounts[from] += 1;
            emitIncoming(item);
        }
    }

    // The keeper drops its copy on the acknowledgement, so the text must be on disk
    // first; when the write fails the next delivery gets the answer.
    auto persistedTask = persisted();
    const bool saved = co_await std::move(persistedTask);
    if (!self || stopped || !saved)
        co_return;
    Json ack = Json::object();
    ack["t"] = "relay-ack";
    ack["id"] = ustr(message->id);
    auto sending = sendQuietly(std::move(channel), std::move(ack));
    co_await std::move(sending);
}

std::optional<QString> ChatNode::arrivedThrough(const QString& conversationId,
                                                const QString& itemId) const {
    const auto it = mailboxArrivals.constFind(conversationId + u'/' + itemId);
    if (it == mailboxArrivals.constEnd())
        return std::nullopt;
    return *it;
}

}  // namespace velorin
