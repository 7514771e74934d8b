// The console's commands for group conversations: listing groups, creating and changing
// them, writing to them, and posting and fetching group files.

#include "node_console.h"

#include "chat_node.h"
#include "groups.h"
#include "identity.h"
#include "protocol.h"
#include "store.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace velorin {

namespace {

// Runs the group commands: listing, sending text and files, downloading posted files, and the
// group ACTION subcommands. resolveGroup turns the user's text into a group by exact id, or by a
// unique id prefix of at least minGroupPrefix characters. groupJson shows the group with its
// members, whether the node counts it active, and its unread count. Actions other than create and
// show need the node to be an active member, and each answers with the group as the node holds it
// afterwards.
constexpr int minGroupPrefix = 4;

// Splits the arguments of a group command into words; a word in double quotes may hold
// spaces ("group create \"Phòng kế toán\" 3fa9 77b1").
QStringList splitWords(const QString& text) {
    // The first alternative takes a quoted word without its quotes, and the second any run of
    // non-spaces. For example, "\"a b\" c" gives "a b" and "c".
    static const QRegularExpression word(QStringLiteral("\"([^\"]*)\"|(\\S+)"));
    QStringList words;
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        words << (match.hasCaptured(1) ? match.captured(1) : match.captured(2));
    }
    return words;
}

}  // namespace

bool NodeConsole::isGroupCommand(const QString& name) {
    static const QStringList names{"groups", "group", "gsend", "gsendfile", "gdownload"};
    return names.contains(name);
}

Json NodeConsole::groupJson(const Group& group) const {
    Json members = Json::array();
    // A member stored with an empty name is shown under the node's memberName for that id.
    for (const auto& [memberId, memberName] : group.members) {
        members.push_back(
            {{"id", ustr(memberId)},
             {"fingerprint", ustr(fingerprint(memberId))},
             {"name", ustr(memberName.isEmpty() ? node.memberName(memberId) : memberName)}});
    }
    Json j = Json::object();
    j["id"] = ustr(group.id);
    j["conversation"] = ustr(group.conversationId());
    j["name"] = ustr(group.name);
    j["version"] = group.version;
    j["creator"] = ustr(group.creator);
    j["by"] = ustr(group.by);
    j["active"] = node.isActiveGroup(group);
    j["unread"] = node.unread(group.conversationId());
    j["members"] = members;
    return j;
}

std::shared_ptr<const Group> NodeConsole::resolveGroup(const QString& text) const {
    const QString given = text.trimmed();
    // Ids are compared lower-case. A group conversation id is accepted by dropping its first two
    // characters.
    QString key = given.toLower();
    if (isGroupConversation(key))
        key = key.mid(2);
    if (const std::shared_ptr<const Group> exact = node.group(key))
        return exact;
    // Short prefixes are refused rather than matched, so "ab" is unknown even when exactly one
    // group id starts with it.
    if (key.size() < minGroupPrefix)
        throw CommandError("unknown group: " + given);
    std::shared_ptr<const Group> found;
    // A second match throws at once as ambiguous; a single match is returned.
    for (const std::shared_ptr<const Group>& g : node.groups()) {
        if (!g->id.startsWith(key))
            continue;
        if (found)
            throw CommandError("ambiguous group: " + given);
        found = g;
    }
    if (!found)
        throw CommandError("unknown group: " + given);
    return found;
}

