// The node's relay client: one TCP connection to the organisation's relay server that
// logs in with the node's identity, lists who is online there, hands out the server's
// ICE servers, carries relayed sessions as RelayTransports and reconnects by itself.

#include "bridge_client.h"

#include "bridge_protocol.h"
#include "identity.h"
#include "protocol.h"
#include "util/crypto.h"

#include <QTimer>

#include <coroutine>
#include <utility>

namespace velorin {

namespace {

// User-facing texts, shown through message() or thrown as BridgeError; cannotConnectText is
// followed by the socket's error string.
const QString notConnectedText = QStringLiteral("Chưa kết nối máy trung chuyển");
const QString noAnswerText = QStringLiteral("Máy trung chuyển không trả lời");
const QString lostText = QStringLiteral("Mất kết nối máy trung chuyển");
const QString serverClosedText = QStringLiteral("Máy trung chuyển đã đóng kết nối");
const QString cannotConnectText = QStringLiteral("Không kết nối được máy trung chuyển: ");
const QString serverErrorText = QStringLiteral("Máy trung chuyển báo lỗi");
const QString refreshText = QStringLiteral("Làm mới kết nối mạng");
// connectionClosed is thrown as SocketError by the flush methods when there is no link;
// connectTimedOut is passed to connectFailed when connectTimer fires first.
const QString connectionClosed = QStringLiteral("Connection closed");
const QString connectTimedOut = QStringLiteral("Socket operation timed out");

// A session id from a control message: an integer that fits 32 bits unsigned.
std::optional<quint32> sessionIdOf(const Json& message, const char* key) {
    // Negative values and values above 0xffffffff give none, so -1 or 4294967296 are ignored
    // instead of being wrapped into another session's id.
    const std::optional<qint64> v = json::optInt(message, key);
    return v && *v >= 0 && *v <= 0xffffffffLL ? std::optional<quint32>(quint32(*v)) : std::nullopt;
}

}  // namespace

QString toString(BridgeState state) {
    switch (state) {
        case BridgeState::off:
            return QStringLiteral("off");
        case BridgeState::connecting:
            return QStringLiteral("connecting");
        case BridgeState::online:
            return QStringLiteral("online");
        case BridgeState::failed:
            return QStringLiteral("failed");
    }
    // Reached only for a value outside the four enumerators.
    return QString();
}

std::unique_ptr<BridgeClient> makeBridgeClient(BridgeClient::Config config) {
    // Uses the default BridgeTimings.
    return std::make_unique<TcpBridgeClient>(std::move(config));
}

// ---------------------------------------------------------------------------------------
// RelayTransport

RelayTransport::RelayTransport(TcpBridgeClient* owner, quint32 sessionId)
    : client(owner), sid(sessionId), whereText(QStringLiteral("qua ") + owner->where()) {}

RelayTransport::~RelayTransport() {
    // Running destroy() here means a session whose holder simply deletes the transport is still
    // ended.
    destroy();
}

void RelayTransport::add(const QByteArray& bytes) {
    // After close, or once the client is gone, bytes are dropped silently, and empty data frames
    // are never sent.
    if (closed || destroyed() || !client || bytes.isEmpty())
        return;
    client->send(bridgeData(sid, bytes));
}

QCoro::Task<> RelayTransport::flush() {
    // The exception is thrown inside the coroutine, so it reaches the caller when it awaits the
    // task.
    QPointer<TcpBridgeClient> owner = client;
    if (closed || destroyed() || !owner)
        throw SocketError(connectionClosed);
    auto flushing = owner->flushLink();
    co_await std::move(flushing);
}

void RelayTransport::receive(QByteArray bytes) {
    if (!closed)
        deliver(std::move(bytes));
}

void RelayTransport::closeLocally() {
    // Callers erase the session from the client's map before calling this, so a later
    // abortConnection finds no entry in sessionDestroyed and sends the server no close.
    closed = true;
    endInput();
}

void RelayTransport::abortConnection() {
    closed = true;
    // sessionDestroyed sends a close only while the map still holds this very transport.
    if (client)
        client->sessionDestroyed(sid, this);
}

// ---------------------------------------------------------------------------------------
// TcpBridgeClient

struct TcpBridgeClient::WaitingOpen {
    // Set by the first finish; a later timeout, reply or teardown for the same open is ignored.
    bool done = false;
    std::unique_ptr<Transport> result;
    std::optional<QString> error;
    // The suspended open() coroutine, set by Awaiter::await_suspend.
    std::coroutine_handle<> waiter;
    // The open's time limit (timings.openMs), started by open().
    QTimer timer;

