// Entry points of the subsystems that plug into the node but are not built yet: groups,
// the relay mailbox and calls, and the production relay client. Each keeps the node's
// call sites in place; it does nothing until its own file (chat_node_groups.cpp,
// chat_node_relay.cpp, chat_node_calls.cpp, bridge_client.cpp) takes it over and it is
// removed from here.
// Messages of these families are accepted and ignored meanwhile.

#include "chat_node.h"

#include "secure_channel.h"

namespace velorin {

// ---- groups ----

QCoro::Task<> ChatNode::syncGroupsWith(std::shared_ptr<PeerState>, std::shared_ptr<SecureChannel>,
                                       bool) {
    co_return;
}

QCoro::Task<> ChatNode::onGroupMessage(std::shared_ptr<PeerState>, std::shared_ptr<SecureChannel>,
                                       Json) {
    co_return;
}

QCoro::Task<> ChatNode::recallInGroup(QString, QString) {
    co_return;
}

// ---- calls ----

QCoro::Task<> ChatNode::onCallMessage(std::shared_ptr<PeerState>, std::shared_ptr<SecureChannel>,
                                      Json) {
    co_return;
}

void ChatNode::endCallOnPeerLost(const QString&) {}

QCoro::Task<> ChatNode::declineCallWith(QString) {
    co_return;
}

// ---- the production relay client (moves to bridge_client.cpp) ----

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
    return QString();
}

std::unique_ptr<BridgeClient> makeBridgeClient(BridgeClient::Config) {
    return nullptr;
}

}  // namespace velorin

// The relay-client interface has signals but no source file of its own yet.
#include "moc_bridge_client.cpp"
