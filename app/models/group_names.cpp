#include "group_names.h"

#include "chat_node.h"
#include "groups.h"
#include "identity.h"
#include "store.h"

namespace velorin::ui {

std::shared_ptr<const Group> groupOf(const ChatNode& node, const QString& conversationId) {
    if (!isGroupConversation(conversationId))
        return nullptr;
    const auto* group = node.store->groups.get(conversationId.mid(2));
    return group ? *group : nullptr;
}

QString memberName(const ChatNode& node, const QString& peerId,
                   const std::shared_ptr<const Group>& group) {
    if (peerId == node.id())
        return node.name();
    if (const std::shared_ptr<PeerState> p = node.peer(peerId); p && !p->contact.name.isEmpty())
        return p->contact.name;
    if (group) {
        for (const auto& [id, name] : group->members) {
            if (id == peerId && !name.isEmpty())
                return name;
        }
    }
    return fingerprint(peerId);
}

}  // namespace velorin::ui