    // Completes the open; its caller resumes from the event loop, never inside the
    // handler that completed it.
    void finish(std::unique_ptr<Transport> transport, std::optional<QString> why) {
        if (done)
            return;
        done = true;
        timer.stop();
        result = std::move(transport);
        error = std::move(why);
        if (waiter) {
            // Clearing the handle before resuming means it is resumed at most once.
            std::coroutine_handle<> h = std::exchange(waiter, {});
            // Deferring to the event loop keeps open()'s caller from running inside onControl or
            // teardown while those walk their maps.
            QTimer::singleShot(0, [h] { h.resume(); });
        }
    }

    struct Awaiter {
        WaitingOpen* open;
        // True when the open already finished before open() reached its co_await.
        bool await_ready() const noexcept { return open->done; }
        void await_suspend(std::coroutine_handle<> h) noexcept { open->waiter = h; }
        void await_resume() const noexcept {}
    };
};

TcpBridgeClient::TcpBridgeClient(Config cfg, BridgeTimings t)
    : config(std::move(cfg)),
      timings(t),
      connectTimer(new QTimer(this)),
      pingTimer(new QTimer(this)),
      reconnectTimer(new QTimer(this)) {
    // Its timeout connection is replaced for each attempt in connectNow.
    connectTimer->setSingleShot(true);
    reconnectTimer->setSingleShot(true);
    connect(reconnectTimer, &QTimer::timeout, this, [this] {
        // Clearing the count matches pendingReconnect, which reports nothing once the timer has
        // fired.
        scheduledSteps = 0;
        connectNow();
    });
    connect(pingTimer, &QTimer::timeout, this, [this] {
        // The ping timer starts as soon as TCP connects, so no ping goes out before "ready" makes
        // the state online.
        if (currentState == BridgeState::online)
            sendControl(Json{{"t", "ping"}});
    });
}

TcpBridgeClient::~TcpBridgeClient() {
    stopped = true;
    // Signals are blocked so teardown's changes() reaches no listener while the client is being
    // destroyed; stopped keeps it from scheduling a reconnection.
    blockSignals(true);
    teardown(BridgeState::off, std::nullopt);
}

QString TcpBridgeClient::where() const {
    return config.host + QLatin1Char(':') + QString::number(config.port);
}

bool TcpBridgeClient::isPeerOnline(const QString& peerId) const {
    // A server that sends roster false hides its list, so in that case every peer counts as
    // reachable while online.
    if (roster)
        return online.contains(peerId);
    return currentState == BridgeState::online;
}

std::optional<int> TcpBridgeClient::pendingReconnect() const {
    if (!reconnectTimer->isActive())
        return std::nullopt;
    return scheduledSteps;
}

QCoro::Task<> TcpBridgeClient::start() {
    stopped = false;
    // Returns once connecting has begun; it does not wait for the login.
    connectNow();
    co_return;
}

QCoro::Task<> TcpBridgeClient::stop() {
    // stopped makes later connectNow and scheduleReconnect calls, such as the one from a dying
    // readLoop, do nothing.
    stopped = true;
    reconnectTimer->stop();
    pingTimer->stop();
    teardown(BridgeState::off, std::nullopt);
    // The client ends here: nobody hears of it any more.
    blockSignals(true);
    co_return;
}

QCoro::Task<> TcpBridgeClient::refresh() {
    if (stopped)
        co_return;
    // The back-off series starts again at 1 step after a refresh.
    backoffSteps = 1;
    reconnectTimer->stop();
    scheduledSteps = 0;
    if (pending || link)
        teardown(BridgeState::connecting, refreshText);
    connectNow();
}

// ---- connection ----

void TcpBridgeClient::connectNow() {
    if (stopped || pending || link)
        return;
    currentState = BridgeState::connecting;
    emit changes();
    // The recheck matters because changes() may lead a listener to call stop or refresh, which
    // would otherwise leave two attempts at once.
    if (stopped || pending || link)  // a listener may have acted meanwhile
        return;
    // Every callback and readLoop captures this number; teardown increments attempt, so callbacks
    // from an abandoned socket fail their `current != attempt` check.
    const quint64 current = ++attempt;
    loginRefusal.reset();
    auto* socket = new QTcpSocket(this);
    pending = socket;
    connect(socket, &QTcpSocket::connected, this, [this, current] { connected(current); });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, current, socket] { connectFailed(current, socket->errorString()); });
    // Drops the previous attempt's timeout handler so only the current one fires.
    connectTimer->disconnect();
    connect(connectTimer, &QTimer::timeout, this,
            [this, current] { connectFailed(current, connectTimedOut); });
    connectTimer->start(timings.connectMs);
    socket->connectToHost(config.host, quint16(config.port));
}