QCoro::Task<Json> NodeConsole::runGroupCommand(const Command& command) {
    const QString& name = command.name;

    if (name == "groups") {
        Json list = Json::array();
        for (const std::shared_ptr<const Group>& g : node.groups())
            list.push_back(groupJson(*g));
        co_return Json{{"groups", list}};
    }

    if (name == "gsend") {
        const std::shared_ptr<const Group> g = resolveGroup(command.arg("group"));
        const QString text = command.arg("text");
        // Whitespace-only text is refused, but other text is sent untrimmed. The limit counts
        // QString's UTF-16 units.
        if (text.trimmed().isEmpty())
            throw CommandError(QStringLiteral("nothing to send"));
        if (text.size() > GroupMessage::maxText)
            throw CommandError(
                QStringLiteral("text is longer than %1 characters").arg(GroupMessage::maxText));
        auto sending = node.sendGroupText(g->id, text);
        const std::optional<ChatItem> sent = co_await std::move(sending);
        // No item back is reported as this node not being a member.
        if (!sent)
            throw CommandError(QStringLiteral("this node is not a member of the group"));
        const ChatItem* now = node.find(sent->peer, sent->id);
        co_return Json{{"item", itemJson(now ? *now : *sent)}};
    }

    if (name == "gsendfile") {
        const std::shared_ptr<const Group> g = resolveGroup(command.arg("group"));
        const QFileInfo info(command.arg("path"));
        if (!info.isFile() || !info.isReadable())
            throw CommandError("not a readable file: " + command.arg("path"));
        auto sending = node.sendGroupFile(g->id, info.absoluteFilePath());
        const std::optional<ChatItem> sent = co_await std::move(sending);
        if (!sent)
            throw CommandError(QStringLiteral("this node is not a member of the group"));
        const ChatItem* now = node.find(sent->peer, sent->id);
        co_return Json{{"item", itemJson(now ? *now : *sent)}};
    }

    if (name == "gdownload") {
        const std::shared_ptr<const Group> g = resolveGroup(command.arg("group"));
        const QString conversationId = g->conversationId();
        const QString fileId = resolveItem(conversationId, command.arg("file"));
        const ChatItem* item = node.find(conversationId, fileId);
        // Only a file posted by another member can be fetched, and only while it is offered or
        // failed.
        if (!item->file || item->out)
            throw CommandError("not a file another member posted: " + fileId);
        if (item->file->state != FileState::offered && item->file->state != FileState::failed)
            throw CommandError("the file is already " + toString(item->file->state));
        // Membership is checked after the item, so a wrong item or state is reported first.
        if (!node.isActiveGroup(*g))
            throw CommandError(QStringLiteral("this node is not a member of the group"));
        auto downloading = node.downloadGroupFile(g->id, fileId);
        co_await std::move(downloading);
        const ChatItem* now = node.find(conversationId, fileId);
        co_return Json{{"peer", ustr(conversationId)},
                       {"item", now ? itemJson(*now) : Json(nullptr)}};
    }

    // group ACTION ARGS
    const QString action = command.arg("action").trimmed().toLower();
    const QStringList words = splitWords(command.arg("args"));
    // needs checks only the word count, and throws the action's usage line when too few words were
    // given.
    auto needs = [&](qsizetype count, const char* usage) {
        if (words.size() < count)
            throw CommandError(QStringLiteral("usage: group ") + QLatin1String(usage));
    };

    if (action == "create") {
        needs(2, "create NAME PEER...");
        QStringList members;
        // The first word is the group name. The node itself and repeated peers are left out of the
        // member list.
        for (const QString& word : words.mid(1)) {
            const QString memberId = resolvePeer(word);
            if (memberId != node.id() && !members.contains(memberId))
                members << memberId;
        }
        auto creating = node.createGroup(words.first(), members);
        const std::shared_ptr<const Group> created = co_await std::move(creating);
        co_return Json{{"group", groupJson(*created)}};
    }

    if (action != "rename" && action != "add" && action != "remove" && action != "leave" &&
        action != "show")
        throw CommandError(
            QStringLiteral("group: ACTION must be create, rename, add, remove, leave or show"));
    needs(1, "ACTION GROUP ...");
    // The group is resolved before the action's own word count is checked.
    const std::shared_ptr<const Group> g = resolveGroup(words.first());
    // show also works for a group where this node is not an active member.
    if (action != "show" && !node.isActiveGroup(*g))
        throw CommandError(QStringLiteral("this node is not a member of the group"));

    if (action == "rename") {
        needs(2, "rename GROUP NAME");
        // The name is the rest of the arguments as typed.
        const QString rest = command.arg("args").trimmed();
        // The new name is everything after the first occurrence of the group word in the raw
        // arguments. For example, "ops Team  A" gives "Team  A", keeping inner spacing.
        QString newName = rest.mid(rest.indexOf(words.first()) + words.first().size()).trimmed();
        // Surrounding quotes are removed once, and only when both ends have one.
        if (newName.size() >= 2 && newName.startsWith('"') && newName.endsWith('"'))
            newName = newName.mid(1, newName.size() - 2);
        auto renaming = node.renameGroup(g->id, newName);
        co_await std::move(renaming);
    } else if (action == "add") {
        needs(2, "add GROUP PEER...");
        QStringList members;
        for (const QString& word : words.mid(1))
            members << resolvePeer(word);
        auto adding = node.addGroupMembers(g->id, members);
        co_await std::move(adding);
    } else if (action == "remove") {
        needs(2, "remove GROUP PEER");
        // Only the first peer after the group is used.
        const QString memberId = resolvePeer(words[1]);
        if (!g->hasMember(memberId))
            throw CommandError(QStringLiteral("not a member of the group: ") + words[1]);
        // A member may always remove itself; removing anyone else needs this node to be the
        // creator.
        if (memberId != node.id() && g->creator != node.id())
            throw CommandError(QStringLiteral("only the group's creator removes other members"));
        auto removing = node.removeGroupMember(g->id, memberId);
        co_await std::move(removing);
    } else if (action == "leave") {
        auto leaving = node.leaveGroup(g->id);
        co_await std::move(leaving);
    }
    // The group is read again after the change. The earlier copy is shown if the node no longer
    // returns it.
    const std::shared_ptr<const Group> now = node.group(g->id);
    co_return Json{{"group", groupJson(now ? *now : *g)}};
}

}  // namespace velorin
