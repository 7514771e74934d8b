/*
 * Accepts TCP connections, makes each one log in against a signed challenge, and passes frames
 * between pairs of logged-in nodes joined by session ids. TcpRelayLink wraps one socket and calls
 * back into RelayServer by handle through received, drained and detach. RelayServer owns every
 * Client in clients, maps node ids to handles in byId, session ids to their two ends in sessions,
 * and login deadlines in loginQueue. A writer is paused when its reader's queued output passes
 * bufferPerConnection and resumed from drained. drop removes a client, ends its sessions and
 * releases the writers waiting on it.
 */
#include "relay_server.h"

#include "bridge_protocol.h"
#include "identity.h"
#include "relay_ice.h"
#include "relay_log.h"
#include "util/crypto.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace velorin::relay {

namespace {

// What a node shows when the relay turns it away or cannot serve a request.
const QString fullText = QStringLiteral("Máy trung chuyển đang quá tải, hãy thử lại sau");
const QString versionText = QStringLiteral("Phiên bản giao thức không được hỗ trợ");
const QString authText = QStringLiteral("Xác thực không hợp lệ");
const QString tokenText = QStringLiteral("Sai mã tổ chức");
const QString replacedText = QStringLiteral("Đã đăng nhập từ nơi khác");
const QString offlineText = QStringLiteral("Người này hiện không kết nối máy trung chuyển");
const QString tooManyText = QStringLiteral("Quá nhiều phiên kết nối qua máy trung chuyển");
const QString badRequestText = QStringLiteral("Yêu cầu không hợp lệ");

}  // namespace

// One connection, logged in or not; its handle is the key in clients and the only reference that
// sessions, queues and waiting lists keep, so a dropped client shows up as find returning null.
struct RelayServer::Client {
    quint64 handle = 0;
    std::unique_ptr<RelayLink> link;
    FrameDecoder decoder;
    // Random bytes sent in hello that the login signature must cover; cleared once the node has
    // logged in.
    QByteArray challenge;
    bool loggedIn = false;
    QString id;
    QString name;
    // Ids of the sessions this node is an end of, kept in step with RelayServer::sessions by
    // handleOpen and endSession.
    std::set<quint32> sessions;
    // Reading stopped because a node this one writes to has too much waiting.
    bool paused = false;
    // Nodes whose reading stopped because of this one's output.
    std::vector<quint64> waitingWriters;
};

// ---------------------------------------------------------------------------------------
// TcpRelayLink

TcpRelayLink::TcpRelayLink(RelayServer& server, QTcpSocket* s) : server(server), socket(s) {
    // From here on the link, not the QTcpServer, decides when the socket is deleted.
    s->setParent(nullptr);
    // Caps what Qt buffers unread, so a paused connection stops taking bytes from the network and
    // TCP pushes back on the sender.
    s->setReadBufferSize(RelayServer::socketReadAhead);
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    remote = s->peerAddress().toString() + QLatin1Char(':') + QString::number(s->peerPort());
    connect(s, &QTcpSocket::readyRead, this, &TcpRelayLink::readAvailable);
    // Each batch the socket sends lets the server check whether writers waiting on this node can
    // resume.
    connect(s, &QTcpSocket::bytesWritten, this, [this] { this->server.drained(handle); });
    connect(s, &QTcpSocket::disconnected, this, &TcpRelayLink::ended);
    // Both a clean disconnect and an error end the link; ended lets only the first one count.
    connect(s, &QTcpSocket::errorOccurred, this, &TcpRelayLink::ended);
}