void TcpBridgeClient::connected(quint64 current) {
    if (current != attempt || !pending)
        return;
    connectTimer->stop();
    QTcpSocket* socket = pending.data();
    pending = nullptr;
    // Later socket errors now reach readLoop through the transport instead of connectFailed.
    socket->disconnect(this);
    auto* transport = new SocketTransport(socket);  // takes the socket, turns no-delay on
    // Parented to the client so the link is freed with it.
    transport->setParent(this);
    link = transport;
    pingTimer->start(timings.keepAliveMs);
    // Eager: it runs up to its first wait and then lives on its own.
    (void)readLoop(transport, current);
}

void TcpBridgeClient::connectFailed(quint64 current, const QString& error) {
    // Once connected, pending is null, so a late error or timeout is ignored here.
    if (current != attempt || !pending)
        return;
    teardown(BridgeState::failed, cannotConnectText + error);
    scheduleReconnect();
}

QCoro::Task<> TcpBridgeClient::readLoop(SocketTransport* transport, quint64 current) {
    // The client may be deleted while the loop waits, so it is checked through a QPointer after
    // every wait.
    QPointer<TcpBridgeClient> self(this);
    FrameReader reader(*transport);
    std::optional<QString> failure;
    try {
        while (true) {
            std::optional<QByteArrayView> frame = co_await reader.next();
            // A teardown or a newer connection has taken over; the loop ends without calling lost.
            if (!self || attempt != current)
                co_return;
            if (!frame) {
                // An end of input without an error is reported as the server closing.
                failure = serverClosedText;
                break;
            }
            onFrame(*frame);
            // onFrame can emit signals whose listeners stop, refresh or delete the client.
            if (!self || attempt != current)
                co_return;
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // Example: the server sends an "error" during the login, then closes; failure is
    // serverClosedText, so loginRefusal replaces it.
    if (self && attempt == current) {
        // A server that turns the login away says why before it closes; that reason is
        // what the user needs to see ("Sai mã tổ chức"), not the close itself.
        if (loginRefusal && failure == serverClosedText)
            failure = loginRefusal;
        lost(failure.value_or(serverClosedText));
    }
}

void TcpBridgeClient::lost(const QString& text) {
    teardown(BridgeState::failed, text);
    scheduleReconnect();
}

// Example with backoffUnitMs 1000: successive failures wait 1, 2, 4, 8, 16, then 30 seconds each
// time, because 16 * 2 = 32 is clamped to maxBackoff; "ready" and refresh reset the steps to 1.
void TcpBridgeClient::scheduleReconnect() {
    if (stopped)
        return;
    reconnectTimer->stop();
    scheduledSteps = backoffSteps;
    reconnectTimer->start(backoffSteps * timings.backoffUnitMs);
    backoffSteps = std::clamp(backoffSteps * 2, 1, maxBackoff);
}

void TcpBridgeClient::teardown(BridgeState state, std::optional<QString> text) {
    currentState = state;
    lastMessage = text;
    // Back to the default so isPeerOnline uses the (now empty) list.
    roster = true;
    online.clear();
    ice.clear();

    // The maps are swapped out before callbacks run, so a callback that re-enters the client sees
    // them empty; sessions are closed locally and no close is sent.
    const auto open = std::exchange(sessions, {});
    for (const auto& [sid, transport] : open) {
        if (transport)
            transport->closeLocally();
    }
    const auto waiting = std::exchange(waitingOpens, {});
    // Waiting opens fail with the teardown's text, or lostText when there is none, as after stop.
    for (const auto& [rid, w] : waiting)
        w->finish(nullptr, text.value_or(lostText));

    // Invalidates every callback and read loop of the ending connection.
    ++attempt;
    connectTimer->stop();
    pingTimer->stop();
    if (QTcpSocket* socket = pending.data()) {
        // Disconnecting first keeps the error the abort raises away from connectFailed.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    pending = nullptr;
    if (SocketTransport* transport = link.data()) {
        // Deleted later: this may run inside one of the link's own signals.
        transport->destroy();
        transport->deleteLater();
    }
    link = nullptr;
    // Emitted last, once state, maps and sockets agree.
    emit changes();
}

void TcpBridgeClient::send(const QByteArray& frame) {
    // Without a link the frame is dropped.
    if (link)
        link->add(frame);  // write errors show up as the end of the input
}

void TcpBridgeClient::sendControl(const Json& message) {
    send(bridgeControl(message));
}

QCoro::Task<> TcpBridgeClient::flushLink() {
    // The link is held in a local QPointer before the wait so a teardown during the flush cannot
    // leave a dangling pointer.
    QPointer<SocketTransport> transport = link;
    if (!transport)
        throw SocketError(connectionClosed);
    auto flushing = transport->flush();
    co_await std::move(flushing);
}

void TcpBridgeClient::sessionDestroyed(quint32 sessionId, RelayTransport* transport) {
    const auto it = sessions.find(sessionId);
    // The pointer comparison keeps a newer transport that now holds the same session id from being
    // removed.
    if (it == sessions.end() || it->second.data() != transport)
        return;
    sessions.erase(it);
    sendControl(Json{{"t", "close"}, {"sid", sessionId}});
}

// ---- frames ----

void TcpBridgeClient::onFrame(QByteArrayView payload) {
    BridgeFrame frame;
    try {
        frame = BridgeFrame::parse(payload);
    } catch (const FormatError&) {
        // The connection is kept; only that frame is lost.
        return;  // a malformed frame is dropped
    }
    if (!frame.isControl()) {
        // Data for an unknown session, or for one whose input already ended, is dropped.
        const auto it = sessions.find(quint32(frame.sessionId));
        if (it != sessions.end() && it->second && !it->second->inputEnded())
            it->second->receive(frame.data.toByteArray());
        return;
    }
    onControl(*frame.control);
}

void TcpBridgeClient::readIce(const Json& value) {
    // A value that is not an array leaves the previous list unchanged; otherwise the whole list is
    // replaced and entries without a text "urls" are left out.
    if (!value.is_array())
        return;
    std::vector<Json> next;
    for (const Json& entry : value) {
        if (entry.is_object() && entry.contains("urls") && entry["urls"].is_string())
            next.push_back(entry);
    }
    ice = std::move(next);
}

void TcpBridgeClient::onControl(const Json& m) {
    const QString t = json::stringOrEmpty(m, "t");
    if (t == QLatin1String("hello")) {
        const std::optional<QByteArray> challenge =
            crypto::base64Decode(json::stringOrEmpty(m, "challenge").toLatin1());
        // An undecodable challenge sends no "auth", so the login waits until the server gives up.
        if (!challenge)
            return;
        // config.identity must be set; it is dereferenced without a check.
        const Identity& me = *config.identity;
        Json auth{{"t", "auth"},
                  {"v", bridgeProtocolVersion},
                  {"id", ustr(me.id())},
                  {"pub", ustr(crypto::base64Encode(me.publicKey()))},
                  {"sig", ustr(crypto::base64Encode(me.sign(bridgeAuthMessage(*challenge))))},
                  {"name", ustr(config.displayName ? config.displayName() : me.name)}};
        if (config.token)
            auth["token"] = ustr(*config.token);
        sendControl(auth);
    } else if (t == QLatin1String("ice")) {
        if (m.contains("ice"))
            readIce(m["ice"]);
        emit changes();
    } else if (t == QLatin1String("ready")) {
        if (m.contains("ice"))
            readIce(m["ice"]);
        // The roster is hidden only when "roster" is the boolean false; a missing or non-boolean
        // value keeps it visible.
        roster = !(m.contains("roster") && m["roster"].is_boolean() && !m["roster"].get<bool>());
        online.clear();
        const auto peers = m.find("peers");
        if (peers != m.end() && peers->is_array()) {
            for (const Json& p : *peers) {
                // At most maxOnlinePeers (2000) peers are kept; the rest of the list is ignored.
                if (online.size() >= maxOnlinePeers)
                    break;
                if (!p.is_object() || !p.contains("id") || !isPeerId(p["id"]))
                    continue;
                online.insert(qstr(p["id"].get<std::string>()),
                              cleanDisplayName(p.contains("name") ? p["name"] : Json()));
            }
        }
        currentState = BridgeState::online;
        lastMessage.reset();
        // A completed login resets the back-off so the next failure waits 1 step.
        backoffSteps = 1;
        emit changes();
    } else if (t == QLatin1String("online")) {
        if (!m.contains("id") || !isPeerId(m["id"]))
            return;
        const QString id = qstr(m["id"].get<std::string>());
        // Example: with 2000 ids listed, a new id is dropped but a known id's name update is still
        // taken.
        if (!online.contains(id) && online.size() >= maxOnlinePeers)
            return;
        online.insert(id, cleanDisplayName(m.contains("name") ? m["name"] : Json()));
        emit changes();
    } else if (t == QLatin1String("offline")) {
        online.remove(json::stringOrEmpty(m, "id"));
        emit changes();
    } else if (t == QLatin1String("opened")) {
        // The open leaves the map even if this reply is rejected below; its timer then ends it
        // with noAnswerText.
        const std::optional<qint64> rid = json::optInt(m, "rid");
        std::shared_ptr<WaitingOpen> waiting;
        if (rid) {
            if (auto it = waitingOpens.find(*rid); it != waitingOpens.end()) {
                waiting = it->second;
                waitingOpens.erase(it);
            }
        }
        const std::optional<quint32> sid = sessionIdOf(m, "sid");
        const bool peerValid = m.contains("peer") && isPeerId(m["peer"]);
        if (!sid)
            return;
        // An unwanted session is closed at the server, unless the sid already belongs to one of
        // this client's sessions.
        if (!waiting || waiting->done || !peerValid) {
            // Nobody waits for this session (its open timed out): the server need not
            // keep it.
            if (!sessions.count(*sid))
                sendControl(Json{{"t", "close"}, {"sid", *sid}});
            return;
        }
        // A session already under this sid is closed locally and replaced, with no close sent.
        if (auto old = sessions.find(*sid); old != sessions.end()) {
            if (old->second)
                old->second->closeLocally();
            sessions.erase(old);
        }
        auto transport = std::make_unique<RelayTransport>(this, *sid);
        // The map holds only a QPointer; the waiter gets ownership, and the entry clears itself
        // when that owner deletes the transport.
        sessions[*sid] = transport.get();
        waiting->finish(std::move(transport), std::nullopt);
    } else if (t == QLatin1String("incoming")) {
        const std::optional<quint32> sid = sessionIdOf(m, "sid");
        if (!sid || !m.contains("peer") || !isPeerId(m["peer"]))
            return;
        // Over maxSessions (64), or with a sid already in use, the session is refused with a
        // close.
        if (sessions.size() >= std::size_t(maxSessions) || sessions.count(*sid)) {
            sendControl(Json{{"t", "close"}, {"sid", *sid}});
            return;
        }
        // Parented to the client until a receiver of incoming takes it, as the signal's comment in
        // the header describes.
        auto* transport = new RelayTransport(this, *sid);
        transport->setParent(this);
        sessions[*sid] = transport;
        emit incoming(qstr(m["peer"].get<std::string>()), transport);
    } else if (t == QLatin1String("closed")) {
        const std::optional<quint32> sid = sessionIdOf(m, "sid");
        if (!sid)
            return;
        if (auto it = sessions.find(*sid); it != sessions.end()) {
            QPointer<RelayTransport> transport = it->second;
            // Erased before closeLocally, so a later destroy of the transport finds no entry and
            // sends no close back.
            sessions.erase(it);
            if (transport)
                transport->closeLocally();
        }
    } else if (t == QLatin1String("error")) {
        const QString text = m.contains("msg") && m["msg"].is_string()
                                 ? qstr(m["msg"].get<std::string>())
                                 : serverErrorText;
        std::shared_ptr<WaitingOpen> waiting;
        if (const std::optional<qint64> rid = json::optInt(m, "rid")) {
            if (auto it = waitingOpens.find(*rid); it != waitingOpens.end()) {
                waiting = it->second;
                waitingOpens.erase(it);
            }
        }
        // An error tied to a waiting open fails only that open; any other error becomes the
        // client's message.
        if (waiting && !waiting->done) {
            waiting->finish(nullptr, text);
        } else {
            if (currentState == BridgeState::connecting)
                loginRefusal = text;
            lastMessage = text;
            emit changes();
        }
    } else if (t == QLatin1String("ping")) {
        // Answers the server's keep-alive; "pong" replies to this client's own pings need no
        // action.
        sendControl(Json{{"t", "pong"}});
    }
    // "pong" and unknown types: nothing.
}

// ---- sessions ----

QCoro::Task<std::unique_ptr<Transport>> TcpBridgeClient::open(QString peerId) {
    if (currentState != BridgeState::online)
        throw BridgeError(notConnectedText);
    const qint64 rid = nextRequestId++;
    auto waiting = std::make_shared<WaitingOpen>();
    waitingOpens[rid] = waiting;
    QPointer<TcpBridgeClient> self(this);
    WaitingOpen* w = waiting.get();
    waiting->timer.setSingleShot(true);
    // The lambda erases the map entry only while it still points to this open, then fails the open
    // with noAnswerText.
    QObject::connect(&waiting->timer, &QTimer::timeout, [self, w, rid] {
        if (self) {
            auto it = self->waitingOpens.find(rid);
            if (it != self->waitingOpens.end() && it->second.get() == w)
                self->waitingOpens.erase(it);
        }
        w->finish(nullptr, noAnswerText);
    });
    // The timer starts before the request goes out, so an unanswered open always ends.
    waiting->timer.start(timings.openMs);
    sendControl(Json{{"t", "open"}, {"rid", rid}, {"to", ustr(peerId)}});
    // Suspends until finish runs, which resumes this from the event loop.
    co_await WaitingOpen::Awaiter{w};
    if (waiting->error)
        throw BridgeError(*waiting->error);
    co_return std::move(waiting->result);
}

}  // namespace velorin

#include "moc_bridge_client.cpp"
