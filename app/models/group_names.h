#pragma once

// Names of groups and their members as the screens show them.

#include <QString>

#include <memory>

namespace velorin {
class ChatNode;
class Group;
}  // namespace velorin

namespace velorin::ui {

// The stored group of a conversation ("g_" + id), or null.
std::shared_ptr<const Group> groupOf(const ChatNode& node, const QString& conversationId);
// The name to show for a writer: the contact name, else the name the group document
// gives, else the fingerprint of the id.
QString memberName(const ChatNode& node, const QString& peerId,
                   const std::shared_ptr<const Group>& group = nullptr);

}  // namespace velorin::ui