TcpRelayLink::~TcpRelayLink() {
    if (QTcpSocket* s = socket.data()) {
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
}

void TcpRelayLink::write(const QByteArray& bytes) {
    // Nothing is queued after close, so the last message written before close stays the last one
    // sent.
    if (socket && !closed)
        socket->write(bytes);
}

qint64 TcpRelayLink::pendingOutput() const {
    return socket ? socket->bytesToWrite() : 0;
}

void TcpRelayLink::setReading(bool on) {
    reading = on;
    // Bytes that waited meanwhile are taken from the event loop, not from inside the
    // server's own processing.
    if (on && socket && socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &TcpRelayLink::readAvailable);
}

// Clearing socket first makes write, pendingOutput and readAvailable ignore it while it finishes
// sending on its own.
void TcpRelayLink::close() {
    closed = true;
    QTcpSocket* s = socket.data();
    socket = nullptr;
    if (!s)
        return;
    s->disconnect(this);
    // What is queued (a last "error") still goes out; a peer that never reads cannot
    // hold the socket for long.
    connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    // A peer that never reads loses the socket after 5000 ms, whatever is still queued.
    QTimer::singleShot(5000, s, [s] {
        s->abort();
        s->deleteLater();
    });
    s->disconnectFromHost();
}

void TcpRelayLink::readAvailable() {
    // While reading is off, bytes wait in the socket's capped buffer; setReading(true) schedules
    // this again.
    if (!reading || closed || !socket)
        return;
    // Reading exactly what the socket holds hands over its buffer block whole, so the
    // socket keeps no read block once it is drained. (readAll() would copy into a new
    // block of at least 16 KiB and leave the socket's own block allocated as well.)
    const qint64 available = socket->bytesAvailable();
    if (available <= 0)
        return;
    QByteArray bytes = socket->read(available);
    // A short message in a large block would pin the whole block for as long as the
    // connection keeps it: it is copied into a block of its own size.
    if (bytes.capacity() - bytes.size() > 4096)
        bytes = QByteArray(bytes.constData(), bytes.size());
    if (!bytes.isEmpty())
        server.received(handle, bytes);  // may delete this link
}

void TcpRelayLink::ended() {
    // Guards against disconnected and errorOccurred both arriving, and against a link that close
    // has already ended.
    if (closed)
        return;
    closed = true;
    server.detach(handle);  // deletes this link
}

// ---------------------------------------------------------------------------------------
// RelayServer

RelayServer::RelayServer(RelayConfig cfg, QObject* parent)
    : QObject(parent),
      config(std::move(cfg)),
      sweepTimer(new QTimer(this)),
      iceTimer(new QTimer(this)) {
    // loginQueue deadlines are measured on this clock.
    uptime.start();
    // Only the digest of the token is kept, for the comparison in handleLogin.
    if (config.token)
        tokenDigest = crypto::sha256(config.token->toUtf8());
    // The sweep runs at a tenth of the login timeout, kept within 20 to 1000 ms; e.g. the default
    // 10000 ms gives 1000 ms, and 100 ms gives 20 ms.
    sweepTimer->setInterval(std::clamp(config.loginTimeoutMs / 10, 20, 1000));
    connect(sweepTimer, &QTimer::timeout, this, &RelayServer::sweepLogins);
    if (config.turn) {
        // Credentials are renewed halfway through their life.
        iceTimer->setInterval(int(std::min<qint64>(config.turn->ttlSeconds * 500, INT_MAX)));
        connect(iceTimer, &QTimer::timeout, this, &RelayServer::refreshIce);
        iceTimer->start();
    }
}

RelayServer::~RelayServer() {
    // close returns at once when it has already run.
    close();
}

void RelayServer::listen() {
    listener = std::make_unique<QTcpServer>();
    if (!listener->listen(config.listen, config.port))
        throw std::runtime_error(QStringLiteral("cannot listen on %1 port %2: %3")
                                     .arg(config.listen.toString())
                                     .arg(config.port)
                                     .arg(listener->errorString())
                                     .toStdString());
    connect(listener.get(), &QTcpServer::newConnection, this, &RelayServer::onNewConnection);
}

quint16 RelayServer::port() const {
    return listener ? listener->serverPort() : 0;
}

void RelayServer::close() {
    // closing also keeps attach from restarting the sweep timer.
    if (closing)
        return;
    closing = true;
    if (listener)
        listener->close();
    sweepTimer->stop();
    iceTimer->stop();
    // Every connection goes; nobody is told of the others leaving.
    auto all = std::exchange(clients, {});
    byId.clear();
    sessions.clear();
    loginQueue.clear();
    // The Clients in `all` are destroyed when it leaves scope; each link's close has already left
    // its socket to finish on its own.
    for (auto& [handle, c] : all)
        c->link->close();
}

void RelayServer::onNewConnection() {
    while (listener && listener->hasPendingConnections()) {
        QTcpSocket* socket = listener->nextPendingConnection();
        // Over the limit, the socket gets one error frame and is closed without ever becoming a
        // Client.
        if (connectionCount() >= config.maxClients) {
            socket->write(bridgeControl(Json{{"t", "error"}, {"msg", ustr(fullText)}}));
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(5000, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            socket->disconnectFromHost();
            logWarning(QStringLiteral("Refused a connection from %1: %2 connections held")
                           .arg(socket->peerAddress().toString())
                           .arg(connectionCount()));
            continue;
        }
        auto* link = new TcpRelayLink(*this, socket);
        // attach sends hello before attachAs runs, and the link's handle is set right after.
        const quint64 handle = attach(std::unique_ptr<RelayLink>(link));
        link->attachAs(handle);
    }
}

// Output queued to the node logged in as peerId, or 0 when no such node is online.
qint64 RelayServer::pendingOutputTo(const QString& peerId) const {
    const auto handle = byId.constFind(peerId);
    if (handle == byId.cend())
        return 0;
    const auto it = clients.find(handle.value());
    return it == clients.end() ? 0 : it->second->link->pendingOutput();
}

RelayServer::Client* RelayServer::find(quint64 handle) {
    const auto it = clients.find(handle);
    return it == clients.end() ? nullptr : it->second.get();
}

quint64 RelayServer::attach(std::unique_ptr<RelayLink> link) {
    auto c = std::make_unique<Client>();
    // Handles come from a counter, so a stale handle left in loginQueue, waitingWriters or a
    // Session finds no client.
    c->handle = nextHandle++;
    c->link = std::move(link);
    c->challenge = crypto::randomBytes(bridgeChallengeSize);
    Client& ref = *c;
    clients.emplace(ref.handle, std::move(c));
    // Deadlines are appended in order of arrival with one fixed timeout, so loginQueue stays
    // sorted and sweepLogins needs to look only at its front.
    loginQueue.emplace_back(ref.handle, uptime.elapsed() + config.loginTimeoutMs);
    if (!sweepTimer->isActive() && !closing)
        sweepTimer->start();
    sendControl(ref, Json{{"t", "hello"},
                          {"v", bridgeProtocolVersion},
                          {"challenge", ustr(crypto::base64Encode(ref.challenge))}});
    return ref.handle;
}

// A decoder error on the raw bytes drops the client at once.
void RelayServer::received(quint64 handle, const QByteArray& bytes) {
    Client* c = find(handle);
    if (!c)
        return;
    try {
        c->decoder.feed(bytes);
    } catch (const FormatError& e) {
        drop(handle, errorText(e));
        return;
    }
    process(*c);
}

// The client is looked up again by handle on every round because handleFrame may drop or pause it.
// For example, a data frame that overfills its reader stops this loop with frames still waiting in
// the decoder, and resumeWriters calls process again later.
void RelayServer::process(Client& client) {
    const quint64 handle = client.handle;
    while (true) {
        Client* c = find(handle);
        if (!c || c->paused)
            return;
        std::optional<QByteArrayView> frame;
        try {
            frame = c->decoder.next();
        } catch (const FormatError& e) {
            drop(handle, errorText(e));
            return;
        }
        if (!frame) {
            // Every whole frame is handled: a connection with no partial frame keeps no
            // buffer while it idles.
            if (c->decoder.pendingBytes() == 0)
                c->decoder = FrameDecoder();
            return;
        }
        handleFrame(*c, *frame);
    }
}

void RelayServer::drained(quint64 handle) {
    Client* c = find(handle);
    // Resuming at half the limit keeps pause and resume from alternating on every write; e.g. with
    // the default 2 MiB, writers resume once 1 MiB or less is queued.
    if (c && !c->waitingWriters.empty() &&
        c->link->pendingOutput() <= config.bufferPerConnection / 2)
        resumeWriters(*c);
}

void RelayServer::detach(quint64 handle) {
    drop(handle, QStringLiteral("disconnected"));
}

// Handles that have since logged in or left are popped without action.
void RelayServer::sweepLogins() {
    const qint64 now = uptime.elapsed();
    while (!loginQueue.empty() && loginQueue.front().second <= now) {
        const quint64 handle = loginQueue.front().first;
        loginQueue.pop_front();
        Client* c = find(handle);
        if (c && !c->loggedIn) {
            logWarning(QStringLiteral("Closed %1: no login within %2 ms")
                           .arg(c->link->address())
                           .arg(config.loginTimeoutMs));
            // The client has not logged in, so drop would announce nothing in any case.
            drop(handle, QStringLiteral("no login in time"), false);
        }
    }
    if (loginQueue.empty())
        sweepTimer->stop();
}

// ---- frames ----

void RelayServer::handleFrame(Client& c, QByteArrayView payload) {
    BridgeFrame frame;
    try {
        frame = BridgeFrame::parse(payload);
    } catch (const FormatError& e) {
        logWarning(QStringLiteral("Closed %1: %2").arg(c.link->address(), errorText(e)));
        drop(c.handle, errorText(e));
        return;
    }
    // Before login only an auth control frame is accepted; anything else drops the connection.
    if (!c.loggedIn) {
        if (frame.isControl() &&
            json::stringOrEmpty(*frame.control, "t") == QLatin1String("auth")) {
            handleLogin(c, *frame.control);
        } else {
            logWarning(QStringLiteral("Closed %1: spoke before logging in").arg(c.link->address()));
            drop(c.handle, QStringLiteral("spoke before logging in"), false);
        }
        return;
    }
    if (!frame.isControl()) {
        // The data frame's whole payload, header included, is forwarded under the same session id.
        handleData(c, quint32(frame.sessionId), payload);
        return;
    }
    const Json& m = *frame.control;
    const QString t = json::stringOrEmpty(m, "t");
    if (t == QLatin1String("open"))
        handleOpen(c, m);
    else if (t == QLatin1String("close"))
        handleClose(c, m);
    else if (t == QLatin1String("ping"))
        sendControl(c, Json{{"t", "pong"}});
    // "pong", a repeated "auth" and types of later versions: nothing.
}

void RelayServer::handleLogin(Client& c, const Json& m) {
    const std::optional<qint64> version = json::optInt(m, "v");
    // The version must match exactly; a missing v fails the same way.
    if (!version || *version != bridgeProtocolVersion) {
        refuse(c, versionText, QStringLiteral("protocol version not supported"));
        return;
    }
    const QString id = json::stringOrEmpty(m, "id");
    const std::optional<QByteArray> pub =
        crypto::base64Decode(json::stringOrEmpty(m, "pub").toLatin1());
    const std::optional<QByteArray> sig =
        crypto::base64Decode(json::stringOrEmpty(m, "sig").toLatin1());
    // The id must be the one derived from the 32-byte public key, so a node cannot log in under
    // another node's id.
    if (!isPeerId(id) || !pub || pub->size() != 32 || idFromPublicKey(*pub) != id) {
        refuse(c, authText, QStringLiteral("the id does not belong to the key"));
        return;
    }
    // The signature covers this connection's own challenge, so a login captured on one connection
    // does not verify on another.
    if (!sig || !Identity::verify(bridgeAuthMessage(c.challenge), *sig, *pub)) {
        refuse(c, authText, QStringLiteral("bad signature"));
        return;
    }
    if (config.token) {
        // Compared as digests: the time does not depend on where or how long they differ.
        const QByteArray given = crypto::sha256(json::stringOrEmpty(m, "token").toUtf8());
        // The token must be present and a text; stringOrEmpty alone cannot tell a missing key from
        // a given one.
        if (!m.contains("token") || !m["token"].is_string() ||
            !crypto::constantTimeEquals(given, tokenDigest)) {
            refuse(c, tokenText, QStringLiteral("wrong organisation code"));
            return;
        }
    }

    // A newer login of the same node replaces the older connection.
    if (const auto old = byId.find(id); old != byId.end() && old.value() != c.handle) {
        const quint64 oldHandle = old.value();
        byId.erase(old);
        if (Client* o = find(oldHandle))
            sendControl(*o, Json{{"t", "error"}, {"msg", ustr(replacedText)}});
        drop(oldHandle, QStringLiteral("replaced by a newer login"), false);
    }

    c.loggedIn = true;
    c.challenge.clear();
    c.id = id;
    c.name = cleanDisplayName(m.contains("name") ? m["name"] : Json());
    byId.insert(id, c.handle);

    Json peers = Json::array();
    if (config.roster) {
        // The roster is capped at maxRosterEntries and leaves out the node itself.
        for (auto it = byId.cbegin(); it != byId.cend() && int(peers.size()) < maxRosterEntries;
             ++it) {
            if (it.value() == c.handle)
                continue;
            if (const Client* p = find(it.value()))
                peers.push_back(Json{{"id", ustr(p->id)}, {"name", ustr(p->name)}});
        }
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Json ready{{"t", "ready"}, {"ice", Json::array()}, {"roster", config.roster}};
    // Credentials are issued now, for this node's id.
    for (Json& server : iceServersFor(config, id, now))
        ready["ice"].push_back(std::move(server));
    ready["peers"] = std::move(peers);
    sendControl(c, ready);

    if (config.roster) {
        const QByteArray online =
            bridgeControl(Json{{"t", "online"}, {"id", ustr(id)}, {"name", ustr(c.name)}});
        // Only logged-in nodes other than the new one hear of it.
        for (const auto& [handle, other] : clients) {
            if (other->loggedIn && handle != c.handle)
                other->link->write(online);
        }
    }
    log(LogLevel::debug, QStringLiteral("%1 logged in from %2").arg(id, c.link->address()));
}

void RelayServer::refuse(Client& c, const QString& text, const QString& reason) {
    logWarning(QStringLiteral("Refused the login from %1: %2").arg(c.link->address(), reason));
    sendControl(c, Json{{"t", "error"}, {"msg", ustr(text)}});
    // The error is queued before drop closes the link, and close lets queued bytes go out.
    drop(c.handle, reason, false);
}

void RelayServer::handleOpen(Client& c, const Json& m) {
    const auto rid = m.find("rid");
    // Without an integer rid the answer cannot name the request, so this error carries no rid.
    if (rid == m.end() || !rid->is_number_integer()) {
        sendControl(c, Json{{"t", "error"}, {"msg", ustr(badRequestText)}});
        return;
    }
    const QString to = json::stringOrEmpty(m, "to");
    const auto target = byId.constFind(to);
    // A node asking for a session with itself gets the offline answer.
    Client* t = target != byId.cend() && to != c.id ? find(target.value()) : nullptr;
    if (!t) {
        sendControl(c, Json{{"t", "error"}, {"rid", *rid}, {"msg", ustr(offlineText)}});
        return;
    }
    // Both ends count against the per-node session limit.
    if (int(c.sessions.size()) >= config.maxSessionsPerClient ||
        int(t->sessions.size()) >= config.maxSessionsPerClient) {
        sendControl(c, Json{{"t", "error"}, {"rid", *rid}, {"msg", ustr(tooManyText)}});
        return;
    }
    quint32 sid;
    // When the counter wraps it restarts at 1, and any id still in use is skipped.
    do {
        sid = nextSession++;
        if (nextSession == 0)
            nextSession = 1;
    } while (sessions.count(sid));
    sessions.emplace(sid, Session{c.handle, t->handle});
    c.sessions.insert(sid);
    t->sessions.insert(sid);
    sendControl(c, Json{{"t", "opened"}, {"rid", *rid}, {"sid", sid}, {"peer", ustr(to)}});
    sendControl(*t, Json{{"t", "incoming"}, {"sid", sid}, {"peer", ustr(c.id)}});
}

void RelayServer::handleClose(Client& c, const Json& m) {
    const std::optional<qint64> sid = json::optInt(m, "sid");
    // Ids outside 32 bits cannot name a session and are ignored.
    if (!sid || *sid < 0 || *sid > 0xffffffffLL)
        return;
    const auto it = sessions.find(quint32(*sid));
    if (it == sessions.end() || (it->second.a != c.handle && it->second.b != c.handle))
        return;  // not one of its sessions: nothing to do
    endSession(quint32(*sid), c.handle);
}

void RelayServer::handleData(Client& c, quint32 sid, QByteArrayView payload) {
    const auto it = sessions.find(sid);
    // A client may send data only on sessions it is an end of.
    if (it == sessions.end() || (it->second.a != c.handle && it->second.b != c.handle)) {
        // Not (or no longer) its session: it learns that the session is gone.
        sendControl(c, Json{{"t", "closed"}, {"sid", sid}});
        return;
    }
    const quint64 otherHandle = it->second.a == c.handle ? it->second.b : it->second.a;
    Client* other = find(otherHandle);
    if (!other)
        return;
    // The whole frame is passed on unchanged, under the same session id.
    other->link->write(encodeFrame(payload));
    // The frame already written stays queued; the limit only stops further reading from this
    // writer. Once it is paused, process stops before the next frame, so a writer is added to
    // waitingWriters once per pause.
    if (other->link->pendingOutput() > config.bufferPerConnection) {
        // The reader is slower than this writer: stop reading from the writer until the
        // reader's backlog has halved, instead of buffering without bound.
        c.paused = true;
        c.link->setReading(false);
        other->waitingWriters.push_back(c.handle);
    }
}

void RelayServer::endSession(quint32 sid, quint64 closer) {
    const auto it = sessions.find(sid);
    if (it == sessions.end())
        return;
    // The session is copied before erase, because the iterator's value is gone afterwards.
    const Session s = it->second;
    sessions.erase(it);
    if (Client* a = find(s.a))
        a->sessions.erase(sid);
    if (Client* b = find(s.b))
        b->sessions.erase(sid);
    // Only the end that did not close is told; when a client is dropped, that is the other node.
    if (Client* other = find(s.a == closer ? s.b : s.a))
        sendControl(*other, Json{{"t", "closed"}, {"sid", sid}});
}

void RelayServer::resumeWriters(Client& c) {
    // The list is taken first, because process may pause a writer again and push it back onto this
    // same list.
    const std::vector<quint64> writers = std::exchange(c.waitingWriters, {});
    for (const quint64 handle : writers) {
        Client* w = find(handle);
        // Writers that were dropped or already resumed are skipped.
        if (!w || !w->paused)
            continue;
        w->paused = false;
        w->link->setReading(true);
        process(*w);
    }
}

qint64 RelayServer::hardOutputLimit() const {
    // Twice the pause limit plus two of the largest frames; e.g. the default 2 MiB gives 4 MiB
    // plus 2 * maxFrameSize.
    return 2 * config.bufferPerConnection + 2 * qint64(maxFrameSize);
}

void RelayServer::sendControl(Client& c, const Json& message) {
    c.link->write(bridgeControl(message));
    if (c.link->pendingOutput() > hardOutputLimit()) {
        // A node that does not read what the relay tells it is let go, later, so that
        // no loop over the connections is disturbed.
        const quint64 handle = c.handle;
        // Queued, so the drop runs after the current loop over clients or frames instead of inside
        // it.
        QMetaObject::invokeMethod(
            this, [this, handle] { drop(handle, QStringLiteral("does not read")); },
            Qt::QueuedConnection);
    }
}

void RelayServer::drop(quint64 handle, const QString& reason, bool tellOthers) {
    const auto it = clients.find(handle);
    if (it == clients.end())
        return;
    // The client leaves clients before anything else, so a second drop for the same handle,
    // reached from the calls below, returns at once.
    std::unique_ptr<Client> c = std::move(it->second);
    clients.erase(it);
    // The id is cleared only while it still maps to this handle; after a replacing login it maps
    // to the new connection.
    if (c->loggedIn && byId.value(c->id) == handle) {
        byId.remove(c->id);
        if (tellOthers && config.roster) {
            const QByteArray offline = bridgeControl(Json{{"t", "offline"}, {"id", ustr(c->id)}});
            for (const auto& [h, other] : clients) {
                if (other->loggedIn)
                    other->link->write(offline);
            }
        }
        log(LogLevel::debug, QStringLiteral("%1 left (%2)").arg(c->id, reason));
    }
    // Each session is ended with this client as the closer, so only the other node receives
    // closed.
    for (const quint32 sid : std::set<quint32>(c->sessions))
        endSession(sid, handle);
    c->link->close();
    // Writers paused on this client's output are resumed, since that output will never drain.
    resumeWriters(*c);
}

// Runs on the timer at half the TURN lifetime; each logged-in node gets fresh credentials for its
// own id.
void RelayServer::refreshIce() {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const auto& [handle, c] : clients) {
        if (!c->loggedIn)
            continue;
        Json message{{"t", "ice"}, {"ice", Json::array()}};
        for (Json& server : iceServersFor(config, c->id, now))
            message["ice"].push_back(std::move(server));
        c->link->write(bridgeControl(message));
    }
}

}  // namespace velorin::relay
