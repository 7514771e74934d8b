#pragma once

// The node's view of the relay client: one connection to the organisation's relay
// server that lists who is online there and opens relayed sessions to other nodes.
// The node is written against this interface only; the real client implements it and
// tests put a fake in its place through the node's factory hook.

#include "util/json.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velorin {

class Identity;
class Transport;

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

// The production client for `config` (null while no relay client is available).
std::unique_ptr<BridgeClient> makeBridgeClient(BridgeClient::Config config);

}  // namespace velorin
