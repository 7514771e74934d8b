#pragma once

// The configuration of velorin-relay: one JSON object in a file (see
// deploy/velorin-relay.json). Every key is optional; an unknown key or a value of the
// wrong type is an error, so that a typing mistake never passes unnoticed.

#include "util/json.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

namespace velorin::relay {

class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// A TURN server whose credentials the relay issues itself, in the TURN REST form, from
// a secret it shares with the TURN server.
struct TurnConfig {
    QStringList urls;           // "turn:host:3478?transport=udp", "turns:..."
    QByteArray secret;          // the TURN server's static authentication secret
    qint64 ttlSeconds = 86400;  // how long issued credentials stay valid
};

struct RelayConfig {
    static constexpr int defaultPort = 45900;

    QHostAddress listen = QHostAddress(QHostAddress::Any);
    quint16 port = defaultPort;
    // The organisation code every node must send; none accepts any node.
    std::optional<QString> token;
    // Whether nodes learn who else is online.
    bool roster = true;
    // Connections held at once (logged in or logging in).
    int maxClients = 10000;
    // Sessions one node may take part in at once.
    int maxSessionsPerClient = 128;
    // Bytes waiting to be sent to one connection above which the relay stops reading from
    // the nodes that write to it, until half of it has gone out.
    qint64 bufferPerConnection = 2 * 1024 * 1024;
    // A connection that has not logged in by then is closed.
    int loginTimeoutMs = 10000;
    // Static ICE servers handed to every node, unchanged ({"urls": "stun:..."}).
    std::vector<Json> ice;
    std::optional<TurnConfig> turn;
};

// Reads and checks `file`. Throws ConfigError with a text that names the file and key.
RelayConfig loadRelayConfig(const QString& file);
// The same from a parsed object (`where` names its origin in error texts).
RelayConfig relayConfigFrom(const Json& object, const QString& where);

// What the configuration says, one line per setting, secrets left out.
QStringList describe(const RelayConfig& config);

}  // namespace velorin::relay
