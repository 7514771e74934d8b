#include "group_names.h"

#include "chat_node.h"
#include "groups.h"
#include "identity.h"
#include "store.h"

namespace velorin::ui {

std::shared_ptr<const Group> groupOf(const ChatNode& node, const QString& conversationId) {
    if (!isGroupConversation(conversationId))
        return nullptr;
    return node.group(conversationId.mid(2));
}

QString memberName(const ChatNode& node, const QString& peerId,
                   const std::shared_ptr<const Group>& group) {
    // The engine knows the own name and the peers' names; the group's document names
    // members this node has never met.
    const QString known = node.memberName(peerId);
    if (!group || known != fingerprint(peerId))
        return known;
    for (const auto& [id, name] : group->members) {
        if (id == peerId && !name.isEmpty())
            return name;
    }
    return known;
}

}  // namespace velorin::ui
