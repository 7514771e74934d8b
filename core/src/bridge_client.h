#pragma once

// The node's view of the relay client: one connection to the organisation's relay
// server that lists who is online there and opens relayed sessions to other nodes.
// The node is written against this interface only; the real client implements it and
// tests put a fake in its place through the node's factory hook.

#include "transport.h"
#include "util/json.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velorin {

class Identity;

enum class BridgeState { off, connecting, online, failed };

// "off", "connecting", "online" or "failed".
QString toString(BridgeState state);

class BridgeClient : public QObject {
    Q_OBJECT
public:
    // What the node hands to a new client.
    struct Config {
        QString host;  // trimmed
        int port = 0;
        std::shared_ptr<const Identity> identity;
        std::function<QString()> displayName;  // the current display name, asked afresh
        std::optional<QString> token;          // the organisation code; none when blank
    };

    ~BridgeClient() override = default;

    virtual BridgeState state() const = 0;
    // The text of the last failure or server error, or none.
    virtual std::optional<QString> message() const = 0;
    // The server as "host:port".
    virtual QString where() const = 0;
    // Peer id -> cleaned display name of every node the server lists as online.
    virtual QMap<QString, QString> onlinePeers() const = 0;
    // Whether the server would reach `peerId` now.
    virtual bool isPeerOnline(const QString& peerId) const = 0;
    // The ICE servers the relay hands out for calls: JSON objects, each with a text
    // "urls" and any other keys (credentials) passed on unchanged; empty before the
    // first "ready" and after the connection is lost.
    virtual std::vector<Json> iceServers() const { return {}; }

    virtual QCoro::Task<> start() = 0;
    // Ends the client for good: state off, every session closed, no more signals.
    virtual QCoro::Task<> stop() = 0;
    // Reconnects at once (after a network change).
    virtual QCoro::Task<> refresh() = 0;
    // A relayed session to `peerId`; throws with the user-facing text on failure.
    virtual QCoro::Task<std::unique_ptr<Transport>> open(QString peerId) = 0;

signals:
    // Anything above changed.
    void changes();
    // Another node opened a session to this one. The transport's QObject parent is the
    // client; a receiver takes ownership during the emission by clearing the parent and
    // holding it. A transport nobody takes is destroyed with the client.
    void incoming(const QString& peerId, velorin::Transport* transport);
};

using BridgeClientFactory = std::function<std::unique_ptr<BridgeClient>(BridgeClient::Config)>;

// The production client for `config`: a TcpBridgeClient with the product's timings.
std::unique_ptr<BridgeClient> makeBridgeClient(BridgeClient::Config config);

// ---- the production client (bridge_client.cpp) ----

// A failure of the relay client that users see ("Chưa kết nối máy trung chuyển", ...).
class BridgeError : public std::runtime_error {
public:
    explicit BridgeError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The client's waits. The defaults are the product's; tests shorten them.
struct BridgeTimings {
    int connectMs = 10'000;    // TCP connection to the server
    int keepAliveMs = 25'000;  // "ping" while online
    int openMs = 20'000;       // "open" until "opened"
    int backoffUnitMs = 1000;  // one step of the reconnection series 1, 2, 4, 8, 16, 30
};

class TcpBridgeClient;

// The Transport of one relayed session: `add` sends the bytes as data frames of the
// session, `flush` waits for the client's connection to take everything queued so far,
// `destroy` tells the server to close the session (unless it already ended).
class RelayTransport final : public Transport {
    Q_OBJECT
public:
    RelayTransport(TcpBridgeClient* client, quint32 sessionId);
    ~RelayTransport() override;

    void add(const QByteArray& bytes) override;
    QCoro::Task<> flush() override;
    // "qua " followed by the server's "host:port".
    QString where() const override { return whereText; }
    bool relayed() const override { return true; }

    quint32 sessionId() const { return sid; }
    // Bytes the server delivered for this session.
    void receive(QByteArray bytes);
    // The session ended at the server or with the connection: the input ends and
    // nothing is sent back.
    void closeLocally();

protected:
    void abortConnection() override;

private:
    QPointer<TcpBridgeClient> client;
    quint32 sid;
    QString whereText;
    bool closed = false;
};

// One TCP connection to the relay server speaking the bridge protocol: logs in with the
// node's identity key, keeps the list of online peers and the ICE servers, opens and
// accepts relayed sessions (each a RelayTransport) and reconnects by itself after
// 1, 2, 4, 8, 16, then every 30 back-off steps. Frames go out in call order: every
// frame is handed whole to the one socket, so a session's data and control messages
// never interleave inside a frame.
class TcpBridgeClient final : public BridgeClient {
    Q_OBJECT
public:
    static constexpr int maxOnlinePeers = 2000;
    static constexpr int maxSessions = 64;
    static constexpr int maxBackoff = 30;

    explicit TcpBridgeClient(Config config, BridgeTimings timings = {});
    ~TcpBridgeClient() override;

    BridgeState state() const override { return currentState; }
    std::optional<QString> message() const override { return lastMessage; }
    QString where() const override;
    QMap<QString, QString> onlinePeers() const override { return online; }
    bool isPeerOnline(const QString& peerId) const override;
    std::vector<Json> iceServers() const override { return ice; }

    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> refresh() override;
    QCoro::Task<std::unique_ptr<Transport>> open(QString peerId) override;

    bool rosterVisible() const { return roster; }
    // The back-off steps the next scheduled reconnection waits (1 until a failure).
    int backoff() const { return backoffSteps; }
    // The steps the pending reconnection waits, or none when none is scheduled.
    std::optional<int> pendingReconnect() const;
    // Relayed sessions open now.
    int sessionCount() const { return int(sessions.size()); }

private:
    friend class RelayTransport;
    struct WaitingOpen;

    void connectNow();
    void connected(quint64 attempt);
    void connectFailed(quint64 attempt, const QString& error);
    QCoro::Task<> readLoop(SocketTransport* transport, quint64 attempt);
    void onFrame(QByteArrayView payload);
    void onControl(const Json& message);
    void readIce(const Json& value);
    void lost(const QString& text);
    void scheduleReconnect();
    void teardown(BridgeState state, std::optional<QString> text);
    void send(const QByteArray& frame);
    void sendControl(const Json& message);
    // A session ended by its transport; tells the server when it was still open.
    void sessionDestroyed(quint32 sessionId, RelayTransport* transport);
    QCoro::Task<> flushLink();

    Config config;
    BridgeTimings timings;
    BridgeState currentState = BridgeState::off;
    std::optional<QString> lastMessage;
    // The server's "error" during the login of the current connection.
    std::optional<QString> loginRefusal;
    bool stopped = false;
    bool roster = true;
    QMap<QString, QString> online;
    std::vector<Json> ice;
    int backoffSteps = 1;
    int scheduledSteps = 0;
    qint64 nextRequestId = 1;
    std::map<qint64, std::shared_ptr<WaitingOpen>> waitingOpens;
    std::map<quint32, QPointer<RelayTransport>> sessions;
    // The connection being made, then the connected link; at most one of the two.
    QPointer<QTcpSocket> pending;
    QPointer<SocketTransport> link;
    quint64 attempt = 0;  // grows with every connection; stale callbacks compare it
    QTimer* connectTimer;
    QTimer* pingTimer;
    QTimer* reconnectTimer;
};

}  // namespace velorin
