// Entry points of the subsystems that plug into the node but are not built yet: calls.
// Each keeps the node's call sites in place; it does nothing until its own file
// (chat_node_calls.cpp) takes it over and it is removed from here.
// Messages of these families are accepted and ignored meanwhile.

#include "chat_node.h"

#include "secure_channel.h"

namespace velorin {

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
