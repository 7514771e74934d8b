// The node's lifecycle: profile layout and startNode, start and stop, the
// 2-second tick with its duties, settings and network refresh, the relay
// client's lifecycle, and the small utilities (notify, changed, guard, find,
// messages) every other concern uses.

#include "chat_node.h"

#include "app_log.h"
#include "discovery.h"
#include "identity.h"
#include "secure_channel.h"
#include "store.h"
#include "transport.h"
#include "util/clock.h"
#include "util/detached.h"

#include <QDir>
#include <QHostInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>
#include <stdexcept>

namespace velorin {

// ---- ConnectAttempt / PeerTable ----

void ConnectAttempt::finish(std::shared_ptr<SecureChannel> channel) {
    // Only the first call stores the result and wakes the waiters; later calls do nothing. Waiters
    // are swapped into a local vector before being resumed, so resumed coroutines that touch
    // `waiters` do not disturb this loop.
    if (done)
        return;
    done = true;
    result = std::move(channel);
    std::vector<std::coroutine_handle<>> ready;
    ready.swap(waiters);
    for (std::coroutine_handle<> h : ready)
        h.resume();
}

// Keeps `order` and `index` in step. Re-inserting a known id replaces that entry in place and
// keeps its position, instead of appending a duplicate.
void PeerTable::insert(std::shared_ptr<PeerState> state) {
    const QString id = state->contact.id;
    if (index.contains(id)) {
        for (auto& entry : order) {
            if (entry->contact.id == id) {
                entry = state;
                break;
            }
        }
    } else {
        order.push_back(state);
    }
    index.insert(id, std::move(state));
}

// An unknown id leaves both containers untouched. Otherwise the first matching entry in `order` is
// erased by a linear scan.
void PeerTable::remove(const QString& id) {
    if (!index.remove(id))
        return;
    for (auto it = order.begin(); it != order.end(); ++it) {
        if ((*it)->contact.id == id) {
            order.erase(it);
            break;
        }
    }
}

// ---- profile layout and startNode ----

QString profile() {
    // Empty when the variable is unset, which profileLayout maps to the "default" folder.
    return qEnvironmentVariable("VELORIN_PROFILE");
}

// Example: name "work" and appData "/d" give profileDir "/d/profile-work", identity
// "/d/profile-work/identity.json", data "/d/profile-work/data" and received "<downloads>/Velorin
// (work)". An empty name gives "/d/default" and "Velorin". A missing or empty downloadsDir falls
// back to the profile's own "downloads" folder.
ProfileLayout profileLayout(const QString& name, const QString& appDataDir,
                            const std::optional<QString>& downloadsDir) {
    ProfileLayout layout;
    const QDir root(appDataDir);
    layout.profileDir = root.filePath(name.isEmpty() ? QStringLiteral("default")
                                                     : QStringLiteral("profile-") + name);
    const QDir profileDir(layout.profileDir);
    layout.identityFile = profileDir.filePath(QStringLiteral("identity.json"));
    layout.dataDir = profileDir.filePath(QStringLiteral("data"));
    const QString downloads = downloadsDir && !downloadsDir->isEmpty()
                                  ? *downloadsDir
                                  : profileDir.filePath(QStringLiteral("downloads"));
    const QString folder = name.isEmpty() ? QStringLiteral("Velorin")
                                          : QStringLiteral("Velorin (") + name + QLatin1Char(')');
    layout.receivedDir = QDir(downloads).filePath(folder);
    return layout;
}

// Example: host "box.local" with profile "work" gives "box (work)". A host name without a dot is
// kept whole.
QString defaultDisplayName(const QString& hostName, const QString& profileName) {
    QString name = hostName;
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name = name.left(dot);
    if (!profileName.isEmpty())
        name += QStringLiteral(" (") + profileName + QLatin1Char(')');
    return name;
}

// Each option, when given, overrides the environment or standard location. Startup order is
// identity, then store, then log in the store's data folder, then settings, then the node is built
// and started. A failure at any step propagates out, and no node is returned.
QCoro::Task<std::unique_ptr<ChatNode>> startNode(StartOptions options) {
    const QString name = options.profileName ? *options.profileName : profile();
    const QString appData = options.appDataDir
                                ? *options.appDataDir
                                : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (appData.isEmpty())
        throw std::runtime_error("No application data folder");
    // writableLocation may return an empty string, which profileLayout replaces with the profile's
    // downloads folder.
    const std::optional<QString> downloads =
        options.downloadsDir ? *options.downloadsDir
                             : QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const ProfileLayout layout = profileLayout(name, appData, downloads);
    const QString host = options.hostName ? *options.hostName : QHostInfo::localHostName();

    auto loadOrCreateTask =
        Identity::loadOrCreate(layout.identityFile, defaultDisplayName(host, name));

    std::shared_ptr<Identity> identity = co_await std::move(loadOrCreateTask);
    auto store = std::make_unique<ChatStore>(layout.dataDir);
    const QString dataDir = store->dataDir();
    auto startTask = AppLog::start(dataDir);
    co_await std::move(startTask);
    auto loadSettingsTask = store->loadSettings();
    AppSettings settings = co_await std::move(loadSettingsTask);
    auto node =
        std::make_unique<ChatNode>(layout.receivedDir, std::move(identity), layout.identityFile,
                                   std::move(settings), std::move(store), std::move(options.node));
    auto startTask2 = node->start();
    co_await std::move(startTask2);
    co_return node;
}

// ---- construction ----

ChatNode::ChatNode(QString receivedDir, std::shared_ptr<Identity> identity, QString identityFile,
                   AppSettings settings, std::unique_ptr<ChatStore> store, NodeOptions options,
                   QObject* parent)
    : QObject(parent),
      identity(std::move(identity)),
      store(std::move(store)),
      receivedDir(std::move(receivedDir)),
      identityFile(std::move(identityFile)),
      settings(std::move(settings)),
      random(QRandomGenerator::global()->generate()),
      options(std::move(options)) {}

// Pending connect attempts are finished with nullptr so their waiters resume with no channel
// instead of waiting forever. onChanged is cleared because its lambda captures `this`.
ChatNode::~ChatNode() {
    // Operations still waiting somewhere see `stopped` (or the node gone) and
    // end.
    stopped = true;
    streamsClosed = true;
    if (tickTimer)
        tickTimer->stop();
    if (notifyTimer)
        notifyTimer->stop();
    // Disconnecting stops signals from these members reaching the node while it is being
    // destroyed.
    if (bridge)
        QObject::disconnect(bridge.get(), nullptr, this, nullptr);
    if (discovery)
        QObject::disconnect(discovery.get(), nullptr, this, nullptr);
    if (listener)
        listener->close();
    for (const auto& p : peerTable.snapshot()) {
        if (p->channel)
            closeChannel(p->channel);
        if (p->connecting)
            p->connecting->finish(nullptr);
    }
    if (store)
        store->onChanged = nullptr;
}

// ---- accessors ----

QString ChatNode::id() const {
    return identity->id();
}

QString ChatNode::fingerprint() const {
    return velorin::fingerprint(identity->id());
}

QString ChatNode::name() const {
    return identity->name;
}

int ChatNode::port() const {
    // Zero until start has created the listener.
    return listener ? int(listener->serverPort()) : 0;
}

std::optional<QString> ChatNode::storageError() const {
    return store->storageError();
}

QString ChatNode::bridgeWhere() const {
    return bridge ? bridge->where() : QString();
}

// Returns a copy without hidden markers. An unknown conversation gives an empty list.
QList<ChatItem> ChatNode::messages(const QString& conversationId) const {
    QList<ChatItem> out;
    if (const QList<ChatItem>* list = store->chats.get(conversationId)) {
        out.reserve(list->size());
        for (const ChatItem& item : *list) {
            if (!item.isHiddenMarker())
                out.append(item);
        }
    }
    return out;
}

QStringList ChatNode::chatIds() const {
    return store->chats.keys();
}

// Walks from the end, so the result is the newest item that is not hidden.
std::optional<ChatItem> ChatNode::lastItem(const QString& conversationId) const {
    if (const QList<ChatItem>* list = store->chats.get(conversationId)) {
        for (auto it = list->crbegin(); it != list->crend(); ++it) {
            if (!it->isHiddenMarker())
                return *it;
        }
    }
    return std::nullopt;
}

// Searches from the newest item backwards. The pointer refers into the store's list and is
// invalidated if that list changes.
ChatItem* ChatNode::find(const QString& conversationId, const QString& itemId) {
    QList<ChatItem>* list = store->chats.get(conversationId);
    if (!list)
        return nullptr;
    for (qsizetype i = list->size() - 1; i >= 0; --i) {
        if ((*list)[i].id == itemId)
            return &(*list)[i];
    }
    return nullptr;
}

// ---- utilities ----

void ChatNode::notify() {
    // streamsClosed silences all signals once stop has finished or destruction has begun.
    if (!streamsClosed)
        emit changes();
}

void ChatNode::changed(const ChatItem& item) {
    // The item is marked dirty for saving before listeners are told about it.
    store->markItemDirty(item.peer, item);
    if (!streamsClosed)
        emit itemChanged(item.peer, item.id);
    notify();
}

// Turns any exception into a logged warning, so a failing step does not abort the caller; stop
// relies on this to keep shutting down. The operation is created inside the try, so a throw while
// creating the task is caught too.
QCoro::Task<> ChatNode::guard(QString what, std::function<QCoro::Task<>()> operation) {
    try {
        auto operationTask = operation();
        co_await std::move(operationTask);
    } catch (const std::exception& e) {
        AppLog::warn(QStringLiteral("Lỗi khi ") + what + QStringLiteral(": ") + errorText(e));
    } catch (...) {
        AppLog::warn(QStringLiteral("Lỗi khi ") + what + QStringLiteral(": unknown error"));
    }
}

void ChatNode::startGuarded(const QString& what, QCoro::Task<> operation) {
    // The task runs without being awaited, and failures reach only the log.
    startDetached(std::move(operation), [what](const QString& error) {
        AppLog::warn(QStringLiteral("Lỗi khi ") + what + QStringLiteral(": ") + error);
    });
}

void ChatNode::closeChannel(const std::shared_ptr<SecureChannel>& channel) {
    if (!channel)
        return;
    // Errors from closing are swallowed, so callers may close channels that have already failed.
    try {
        channel->close();
    } catch (...) {
        // Destroying a transport that already failed is of no further interest.
    }
}

// ---- start / stop ----

QCoro::Task<> ChatNode::start() {
    // The node can be destroyed while suspended, so each await is followed by a `self` check
    // before `this` is touched again.
    QPointer<ChatNode> self(this);
    // Store changes trigger notify until stop or the destructor clears this.
    store->onChanged = [this] { notify(); };
    auto loadTask = store->load();
    co_await std::move(loadTask);
    if (!self)
        co_return;

    for (const auto& [contactId, contact] : store->contacts)
        peerTable.insert(std::make_shared<PeerState>(contact));
    for (const QString& conversationId : store->chats.keys()) {
        if (!isGroupConversation(conversationId))
            peer(conversationId, std::nullopt);
    }

    auto loadOwnAvatarHashTask = loadOwnAvatarHash();
    co_await std::move(loadOwnAvatarHashTask);
    if (!self)
        co_return;

    // Listening on port 0 lets the system pick the port. Discovery is created after listen so it
    // announces the real port from port().
    listener = std::make_unique<QTcpServer>();
    connect(listener.get(), &QTcpServer::newConnection, this, [this] {
        // Drains every pending connection each time the signal fires.
        while (listener && listener->hasPendingConnections()) {
            if (QTcpSocket* socket = listener->nextPendingConnection())
                onIncomingSocket(socket);
        }
    });
    connect(listener.get(), &QTcpServer::acceptError, this, [this] {
        AppLog::warn(QStringLiteral("Lỗi ở cổng lắng nghe: ") +
                     (listener ? listener->errorString() : QString()));
    });
    // A listen failure throws out of start, and therefore out of startNode.
    if (!listener->listen(options.listenAddress, 0))
        throw SocketError(listener->errorString());

    if (options.discovery) {
        QPointer<ChatNode> weak(this);
        // The callbacks hold a QPointer, so after the node is gone they return an empty name and
        // no avatar hash.
        discovery = std::make_unique<Discovery>(
            id(), quint16(port()), [weak] { return weak ? weak->identity->name : QString(); },
            [weak] { return weak ? weak->ownAvatarHash : std::nullopt; },
            QString::fromLatin1(appVersion));
        auto startTask3 = discovery->start();
        co_await std::move(startTask3);
        if (!self)
            co_return;
        // Announcements are connected only after discovery has started.
        connect(discovery.get(), &Discovery::announcement, this, &ChatNode::onAnnouncement);
    }

    tickTimer = std::make_unique<QTimer>();
    tickTimer->setInterval(tickInterval);
    connect(tickTimer.get(), &QTimer::timeout, this, &ChatNode::onTick);
    tickTimer->start();

    // Background work starts last, once the listener, discovery and tick are running.
    startGuarded(QStringLiteral("dọn file nhận dở"), prunePartialFiles());
    if (settings.bridgeConfigured())
        startGuarded(QStringLiteral("khởi động máy trung chuyển"), startBridge());
}

// A second call returns at once. Shutdown order is bridge, discovery, listener, peer channels,
// incoming files, store, then log, with the fallible steps wrapped in guard so a failure is logged
// and the next step still runs. streamsClosed is set only at the end, so notifications raised
// during shutdown are still emitted.
QCoro::Task<> ChatNode::stop() {
    if (stopped)
        co_return;
    stopped = true;
    QPointer<ChatNode> self(this);
    if (tickTimer)
        tickTimer->stop();
    if (notifyTimer)
        notifyTimer->stop();

    auto guardTask =
        guard(QStringLiteral("dừng máy trung chuyển"), [this] { return stopBridge(); });
    co_await std::move(guardTask);
    if (!self)
        co_return;
    if (discovery) {
        Discovery* d = discovery.get();
        auto guardTask2 = guard(QStringLiteral("dừng dò tìm"), [d] { return d->stop(); });
        co_await std::move(guardTask2);
        if (!self)
            co_return;
    }
    auto guardTask3 = guard(QStringLiteral("đóng cổng lắng nghe"), [this]() -> QCoro::Task<> {
        if (listener)
            listener->close();
        co_return;
    });
    co_await std::move(guardTask3);
    if (!self)
        co_return;
    for (const auto& p : peerTable.snapshot()) {
        if (p->connected())
            closeChannel(p->channel);
    }
    auto closeIncomingFilesTask = closeIncomingFiles();
    co_await std::move(closeIncomingFilesTask);
    if (!self)
        co_return;
    // Cleared before closing so that writes during close do not call notify.
    store->onChanged = nullptr;
    ChatStore* s = store.get();
    auto guardTask4 = guard(QStringLiteral("ghi lịch sử"), [s] { return s->close(); });
    co_await std::move(guardTask4);
    if (!self)
        co_return;
    AppLog::info(QStringLiteral("Đã dừng"));
    auto stopTask = AppLog::stop();
    co_await std::move(stopTask);
    if (!self)
        co_return;
    streamsClosed = true;
}

// ---- the tick ----

void ChatNode::onTick() {
    if (stopped)
        return;
    failStalledTransfers();
    checkConnections();
    checkCallTimeouts();

    ++tickCount;
    // Every 15th tick, which is 30 seconds at the 2-second interval. Disconnected peers with
    // queued messages go through the relay path, and connected peers flush their outbox over their
    // own channel.
    if (tickCount % 15 == 0) {
        pruneRelayQueues();
        for (const auto& p : peerTable.snapshot()) {
            const QString peerId = p->contact.id;
            if (!p->connected()) {
                if (hasOutbox(peerId))
                    startGuarded(QStringLiteral("chuyển tin nhờ giữ hộ"), relayPendingTo(peerId));
            } else {
                startGuarded(QStringLiteral("gửi tin còn chờ"), flushOutbox(peerId, p->channel));
            }
        }
    }

    syncGroupsDue();

    const qint64 now = Clock::ms();
    for (const auto& p : peerTable.snapshot()) {
        // Stops the loop partway if the node has been stopped.
        if (stopped)
            return;
        const QString peerId = p->contact.id;
        // Presence expires presenceTime after the last announcement. The address and port are
        // forgotten and a direct channel is closed, while a relayed channel is kept.
        if (p->lastAnnounced && now - *p->lastAnnounced >= presenceTime) {
            p->lastAnnounced.reset();
            p->address.reset();
            p->port.reset();
            if (p->connected() && !p->channel->transport()->relayed())
                closeChannel(p->channel);
            if (!streamsClosed)
                emit peerChanged(peerId);
            notify();
        }
        // Auto-connect is tried only for reachable, disconnected peers with queued messages.
        if (canContact(peerId) && !p->connected() && hasOutbox(peerId))
            maybeAutoConnect(p);
    }
}

namespace {

// Holds the channel by value so it stays alive while the ping runs detached. A failed send closes
// the channel, and any error from close is ignored.
QCoro::Task<> pingChannel(std::shared_ptr<SecureChannel> channel, QString name) {
    try {
        Json ping;
        ping["t"] = "ping";
        auto sendJsonTask = channel->sendJson(ping);
        co_await std::move(sendJsonTask);
    } catch (const std::exception& e) {
        AppLog::info(QStringLiteral("Ping thất bại (") + name + QStringLiteral("): ") +
                     errorText(e) + QStringLiteral(". Đóng kết nối."));
        try {
            channel->close();
        } catch (...) {
        }
    }
}

}  // namespace

void ChatNode::checkConnections() {
    const qint64 now = Clock::ms();
    for (const auto& p : peerTable.snapshot()) {
        const std::shared_ptr<SecureChannel> channel = p->channel;
        if (!channel || channel->closed())
            continue;
        const qint64 idle = now - channel->lastReceived();
        // Idle time is measured from the last received data. Past silenceLimit the channel is
        // closed; past pingAfter it is pinged on every tick until something arrives.
        if (idle > silenceLimit) {
            AppLog::info(QStringLiteral("Đóng kết nối im lặng với ") + p->contact.name);
            closeChannel(channel);
        } else if (idle > pingAfter) {
            startDetached(pingChannel(channel, p->contact.name), {});
        }
    }
}

// Open channels are counted first so the delay scales with load. A peer seen connected for the
// first time only gets a time set and no sync; it syncs on a later tick once that time has passed,
// and is then rescheduled.
void ChatNode::syncGroupsDue() {
    if (store->groups.isEmpty())
        return;
    int open = 0;
    for (const auto& p : peerTable.all()) {
        if (p->connected())
            ++open;
    }
    const qint64 now = Clock::ms();
    for (const auto& p : peerTable.snapshot()) {
        if (!p->connected())
            continue;
        if (p->nextGroupSync && *p->nextGroupSync > now)
            continue;
        const bool scheduled = p->nextGroupSync.has_value();
        p->nextGroupSync = now + groupSyncDelay(open);
        if (scheduled)
            startGuarded(QStringLiteral("đồng bộ nhóm"), syncGroupsWith(p, p->channel, false));
    }
}

// base = (open/20 + 1) × 30 s, capped at 300 s, which is reached at 180 open channels. Jitter is
// ±40%. Example: 10 open gives base 45000; with r = 0.75 the jitter is 45000 × 0.4 × 0.5 = 9000,
// for 54000 ms. With 0 open the result lies between 18000 and 42000.
qint64 ChatNode::groupSyncDelay(int openChannels) {
    const qint64 base =
        std::min<qint64>(std::llround((openChannels / 20.0 + 1.0) * 30000.0), 300000);
    const double r = random.generateDouble();
    const qint64 jitter = std::llround(double(base) * 0.4 * (2.0 * r - 1.0));
    return base + jitter;
}

// ---- settings and network ----

QCoro::Task<> ChatNode::applySettings(AppSettings next) {
    QPointer<ChatNode> self(this);
    QStringList newlyBlocked;
    // Checked against the current settings before they are replaced, so only ids not already
    // blocked, each counted once, get stopBlockedPeer.
    for (const QString& blockedId : next.blocked) {
        if (!isBlocked(blockedId) && !newlyBlocked.contains(blockedId))
            newlyBlocked.append(blockedId);
    }
    // Must be computed before `settings` is overwritten on the next line.
    const bool bridgeChanged =
        settings.bridgeEnabled != next.bridgeEnabled || settings.bridgeHost != next.bridgeHost ||
        settings.bridgePort != next.bridgePort || settings.bridgeToken != next.bridgeToken;

    settings = std::move(next);
    auto saveSettingsTask = store->saveSettings(settings);
    co_await std::move(saveSettingsTask);
    if (!self)
        co_return;
    for (const QString& blockedId : newlyBlocked) {
        auto stopBlockedPeerTask = stopBlockedPeer(blockedId);
        co_await std::move(stopBlockedPeerTask);
        if (!self)
            co_return;
    }
    // The bridge is restarted only when one of its four connection fields changed.
    if (bridgeChanged) {
        auto startBridgeTask = startBridge();
        co_await std::move(startBridgeTask);
        if (!self)
            co_return;
    }
    notify();
}

// After restarting discovery and refreshing the bridge, every direct channel is closed. A relayed
// channel is closed only if it has been quiet longer than pingAfter. lastAnnounced is cleared for
// every peer, connected or not.
QCoro::Task<> ChatNode::refreshNetwork() {
    QPointer<ChatNode> self(this);
    AppLog::info(QStringLiteral("Làm mới kết nối mạng"));
    if (discovery) {
        Discovery* d = discovery.get();
        auto guardTask5 = guard(QStringLiteral("làm mới dò tìm"), [d] { return d->restart(); });
        co_await std::move(guardTask5);
        if (!self)
            co_return;
    }
    if (bridge) {
        BridgeClient* b = bridge.get();
        auto guardTask6 =
            guard(QStringLiteral("làm mới máy trung chuyển"), [b] { return b->refresh(); });
        co_await std::move(guardTask6);
        if (!self)
            co_return;
    }
    const qint64 now = Clock::ms();
    for (const auto& p : peerTable.snapshot()) {
        if (p->connected()) {
            const std::shared_ptr<SecureChannel> channel = p->channel;
            if (!channel->transport()->relayed())
                closeChannel(channel);
            else if (now - channel->lastReceived() > pingAfter)
                closeChannel(channel);
        }
        p->lastAnnounced.reset();
    }
    notify();
}

// ---- relay client lifecycle ----

QCoro::Task<> ChatNode::startBridge() {
    // Always stops the old client first. If the bridge is not configured or the factory returns
    // null, the node ends with no bridge and still calls notify so listeners see the change.
    QPointer<ChatNode> self(this);
    auto stopBridgeTask = stopBridge();
    co_await std::move(stopBridgeTask);
    if (!self || stopped)
        co_return;
    if (!settings.bridgeConfigured()) {
        notify();
        co_return;
    }
    BridgeClient::Config config;
    config.host = settings.bridgeHost.trimmed();
    config.port = int(settings.bridgePort);
    config.identity = identity;
    QPointer<ChatNode> weak(this);
    config.displayName = [weak] { return weak ? weak->identity->name : QString(); };
    const QString token = settings.bridgeToken.trimmed();
    // The token is trimmed, and an empty result leaves config.token unset.
    if (!token.isEmpty())
        config.token = token;
    bridge = options.bridgeFactory ? options.bridgeFactory(std::move(config))
                                   : makeBridgeClient(std::move(config));
    if (!bridge) {
        notify();
        co_return;
    }
    connect(bridge.get(), &BridgeClient::changes, this, &ChatNode::onBridgeChanged);
    connect(bridge.get(), &BridgeClient::incoming, this, &ChatNode::onBridgeSession);
    QPointer<BridgeClient> client(bridge.get());
    auto startTask4 = client->start();
    co_await std::move(startTask4);
    if (!self)
        co_return;
    // Once started, the peers' onBridge flags are synced with the client's current list.
    onBridgeChanged();
}

QCoro::Task<> ChatNode::stopBridge() {
    // The client is moved out first, so `bridge` is already null while it stops. Every peer's
    // onBridge is cleared even when no client existed.
    std::unique_ptr<BridgeClient> client = std::move(bridge);
    if (client)
        QObject::disconnect(client.get(), nullptr, this, nullptr);
    for (const auto& p : peerTable.all())
        p->onBridge = false;
    if (!client)
        co_return;
    auto stopTask2 = client->stop();
    co_await std::move(stopTask2);
    // Work of the client's own that is still unwinding finishes before it goes
    // away.
    client.release()->deleteLater();
}

void ChatNode::onBridgeChanged() {
    if (bridge) {
        const BridgeState state = bridge->state();
        // Logs only when the state differs from the last one logged.
        if (!lastBridgeState || *lastBridgeState != state) {
            lastBridgeState = state;
            const std::optional<QString> message = bridge->message();
            AppLog::info(
                QStringLiteral("Máy trung chuyển: ") + toString(state) +
                (message ? QStringLiteral(" (") + *message + QLatin1Char(')') : QString()));
        }
    }
    // With no bridge the map is empty, so the loop below clears onBridge on every peer.
    const QMap<QString, QString> online = bridge ? bridge->onlinePeers() : QMap<QString, QString>();
    const QString own = id();
    for (auto it = online.cbegin(); it != online.cend(); ++it) {
        // Skips this node's own id and removed contacts. A non-empty value is passed to peer as a
        // name, and an empty one as none.
        if (it.key() == own || store->removed.contains(it.key()))
            continue;
        auto p = peer(it.key(),
                      it.value().isEmpty() ? std::nullopt : std::optional<QString>(it.value()));
        if (!p->onBridge) {
            p->onBridge = true;
            if (!streamsClosed)
                emit peerChanged(it.key());
        }
    }
    // Peers no longer listed lose onBridge, and peerChanged is emitted only for flags that
    // actually flipped.
    for (const auto& p : peerTable.snapshot()) {
        if (p->onBridge && !online.contains(p->contact.id)) {
            p->onBridge = false;
            if (!streamsClosed)
                emit peerChanged(p->contact.id);
        }
    }
    notify();
}

}  // namespace velorin
