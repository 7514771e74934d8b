// Entry points of the subsystems that plug into the node but are not built yet: groups,
// the relay mailbox and calls. Each keeps the node's call sites in place; it does
// nothing until its own file (chat_node_groups.cpp, chat_node_relay.cpp,
// chat_node_calls.cpp) takes it over and it is removed from here.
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

// ---- relay mailbox ----

QCoro::Task<> ChatNode::relayPendingTo(QString) {
    co_return;
}

void ChatNode::pruneRelayQueues() {}

QCoro::Task<> ChatNode::deliverQueuedTo(std::shared_ptr<PeerState>,
                                        std::shared_ptr<SecureChannel>) {
    co_return;
}

QCoro::Task<> ChatNode::onRelayMessage(std::shared_ptr<PeerState>, std::shared_ptr<SecureChannel>,
                                       Json) {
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

}  // namespace velorin
