#pragma once

// A velorin-relay in the test process and a raw protocol client for it: the probe sends
// and receives bridge frames exactly as given, so tests can log in properly, misbehave
// on purpose, and see every answer of the server.

#include "bridge_protocol.h"
#include "identity.h"
#include "protocol.h"
#include "relay_log.h"
#include "relay_server.h"
#include "test_support.h"
#include "util/crypto.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <deque>
#include <memory>

namespace velorin::testing {

// A relay on 127.0.0.1 with a port of its own; quiet unless a test fails.
inline std::unique_ptr<relay::RelayServer> startRelay(relay::RelayConfig config = {}) {
    relay::setLogLevel(relay::LogLevel::error);
    config.listen = QHostAddress(QHostAddress::LocalHost);
    config.port = 0;
    auto server = std::make_unique<relay::RelayServer>(std::move(config));
    server->listen();
    return server;
}

class RelayProbe {
public:
    explicit RelayProbe(quint16 port, std::shared_ptr<Identity> who = Identity::generate("probe"))
        : identity(std::move(who)) {
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        spinUntil([this] { return socket.state() == QAbstractSocket::ConnectedState || closed; });
    }

    std::shared_ptr<Identity> identity;
    QTcpSocket socket;
    std::deque<Json> controls;                        // received, not yet taken
    std::deque<std::pair<quint32, QByteArray>> data;  // received data frames
    bool closed = false;
    QByteArray challenge;

    QString id() const { return identity->id(); }

    void sendRaw(const QByteArray& bytes) {
        socket.write(bytes);
        socket.flush();
    }
    void send(const Json& control) { sendRaw(bridgeControl(control)); }
    void sendData(quint32 sid, const QByteArray& bytes) { sendRaw(bridgeData(sid, bytes)); }

    // The next control message of type `t` (earlier ones of other types are skipped and
    // kept); none after `ms`.
    std::optional<Json> take(const std::string& t, int ms = 3000) {
        std::optional<Json> found;
        spinUntil(
            [&] {
                for (auto it = controls.begin(); it != controls.end(); ++it) {
                    if (it->value("t", std::string()) == t) {
                        found = *it;
                        controls.erase(it);
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }

    // "auth" as a node would send it, with `change` applied before it goes out.
    Json auth(const std::optional<QString>& token = std::nullopt) {
        Json a{{"t", "auth"},
               {"v", 1},
               {"id", ustr(identity->id())},
               {"pub", ustr(crypto::base64Encode(identity->publicKey()))},
               {"sig", ustr(crypto::base64Encode(identity->sign(bridgeAuthMessage(challenge))))},
               {"name", ustr(identity->name)}};
        if (token)
            a["token"] = ustr(*token);
        return a;
    }

    // Waits for "hello", keeps its challenge.
    bool hello() {
        const std::optional<Json> h = take("hello");
        if (!h)
            return false;
        challenge = *crypto::base64Decode(QByteArray::fromStdString(h->value("challenge", "")));
        return challenge.size() == 32;
    }

    // Logs in; gives "ready" (none when refused).
    std::optional<Json> login(const std::optional<QString>& token = std::nullopt) {
        if (!hello())
            return std::nullopt;
        send(auth(token));
        return take("ready");
    }

    bool waitClosed(int ms = 3000) {
        return spinUntil([this] { return closed; }, ms);
    }

private:
    void readAll() {
        decoder.feed(socket.readAll());
        while (std::optional<QByteArrayView> payload = decoder.next()) {
            const BridgeFrame frame = BridgeFrame::parse(*payload);
            if (frame.isControl())
                controls.push_back(*frame.control);
            else
                data.emplace_back(quint32(frame.sessionId), frame.data.toByteArray());
        }
    }
    FrameDecoder decoder;
};

}  // namespace velorin::testing
