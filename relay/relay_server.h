#pragma once

// velorin-relay's engine: nodes log in with their identity key, learn who else is
// online, and open sessions to each other whose bytes the relay passes on unchanged
// (the two nodes run their own secure channel inside). One event loop, no threads.
//
// The engine works on connections through RelayLink, so that it serves TCP sockets
// (TcpRelayLink) and, in the fuzz target, in-memory connections alike.

#include "protocol.h"
#include "relay_config.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace velorin::relay {

class RelayServer;

// One connection as the relay sees it.
class RelayLink {
public:
    virtual ~RelayLink() = default;
    // Queues bytes for the other end.
    virtual void write(const QByteArray& bytes) = 0;
    // Bytes queued and not yet handed to the system.
    virtual qint64 pendingOutput() const = 0;
    // Stops or resumes taking bytes from the other end (flow control). Bytes that arrive
    // while reading is off stay with the connection.
    virtual void setReading(bool on) = 0;
    // Sends what is queued, then closes; nothing more reaches the server from it.
    virtual void close() = 0;
    // For logs: the other end's address.
    virtual QString address() const = 0;
};

// A RelayLink over a TCP socket.
class TcpRelayLink final : public QObject, public RelayLink {
    Q_OBJECT
public:
    TcpRelayLink(RelayServer& server, QTcpSocket* socket);
    ~TcpRelayLink() override;
    void attachAs(quint64 handle) { this->handle = handle; }

    void write(const QByteArray& bytes) override;
    qint64 pendingOutput() const override;
    void setReading(bool on) override;
    void close() override;
    QString address() const override { return remote; }

private:
    void readAvailable();
    void ended();

    RelayServer& server;
    QPointer<QTcpSocket> socket;
    quint64 handle = 0;
    bool reading = true;
    bool closed = false;
    QString remote;
};

class RelayServer : public QObject {
    Q_OBJECT
public:
    // The largest number of peers listed in "ready": what a node keeps.
    static constexpr int maxRosterEntries = 2000;
    // Bytes the relay reads ahead from one socket while its frames wait.
    static constexpr qint64 socketReadAhead = 64 * 1024;

    explicit RelayServer(RelayConfig config, QObject* parent = nullptr);
    ~RelayServer() override;

    // Listens on the configured address and port (port 0: a free one). Throws
    // std::runtime_error with the reason.
    void listen();
    // The port listened on (0 before listen).
    quint16 port() const;
    // Stops listening and closes every connection.
    void close();

    // A new connection: the relay greets it with "hello" and gives its handle.
    quint64 attach(std::unique_ptr<RelayLink> link);
    // Bytes that arrived on a connection.
    void received(quint64 handle, const QByteArray& bytes);
    // Some of a connection's output has gone out.
    void drained(quint64 handle);
    // The connection ended at the other end; it is forgotten.
    void detach(quint64 handle);
    // Closes the connections whose login time is over (a timer runs it every so often).
    void sweepLogins();

    const RelayConfig& configuration() const { return config; }
    int connectionCount() const { return int(clients.size()); }
    int onlineCount() const { return int(byId.size()); }
    int sessionCount() const { return int(sessions.size()); }
    // Whether the node with `peerId` is logged in.
    bool isOnline(const QString& peerId) const { return byId.contains(peerId); }
    // Bytes waiting to go out to the node with `peerId` (0 when it is not online).
    qint64 pendingOutputTo(const QString& peerId) const;

private:
    struct Client;
    struct Session {
        quint64 a = 0;  // the node that opened it
        quint64 b = 0;  // the node it was opened to
    };

    Client* find(quint64 handle);
    void onNewConnection();
    void process(Client& c);
    void handleFrame(Client& c, QByteArrayView payload);
    void handleLogin(Client& c, const Json& message);
    void handleOpen(Client& c, const Json& message);
    void handleClose(Client& c, const Json& message);
    // `payload` is the whole data frame (kind byte and session id included).
    void handleData(Client& c, quint32 sid, QByteArrayView payload);
    void sendControl(Client& c, const Json& message);
    // Ends a connection: its sessions close, the others hear "offline" (unless it was
    // replaced by a newer login of the same node), writers waiting on it go on.
    void drop(quint64 handle, const QString& reason, bool tellOthers = true);
    void refuse(Client& c, const QString& text, const QString& reason);
    void endSession(quint32 sid, quint64 closer);
    void resumeWriters(Client& c);
    void refreshIce();
    qint64 hardOutputLimit() const;

    RelayConfig config;
    std::unique_ptr<QTcpServer> listener;
    QTimer* sweepTimer;
    QTimer* iceTimer;
    QElapsedTimer uptime;
    quint64 nextHandle = 1;
    quint32 nextSession = 1;
    std::unordered_map<quint64, std::unique_ptr<Client>> clients;
    QHash<QString, quint64> byId;
    std::unordered_map<quint32, Session> sessions;
    // Connections not logged in yet, oldest first, with the time their login is over.
    std::deque<std::pair<quint64, qint64>> loginQueue;
    QByteArray tokenDigest;
    bool closing = false;
};

}  // namespace velorin::relay
