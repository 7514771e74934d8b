// Peers and connections: the peer table and its naming rules, presence from
// announcements and the relay, opening and accepting connections, the choice
// between two simultaneous channels, what runs after a connection and when it
// closes, the reach rules and blocking.

#include "chat_node.h"

#include "app_log.h"
#include "discovery.h"
#include "groups.h"
#include "identity.h"
#include "protocol.h"
#include "search.h"
#include "secure_channel.h"
#include "store.h"
#include "transport.h"
#include "util/clock.h"
#include "util/detached.h"

#include <QHostInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <stdexcept>

namespace velorin {

namespace {

// A null channel counts as not relayed.
bool isRelayed(const std::shared_ptr<SecureChannel>& channel) {
    return channel && channel->transport()->relayed();
}

// Waits for a TCP connection to be made, to fail or to time out. The socket
// stays owned by the caller; the caller is resumed from the event loop, never
// from inside the socket's own signal.
class ConnectWait {
public:
    // The state lives in a shared_ptr and holds the timer and the receiver object. Its connections
    // end with it.
    ConnectWait(QTcpSocket* socket, int timeoutMs)
        : state(std::make_shared<State>(socket, timeoutMs)) {}

    // An already connected socket does not suspend.
    bool await_ready() const { return state->socket->state() == QAbstractSocket::ConnectedState; }
    void await_suspend(std::coroutine_handle<> h) {
        State* s = state.get();
        s->handle = h;
        s->timer.setSingleShot(true);
        // Every connection uses s->context as receiver, so they are dropped when the State is
        // destroyed.
        QObject::connect(&s->timer, &QTimer::timeout, &s->context, [s] { s->finish(true); });
        QObject::connect(s->socket, &QAbstractSocket::connected, &s->context,
                         [s] { s->finish(false); });
        QObject::connect(s->socket, &QAbstractSocket::errorOccurred, &s->context,
                         [s] { s->finish(false); });
        s->timer.start(s->timeoutMs);
    }
    // Empty when connected, else the reason.
    std::optional<QString> await_resume() const {
        // A socket connected by the time of resuming counts as a success, even if the timer fired
        // first.
        if (state->socket->state() == QAbstractSocket::ConnectedState)
            return std::nullopt;
        if (state->timedOut)
            return QStringLiteral("Connection timed out");
        return state->socket->errorString();
    }

private:
    struct State {
        State(QTcpSocket* socket, int timeoutMs) : socket(socket), timeoutMs(timeoutMs) {}
        // Whichever of timeout, connected or error comes first wins, and later calls are ignored.
        // Stopping the timer and disconnecting the socket from the context keeps the losers from
        // calling again.
        void finish(bool timeout) {
            if (finished)
                return;
            finished = true;
            timedOut = timeout;
            timer.stop();
            QObject::disconnect(socket, nullptr, &context, nullptr);
            std::coroutine_handle<> h = handle;
            QTimer::singleShot(0, [h] { h.resume(); });
        }
        QTcpSocket* socket;
        int timeoutMs;
        QObject context;
        QTimer timer;
        std::coroutine_handle<> handle;
        bool finished = false;
        bool timedOut = false;
    };
    std::shared_ptr<State> state;
};

// Opens a TCP connection with a time-out and wraps it; throws SocketError.
QCoro::Task<std::unique_ptr<Transport>> dial(QHostAddress address, quint16 port, int timeoutMs) {
    // The socket is deleted when dialing fails. On success its ownership passes to the
    // SocketTransport.
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(address, port);
    ConnectWait wait(socket.get(), timeoutMs);
    const std::optional<QString> failure = co_await wait;
    if (failure) {
        socket->abort();
        throw SocketError(*failure);
    }
    co_return std::make_unique<SocketTransport>(socket.release());
}

// Resolves a host name on the event loop.
class HostLookup {
public:
    // The lookup callback shares the State and uses its context as receiver. The result is stored
    // and the coroutine resumes from the event loop.
    explicit HostLookup(QString host) : state(std::make_shared<State>()) { state->host = host; }
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        std::shared_ptr<State> s = state;
        QHostInfo::lookupHost(s->host, &s->context, [s, h](const QHostInfo& result) {
            s->info = result;
            QTimer::singleShot(0, [h] { h.resume(); });
        });
    }
    QHostInfo await_resume() const { return state->info; }

private:
    struct State {
        QString host;
        QObject context;
        QHostInfo info;
    };
    std::shared_ptr<State> state;
};

// discard awaits the channel and drops it, so ensureConnected can run as a detached task.
QCoro::Task<> discard(QCoro::Task<std::shared_ptr<SecureChannel>> task) {
    co_await std::move(task);
}

QString addressText(const QHostAddress& address) {
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

// ---- peer table and names ----

std::shared_ptr<PeerState> ChatNode::peer(const QString& id) const {
    return peerTable.find(id);
}

bool ChatNode::isStoredContact(const QString& id) const {
    return store->contacts.contains(id);
}

// saveContact only updates a contact that is already stored, and marks it dirty. It never adds
// one.
void ChatNode::saveContact(const PeerState& peer) {
    if (Contact* stored = store->contacts.get(peer.contact.id)) {
        *stored = peer.contact;
        store->markContactsDirty();
    }
}

// mirrorContact updates a stored contact without marking it dirty. The change is written with the
// next dirty save.
void ChatNode::mirrorContact(const PeerState& peer) {
    if (Contact* stored = store->contacts.get(peer.contact.id))
        *stored = peer.contact;
}

// storeContact adds or overwrites the contact and marks the contacts dirty.
void ChatNode::storeContact(const PeerState& peer) {
    store->contacts.insert(peer.contact.id, peer.contact);
    store->markContactsDirty();
}

std::shared_ptr<PeerState> ChatNode::peer(const QString& id, const std::optional<QString>& name,
                                          bool verified, bool viaRelay) {
    // A name that clashes with another stored contact is emptied here.
    const QString cleaned = claimableName(id, cleanDisplayName(name.value_or(QString())));
    // Only a verified identity that was not removed is stored as a contact. For a channel accepted
    // over the relay, only an already stored contact is kept.
    const bool keep =
        verified && !store->removed.contains(id) && (!viaRelay || isStoredContact(id));

    std::shared_ptr<PeerState> p = peerTable.find(id);
    if (!p) {
        // Once the table holds maxUnverifiedPeers entries, a new unverified id gets a fresh
        // PeerState with its fingerprint as name. It is neither put in the table nor stored.
        if (!verified && peerTable.size() >= maxUnverifiedPeers) {
            Contact c;
            c.id = id;
            c.name = velorin::fingerprint(id);
            return std::make_shared<PeerState>(std::move(c));
        }
        Contact c;
        c.id = id;
        c.name = cleaned.isEmpty() ? velorin::fingerprint(id) : cleaned;
        // nv is true only when a verified identity gave a usable name.
        c.nv = verified && !cleaned.isEmpty();
        p = std::make_shared<PeerState>(std::move(c));
        if (keep)
            storeContact(*p);
        peerTable.insert(p);
        if (!streamsClosed)
            emit peerChanged(id);
        return p;
    }

    Contact& c = p->contact;
    const bool stored = isStoredContact(id);
    // The name stays when the new one is empty, equal, or unverified against a verified name. An
    // unverified "B" does not replace a verified "A". Within this branch, a verified copy of the
    // same name upgrades nv.
    if (cleaned.isEmpty() || cleaned == c.name || (!verified && c.nv)) {
        if (verified && !c.nv && !cleaned.isEmpty()) {
            c.nv = true;
            saveContact(*p);
        }
    } else {
        // A different usable name replaces the old one. A verified source also sets nv, while an
        // unverified rename of an unverified name leaves nv false.
        c.name = cleaned;
        if (verified)
            c.nv = true;
        saveContact(*p);
        if (!streamsClosed)
            emit peerChanged(id);
    }
    // A peer that first turns verified now gets stored here.
    if (keep && !stored)
        storeContact(*p);
    return p;
}

// The name is kept only if no other stored contact has the same name after foldVietnamese.
// Otherwise an empty string comes back, and callers fall back to the fingerprint or keep the old
// name.
QString ChatNode::claimableName(const QString& id, const QString& cleanedName) const {
    if (cleanedName.isEmpty())
        return cleanedName;
    const QString folded = foldVietnamese(cleanedName);
    for (const auto& [contactId, contact] : store->contacts) {
        if (contactId != id && foldVietnamese(contact.name) == folded)
            return QString();
    }
    return cleanedName;
}

void ChatNode::keepAsContact(const QString& id) {
    // Group ids, the own id, removed ids and contacts already stored are left alone.
    if (isGroupConversation(id) || id == this->id() || store->removed.contains(id) ||
        isStoredContact(id))
        return;
    if (std::shared_ptr<PeerState> p = peerTable.find(id))
        storeContact(*p);
}

void ChatNode::unremove(const QString& id) {
    // Nothing happens for an id that was not removed. A returning peer with a verified name is
    // stored again.
    if (!store->removed.remove(id))
        return;
    store->markRemovedDirty();
    std::shared_ptr<PeerState> p = peerTable.find(id);
    if (p && p->contact.nv)
        storeContact(*p);
}

// peer may hand back an untracked object when the unverified cap is reached. Inserting it here
// makes sure the table holds the peer before keepAsContact stores it.
void ChatNode::addContact(const QString& id, const QString& name) {
    if (!isPeerId(id) || id == this->id())
        throw std::invalid_argument("Invalid contact");
    unremove(id);
    std::shared_ptr<PeerState> p = peer(id, name);
    if (!peerTable.contains(id))
        peerTable.insert(p);
    keepAsContact(id);
    notify();
}

// The target can be a literal address or a host name. The handshake expects no particular identity
// and accepts whoever answers. That id is unremoved and its address and port recorded. The peer is
// returned even if registerChannel kept an older channel instead.
QCoro::Task<std::shared_ptr<PeerState>> ChatNode::connectTo(QString host, int port) {
    QPointer<ChatNode> self(this);
    if (port < 1 || port > 65535)
        throw SocketError(QStringLiteral("Invalid port ") + QString::number(port));
    QHostAddress address;
    // setAddress fails for anything that is not a literal address, and only then is a lookup done.
    if (!address.setAddress(host.trimmed())) {
        HostLookup lookup(host.trimmed());
        const QHostInfo info = co_await lookup;
        if (!self)
            throw SocketError(QStringLiteral("Node stopped"));
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
            throw SocketError(info.errorString());
        address = info.addresses().first();
        // The listener speaks IPv4; prefer an IPv4 address when the name has both.
        for (const QHostAddress& a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                address = a;
                break;
            }
        }
    }
    auto dialTask = dial(address, quint16(port), connectTimeoutManual);
    std::unique_ptr<Transport> transport = co_await std::move(dialTask);
    if (!self || stopped)
        throw SocketError(QStringLiteral("Node stopped"));
    auto handshakeTask =
        SecureChannel::handshake(std::move(transport), identity, ownAvatarHash, true, std::nullopt);
    std::shared_ptr<SecureChannel> channel = co_await std::move(handshakeTask);
    // A channel that finishes handshaking after the node stopped is closed, not registered.
    if (!self || stopped) {
        channel->close();
        throw SocketError(QStringLiteral("Node stopped"));
    }
    unremove(channel->peerId);
    std::shared_ptr<PeerState> p =
        peer(channel->peerId, channel->peerName, channel->profileVerified);
    p->address = addressText(address);
    p->port = port;
    registerChannel(channel);
    co_return p;
}

QCoro::Task<> ChatNode::rename(QString name) {
    QPointer<ChatNode> self(this);
    // An empty name after trimming is ignored. Otherwise the identity is saved and then announced
    // again, so others hear the new name.
    name = name.trimmed();
    if (name.isEmpty())
        co_return;
    identity->name = name;
    auto saveTask = identity->save(identityFile);
    co_await std::move(saveTask);
    if (!self)
        co_return;
    if (discovery)
        discovery->announce();
    notify();
}

// ---- connections ----

void ChatNode::maybeAutoConnect(const std::shared_ptr<PeerState>& p) {
    // No new attempt while connected, while an attempt runs, or within autoConnectPause ms of the
    // last one.
    if (p->connected() || p->connecting)
        return;
    if (p->lastAttempt && Clock::ms() - *p->lastAttempt < autoConnectPause)
        return;
    const QString peerId = p->contact.id;
    // Only the side with the smaller id dials, unless this side has items waiting to send. Own id
    // "a1" dials peer "b2", while "b2" dials "a1" only with an outbox. If both dial,
    // registerChannel picks one channel.
    if (id() < peerId || hasOutbox(peerId))
        startDetached(discard(ensureConnected(peerId)), {});
}

// Returns null when stopped, blocked, unknown or without any route. A caller that comes while an
// attempt runs awaits that same ConnectAttempt, so one peer never has two attempts from here.
QCoro::Task<std::shared_ptr<SecureChannel>> ChatNode::ensureConnected(QString peerId) {
    if (stopped || isBlocked(peerId))
        co_return std::shared_ptr<SecureChannel>();
    std::shared_ptr<PeerState> p = peerTable.find(peerId);
    if (!p)
        co_return std::shared_ptr<SecureChannel>();
    if (p->connected())
        // A copy: co_return of a non-const lvalue would move it out of the peer.
        co_return std::shared_ptr<SecureChannel>(p->channel);
    if (p->connecting) {
        std::shared_ptr<ConnectAttempt> shared = p->connecting;
        co_return co_await *shared;
    }
    const bool relayRoute =
        bridge && bridge->state() == BridgeState::online && bridge->isPeerOnline(peerId);
    // A route needs either a known address and port, or a relay that is online and reports the
    // peer online.
    if ((!p->address || !p->port) && !relayRoute)
        co_return std::shared_ptr<SecureChannel>();
    // The attempt time is recorded before starting, and maybeAutoConnect's pause counts from it.
    p->lastAttempt = Clock::ms();
    auto attempt = std::make_shared<ConnectAttempt>();
    p->connecting = attempt;
    startDetached(runAttempt(p, attempt, relayRoute), {});
    co_return co_await *attempt;
}

QCoro::Task<> ChatNode::runAttempt(std::shared_ptr<PeerState> p,
                                   std::shared_ptr<ConnectAttempt> attempt, bool relayRoute) {
    QPointer<ChatNode> self(this);
    const QString peerId = p->contact.id;
    std::shared_ptr<SecureChannel> result;
    bool tryRelay = relayRoute;

    // A direct dial is tried when the address is known and either the last announcement is younger
    // than presenceTime or there is no relay route. A fresh announcement uses the shorter or
    // longer fresh timeout, a stale one the other.
    const bool fresh = p->lastAnnounced && Clock::ms() - *p->lastAnnounced < presenceTime;
    if (p->address && p->port && (fresh || !relayRoute)) {
        const QHostAddress address(*p->address);
        const quint16 port = quint16(*p->port);
        try {
            auto dialTask2 = dial(address, port, fresh ? connectTimeoutFresh : connectTimeoutStale);
            std::unique_ptr<Transport> transport = co_await std::move(dialTask2);
            if (!self || stopped)
                throw SocketError(QStringLiteral("Node stopped"));
            auto handshakeTask2 = SecureChannel::handshake(std::move(transport), identity,
                                                           ownAvatarHash, true, peerId);
            std::shared_ptr<SecureChannel> channel = co_await std::move(handshakeTask2);
            if (!self) {
                channel->close();
            } else {
                result = registerChannel(channel);
                // A direct success means the relay is not tried.
                tryRelay = false;
            }
        } catch (...) {
            if (self && !stopped) {
                // A failed direct dial forgets the address. Until the next announcement, only the
                // relay can reach this peer.
                p->address.reset();
                p->port.reset();
            }
        }
    }

    // The relay is tried only when it was a route when this attempt began.
    if (!result && tryRelay && self && !stopped && bridge) {
        try {
            auto openTask = bridge->open(peerId);
            std::unique_ptr<Transport> transport = co_await std::move(openTask);
            if (!self || stopped)
                throw SocketError(QStringLiteral("Node stopped"));
            auto handshakeTask3 = SecureChannel::handshake(std::move(transport), identity,
                                                           ownAvatarHash, true, peerId);
            std::shared_ptr<SecureChannel> channel = co_await std::move(handshakeTask3);
            if (!self)
                channel->close();
            else
                result = registerChannel(channel);
        } catch (...) {
            // Not reported: callers fall back to the relay mailbox.
        }
    }

    // A newer attempt that replaced this one is not cleared. finish wakes every waiter with the
    // result, which may be null.
    if (p->connecting == attempt)
        p->connecting.reset();
    attempt->finish(result);
}

std::shared_ptr<SecureChannel> ChatNode::registerChannel(std::shared_ptr<SecureChannel> channel) {
    if (stopped) {
        closeChannel(channel);
        return nullptr;
    }
    // Only a relayed channel the peer opened counts as via relay. peer then stores no new contact
    // for it.
    const bool viaRelay = isRelayed(channel) && !channel->initiator;
    std::shared_ptr<PeerState> p =
        peer(channel->peerId, channel->peerName, channel->profileVerified, viaRelay);

    // With two live channels, both ends keep the one whose dialler has the smaller id, because
    // each side computes the same two diallers. Own "a1", peer "b2": a new channel dialled by "b2"
    // against an old one dialled by "a1" is closed, and the old one returned. When the same side
    // dialled both, the new channel replaces the old.
    if (p->connected() && p->channel != channel) {
        const std::shared_ptr<SecureChannel> old = p->channel;
        const QString own = id();
        const QString newDialler = channel->initiator ? own : channel->peerId;
        const QString oldDialler = old->initiator ? own : old->peerId;
        if (newDialler != oldDialler && newDialler >= oldDialler) {
            closeChannel(channel);
            return old;
        }
        closeChannel(old);
    }

    AppLog::info(QStringLiteral("Kết nối với ") + p->contact.name + QStringLiteral(" qua ") +
                 channel->where());
    // The stored version is replaced only when the handshake reported one.
    if (!channel->peerVersion.isEmpty())
        p->version = channel->peerVersion;
    p->channel = channel;
    p->contact.seen = Clock::ms();
    // Group sync timing and the digest count start over for each channel.
    p->nextGroupSync.reset();
    p->digestsSent = 0;
    if (const std::optional<QByteArray> mbox = channel->peerMailboxKey)
        p->contact.mbox = QString::fromLatin1(mbox->toBase64());
    // Marking dirty writes the change only for a contact that is already stored. An unstored peer
    // is not added by this.
    mirrorContact(*p);
    store->markContactsDirty();

    // The reading loop starts first. afterConnect runs as its own task, so outbox and sync work do
    // not hold up reading.
    startDetached(consume(p, channel), {});
    if (!streamsClosed)
        emit peerChanged(p->contact.id);
    notify();
    startDetached(afterConnect(p, channel), {});
    return channel;
}

// Messages are handled one at a time, each awaited before the next is read, so a channel's
// messages are processed in order. The end of the stream or a thrown error leads to
// onChannelClosed, unless the node is gone or stopped, in which case the channel is only closed.
QCoro::Task<> ChatNode::consume(std::shared_ptr<PeerState> p,
                                std::shared_ptr<SecureChannel> channel) {
    QPointer<ChatNode> self(this);
    try {
        while (true) {
            auto nextTask = channel->next();
            std::optional<ChannelMessage> message = co_await std::move(nextTask);
            if (!self || !message)
                break;
            auto onMessageTask = onMessage(p, channel, std::move(*message));
            co_await std::move(onMessageTask);
            if (!self)
                break;
        }
    } catch (...) {
        // A bad frame ends the channel; the peer may connect again.
    }
    if (!self || stopped) {
        closeChannel(channel);
        co_return;
    }
    onChannelClosed(p, channel);
}

// After each connection the steps run in a fixed order: pending outbox, unfinished incoming files,
// group sync, held deliveries for this peer, then the avatar. The sequence stops between steps if
// the node is gone or stopped.
QCoro::Task<> ChatNode::afterConnect(std::shared_ptr<PeerState> p,
                                     std::shared_ptr<SecureChannel> channel) {
    QPointer<ChatNode> self(this);
    const QString peerId = p->contact.id;
    auto guardTask = guard(QStringLiteral("gửi tin còn chờ"),
                           [this, peerId, channel] { return flushOutbox(peerId, channel); });
    co_await std::move(guardTask);
    if (!self || stopped)
        co_return;
    auto guardTask2 = guard(QStringLiteral("nhận tiếp file dở"),
                            [this, peerId] { return resumeIncomingFiles(peerId); });
    co_await std::move(guardTask2);
    if (!self || stopped)
        co_return;
    auto guardTask3 = guard(QStringLiteral("đồng bộ nhóm"),
                            [this, p, channel] { return syncGroupsWith(p, channel, true); });
    co_await std::move(guardTask3);
    if (!self || stopped)
        co_return;
    auto guardTask4 = guard(QStringLiteral("chuyển tin giữ hộ"),
                            [this, p, channel] { return deliverQueuedTo(p, channel); });
    co_await std::move(guardTask4);
    if (!self || stopped)
        co_return;
    auto guardTask5 = guard(QStringLiteral("đồng bộ ảnh đại diện"), [this, p, channel] {
        return syncAvatar(p, channel, channel->peerAvatar);
    });
    co_await std::move(guardTask5);
}

void ChatNode::onChannelClosed(const std::shared_ptr<PeerState>& p,
                               const std::shared_ptr<SecureChannel>& channel) {
    closeChannel(channel);
    // A channel that registerChannel already replaced does not clear the newer one.
    if (p->channel == channel) {
        p->channel.reset();
        p->nextGroupSync.reset();
    }
    // Calls with the peer end and incoming transfers on this channel fail, even when a newer
    // channel exists.
    endCallOnPeerLost(p->contact.id);
    failIncomingOn(channel);
    if (!streamsClosed)
        emit peerChanged(p->contact.id);
    notify();
}

void ChatNode::onIncomingSocket(QTcpSocket* socket) {
    // A socket that arrives after stopping is aborted and deleted later.
    if (stopped) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    startDetached(acceptSocket(socket), {});
}

QCoro::Task<> ChatNode::acceptSocket(QTcpSocket* socket) {
    QPointer<ChatNode> self(this);
    // The remote address is read before the socket passes to the transport. setParent(nullptr)
    // takes it out of its parent's ownership.
    const QString remote = addressText(socket->peerAddress());
    socket->setParent(nullptr);
    std::unique_ptr<Transport> transport = std::make_unique<SocketTransport>(socket);
    std::shared_ptr<SecureChannel> channel;
    try {
        auto handshakeTask4 = SecureChannel::handshake(std::move(transport), identity,
                                                       ownAvatarHash, false, std::nullopt);
        channel = co_await std::move(handshakeTask4);
    } catch (...) {
        co_return;  // the handshake has destroyed the transport
    }
    if (!self || stopped) {
        channel->close();
        co_return;
    }
    std::shared_ptr<PeerState> p =
        peer(channel->peerId, channel->peerName, channel->profileVerified);
    // The accepting side records the remote address only when none is known. The port is left
    // unchanged.
    if (!p->address)
        p->address = remote;
    registerChannel(channel);
}

void ChatNode::onBridgeSession(const QString& peerId, Transport* transport) {
    // Ownership of the transport is taken at once. An invalid id, or arriving after stop, destroys
    // it.
    transport->setParent(nullptr);
    std::unique_ptr<Transport> owned(transport);
    if (stopped || !isPeerId(peerId)) {
        owned->destroy();
        return;
    }
    // The raw pointer crosses into the detached task, and acceptBridgeSession owns it again on its
    // first line.
    startDetached(acceptBridgeSession(peerId, owned.release()), {});
}

QCoro::Task<> ChatNode::acceptBridgeSession(QString peerId, Transport* transport) {
    QPointer<ChatNode> self(this);
    std::unique_ptr<Transport> owned(transport);
    std::shared_ptr<SecureChannel> channel;
    try {
        auto handshakeTask5 =
            SecureChannel::handshake(std::move(owned), identity, ownAvatarHash, false, peerId);
        channel = co_await std::move(handshakeTask5);
    } catch (...) {
        co_return;  // the handshake has destroyed the transport
    }
    if (!self) {
        channel->close();
        co_return;
    }
    // A stopped node is handled inside registerChannel, which closes the channel.
    registerChannel(channel);
}

// ---- announcements ----

void ChatNode::onAnnouncement(const Announcement& a) {
    // An announcement is dropped if the node is stopped, if it carries a bad id or port or the own
    // id, if its address exceeds its rate, or if the id was removed.
    if (stopped)
        return;
    if (!isPeerId(a.id) || a.id == id() || a.port < 1 || a.port > 65535)
        return;
    const QString address = addressText(a.address);
    if (!announcementAllowed(address) || store->removed.contains(a.id))
        return;

    std::shared_ptr<PeerState> p =
        peer(a.id, a.name.isEmpty() ? std::nullopt : std::optional<QString>(a.name));
    // A goodbye only clears the announcement time.
    if (a.bye) {
        p->lastAnnounced.reset();
        if (!streamsClosed)
            emit peerChanged(a.id);
        notify();
        return;
    }
    const bool wasOffline = !p->online();
    const qint64 now = Clock::ms();
    p->address = address;
    p->port = int(a.port);
    p->lastAnnounced = now;
    p->contact.seen = now;
    mirrorContact(*p);
    // On going from offline to online, the node calls discovery->announce with that peer's
    // address, and the UI is told.
    if (wasOffline) {
        if (discovery)
            discovery->announce(false, QHostAddress(address));
        if (!streamsClosed)
            emit peerChanged(a.id);
        notify();
    }
    if (a.version && !a.version->isEmpty())
        p->version = *a.version;
    if (p->channel && a.avatarHash != p->contact.av) {
        // An avatar change is followed only over a live channel, and only when the new hash is
        // absent or 8 to 64 lowercase hex characters.
        if (!a.avatarHash || isHexDigest(*a.avatarHash))
            startGuarded(QStringLiteral("đồng bộ ảnh đại diện"),
                         syncAvatar(p, p->channel, a.avatarHash));
    }
    maybeAutoConnect(p);
}

// Each address gets a fixed window of announcementWindow ms that starts at its first announcement
// with count 1. Up to announcementsPerWindow are accepted; with 5, the sixth in the window is
// refused. When a new window opens and the table holds more than maxAnnounceCounts addresses, the
// whole table is cleared.
bool ChatNode::announcementAllowed(const QString& address) {
    const qint64 now = Clock::ms();
    auto it = announceCounts.find(address);
    if (it == announceCounts.end() || now - it->since > announcementWindow) {
        if (announceCounts.size() > maxAnnounceCounts)
            announceCounts.clear();
        announceCounts.insert(address, AnnounceCount{1, now});
        return true;
    }
    if (it->count > announcementsPerWindow - 1)
        return false;
    ++it->count;
    return true;
}

bool ChatNode::isHexDigest(const QString& text) {
    // The whole text must be 8 to 64 lowercase hex characters.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{8,64}")));
    return pattern.match(text).hasMatch();
}

// ---- reach and blocking ----

bool ChatNode::isBlocked(const QString& id) const {
    return settings.blocked.contains(id);
}

bool ChatNode::isMuted(const QString& conversationId) const {
    return settings.muted.contains(conversationId);
}

// An id is known if it is a stored contact, or a member of a group this node belongs to.
bool ChatNode::isKnown(const QString& id) const {
    if (isStoredContact(id))
        return true;
    const QString own = this->id();
    for (const auto& [groupId, group] : store->groups) {
        if (group && group->hasMember(own) && group->hasMember(id))
            return true;
    }
    return false;
}

bool ChatNode::isStranger(const QString& id) const {
    return id != this->id() && !isGroupConversation(id) && !isKnown(id);
}

bool ChatNode::isLocalPeer(const PeerState& p) const {
    return isLocalPeer(p, p.channel);
}

// Local means the channel is open and not over the relay. The peer argument is unused.
bool ChatNode::isLocalPeer(const PeerState&, const std::shared_ptr<SecureChannel>& channel) const {
    return channel && !channel->closed() && !channel->transport()->relayed();
}

// Under contacts, only known ids pass. Under nobody, every id fails.
bool ChatNode::policyAllows(const QString& id) const {
    switch (settings.reachPolicy) {
        case ReachRule::everyone:
            return true;
        case ReachRule::contacts:
            return isKnown(id);
        case ReachRule::nobody:
            return false;
    }
    return false;
}

// A blocked id never reaches this node. A peer with an open direct channel always does. Everyone
// else depends on the reach policy.
bool ChatNode::mayReachMe(const QString& id) const {
    if (isBlocked(id))
        return false;
    const std::shared_ptr<PeerState> p = peerTable.find(id);
    if (p && isLocalPeer(*p))
        return true;
    return policyAllows(id);
}

// The same rule as mayReachMe, but judged on the channel the message came over rather than the
// peer's current channel.
bool ChatNode::mayReachMeOver(const PeerState& p,
                              const std::shared_ptr<SecureChannel>& channel) const {
    if (isBlocked(p.contact.id))
        return false;
    if (isLocalPeer(p, channel))
        return true;
    return policyAllows(p.contact.id);
}

// A peer can be contacted when it is in the table and either online or reported online by a relay
// that is itself online.
bool ChatNode::canContact(const QString& id) const {
    if (isBlocked(id))
        return false;
    const std::shared_ptr<PeerState> p = peerTable.find(id);
    if (!p)
        return false;
    if (p->online())
        return true;
    return bridge && bridge->state() == BridgeState::online && bridge->isPeerOnline(id);
}

QCoro::Task<> ChatNode::block(QString id) {
    QPointer<ChatNode> self(this);
    if (!isPeerId(id) || id == this->id() || isBlocked(id))
        co_return;
    // The blocked list is saved before the peer is stopped. If the save throws, the block stays in
    // memory and the peer is not stopped.
    QStringList list = settings.blocked;
    list.append(id);
    settings.blocked = list;
    auto saveSettingsTask = store->saveSettings(settings);
    co_await std::move(saveSettingsTask);
    if (!self)
        co_return;
    AppLog::info(QStringLiteral("Đã chặn ") + velorin::fingerprint(id));
    auto stopBlockedPeerTask = stopBlockedPeer(id);
    co_await std::move(stopBlockedPeerTask);
    if (!self)
        co_return;
    notify();
}

QCoro::Task<> ChatNode::unblock(QString id) {
    QPointer<ChatNode> self(this);
    if (!isBlocked(id))
        co_return;
    // Every copy of the id is removed before the save.
    QStringList list = settings.blocked;
    list.removeAll(id);
    settings.blocked = list;
    auto saveSettingsTask2 = store->saveSettings(settings);
    co_await std::move(saveSettingsTask2);
    if (!self)
        co_return;
    AppLog::info(QStringLiteral("Đã bỏ chặn ") + velorin::fingerprint(id));
    notify();
}

// Any call with the peer is declined, its unread count dropped, and each file transfer cancelled
// in turn.
QCoro::Task<> ChatNode::stopBlockedPeer(QString id) {
    QPointer<ChatNode> self(this);
    auto declineCallWithTask = declineCallWith(id);
    co_await std::move(declineCallWithTask);
    if (!self)
        co_return;
    if (unreadCounts.remove(id) > 0)
        notify();
    // The file item ids are collected first, because each cancel awaits and may change the list.
    QStringList fileItems;
    if (const QList<ChatItem>* list = store->chats.get(id)) {
        for (const ChatItem& item : *list) {
            if (item.file)
                fileItems.append(item.id);
        }
    }
    for (const QString& itemId : fileItems) {
        auto cancelTransferTask = cancelTransfer(id, itemId);
        co_await std::move(cancelTransferTask);
        if (!self)
            co_return;
    }
}

}  // namespace velorin
