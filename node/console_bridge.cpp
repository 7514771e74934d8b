// The console's relay command and relay events: the relay state, who is online through
// it, and pointing the node at a relay (host, port, organisation code), which is saved
// in the settings like the desktop program's settings dialog does.

#include "node_console.h"

#include "chat_node.h"
#include "protocol.h"

namespace velorin {

namespace {

// Builds the console's view of the relay and changes where the node points it. relayJson gathers
// the saved relay settings and the live BridgeClient's state, message, online peers and ICE server
// count into one object. runRelay either returns that object or writes new settings through the
// node's applySettings and then returns it. reportRelay emits a relay event only when the state or
// message differ from the last one it sent; lastRelayReport holds what it sent last between calls.
Json textOrNull(const std::optional<QString>& text) {
    return text ? Json(ustr(*text)) : Json(nullptr);
}

}  // namespace

Json NodeConsole::relayJson() const {
    const AppSettings& s = node.settings;
    Json j = Json::object();
    j["enabled"] = s.bridgeEnabled;
    j["host"] = ustr(s.bridgeHost);
    j["port"] = s.bridgePort;
    // The organisation code is a secret of the organisation: only whether one is set.
    j["code"] = !s.bridgeToken.trimmed().isEmpty();
    j["offThisRun"] = relayOffThisRun;
    // node.bridge may be empty. Every field that reads it then falls back to off, a null message,
    // no online peers and zero ICE servers.
    const BridgeClient* bridge = node.bridge.get();
    j["state"] = ustr(toString(bridge ? bridge->state() : BridgeState::off));
    j["message"] = textOrNull(bridge ? bridge->message() : std::nullopt);
    j["where"] = ustr(node.bridgeWhere());
    Json online = Json::array();
    if (bridge) {
        const QMap<QString, QString> peers = bridge->onlinePeers();
        for (auto it = peers.cbegin(); it != peers.cend(); ++it) {
            // The node's own id is skipped, so the list holds only others.
            if (it.key() != node.id())
                online.push_back(brief(it.key()));
        }
    }
    j["online"] = std::move(online);
    j["ice"] = bridge ? int(bridge->iceServers().size()) : 0;
    return j;
}

QCoro::Task<Json> NodeConsole::runRelay(const Command& command) {
    if (!command.has("host"))
        co_return relayJson();
    // Changes go to a copy, so the live settings stay as they are until applySettings takes the
    // whole set.
    AppSettings next = node.settings.copy();
    const QString host = command.arg("host").trimmed();
    // Only a lone "off" turns the relay off. "off" followed by a port falls through and is checked
    // as a host name.
    if (host == QLatin1String("off") && !command.has("port")) {
        next.bridgeEnabled = false;
    } else {
        if (host.isEmpty() || host.contains(QLatin1Char(' ')))
            throw CommandError(QStringLiteral("relay: HOST must be a host name or address"));
        if (!command.has("port"))
            throw CommandError(QStringLiteral("relay: give HOST PORT [CODE], or off"));
        bool ok = false;
        const int port = command.arg("port").toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            throw CommandError(QStringLiteral("relay: PORT must be between 1 and 65535"));
        next.bridgeEnabled = true;
        next.bridgeHost = host;
        next.bridgePort = port;
        // A missing code reads as an empty string, which replaces any earlier code.
        next.bridgeToken = command.arg("code");
    }
    // The console may be destroyed while the settings are applied. The QPointer notices that after
    // the await, and an empty object is returned instead of reading members.
    QPointer<NodeConsole> self(this);
    auto applying = node.applySettings(std::move(next));
    co_await std::move(applying);
    if (!self)
        co_return Json::object();
    co_return relayJson();
}

void NodeConsole::reportRelay() {
    const BridgeClient* bridge = node.bridge.get();
    const BridgeState state = bridge ? bridge->state() : BridgeState::off;
    const std::optional<QString> message = bridge ? bridge->message() : std::nullopt;
    // State and message are joined with a newline into one key. For example, the same state with
    // no message, seen twice, gives a single event.
    const QString seen = toString(state) + QLatin1Char('\n') + message.value_or(QString());
    if (seen == lastRelayReport)
        return;
    lastRelayReport = seen;
    out.event(Json{{"event", "relay"},
                   {"state", ustr(toString(state))},
                   {"message", textOrNull(message)},
                   {"where", ustr(node.bridgeWhere())}});
}

}  // namespace velorin
