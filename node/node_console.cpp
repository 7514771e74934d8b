/*
 * Runs console commands against a ChatNode and reports node activity as events. Input lines and an
 * end marker go into one queue; submit and submitEnd start the drain coroutine only when it is not
 * already running, so commands run strictly one after another, each parsed, executed and answered
 * through ConsoleOutput before the next starts. execute dispatches by name to the run* helpers,
 * which check arguments, throw CommandError with a user-facing text and return JSON. The event
 * side keeps three pieces of state: statuses for undelivered outgoing texts, peerViews for the
 * last reported presence and lastStorageError. These let it report only real changes as status,
 * presence and storage events.
 */
#include "node_console.h"

#include "chat_node.h"
#include "discovery.h"
#include "groups.h"
#include "identity.h"
#include "protocol.h"
#include "store.h"
#include "util/detached.h"

#include <QRegularExpression>
#include <QSet>

namespace velorin {

namespace {

// History length used when the history command is given no "n" argument.
constexpr int defaultHistory = 20;
// Shortest message-id prefix resolveItem accepts; shorter text must match an id exactly.
constexpr int minPrefix = 4;

Json textOrNull(const std::optional<QString>& text) {
    return text ? Json(ustr(*text)) : Json(nullptr);
}

// Item ids are only unique within a conversation, so status entries are keyed by
// "conversation/item".
QString statusKey(const QString& conversationId, const QString& itemId) {
    return conversationId + '/' + itemId;
}

// Texts tracked for delivery events: outgoing, not a notice or marker, no file.
bool tracked(const ChatItem& item) {
    return item.out && !item.system && !item.recalled && !item.file;
}

// Throws for text that is not an integer and for values below 1. For example, "0", "-3" and "abc"
// all fail, while "5" returns 5.
int positiveNumber(const QString& text, const QString& what) {
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 1)
        throw CommandError(QStringLiteral("%1 must be a positive number").arg(what));
    return n;
}

}  // namespace

NodeConsole::NodeConsole(ChatNode& node, ConsoleOutput& output, QString profileDir, QObject* parent)
    : QObject(parent), node(node), out(output), profileDir(std::move(profileDir)) {
    // Seeding before the signals are connected means texts already waiting at start-up report
    // their later delivery steps. Seeding peerViews keeps the first onChanges from reporting every
    // known peer as a presence change.
    seedStatuses();
    for (const auto& peer : node.peerTable.all())
        peerViews.insert(peer->contact.id, {peer->online(), peer->connected()});
    lastStorageError = node.storageError();

    connect(&node, &ChatNode::incoming, this, &NodeConsole::onIncoming);
    connect(&node, &ChatNode::itemChanged, this, &NodeConsole::onItemChanged);
    // The same itemChanged signal feeds both delivery-status events and file events.
    connect(&node, &ChatNode::itemChanged, this, &NodeConsole::onFileChanged);
    connect(&node, &ChatNode::itemRemoved, this,
            [this](const QString& conversationId, const QString& itemId) {
                // Removing the entry means an id reused later is seen as new rather than compared
                // with a stale status.
                statuses.remove(statusKey(conversationId, itemId));
            });
    connect(&node, &ChatNode::peerChanged, this, &NodeConsole::onPeerChanged);
    connect(&node, &ChatNode::changes, this, &NodeConsole::onChanges);
}

// ---- input ----

void NodeConsole::submit(const QString& line) {
    // The queue keeps lines in arrival order even while a command is awaiting the node; the
    // running drain picks up whatever is added.
    queue.enqueue({line, false});
    if (!running)
        startDetached(drain(), [this](const QString& error) { out.failure({}, error); });
}

void NodeConsole::submitEnd() {
    // The end marker goes through the queue so that lines read before end of input are still
    // executed before quitRequested is emitted.
    queue.enqueue({{}, true});
    if (!running)
        startDetached(drain(), [this](const QString& error) { out.failure({}, error); });
}

void NodeConsole::rejectOverlong(qsizetype bytes) {
    out.failure({}, QStringLiteral("line too long (%1 bytes or more); ignored").arg(bytes));
}

QCoro::Task<> NodeConsole::drain() {
    // The slots connected to quitRequested, and any awaited command, may destroy this console, so
    // self is checked after each emit and each co_await.
    QPointer<NodeConsole> self(this);
    running = true;
    while (!closed && !queue.isEmpty()) {
        const Entry entry = queue.dequeue();
        if (entry.end) {
            emit quitRequested();
            if (!self)
                co_return;
            continue;
        }
        std::optional<Command> command;
        try {
            command = parseCommand(entry.line);
        } catch (const CommandError& e) {
            out.failure({}, e.text());
            continue;
        }
        // When parseCommand returns no command, the line is skipped without any answer or error.
        if (!command)
            continue;

        std::optional<Json> answer;
        QString error;
        // Command errors keep their own text; other exceptions are turned into text by errorText,
        // so one failing command never stops the queue.
        try {
            auto work = execute(*command);
            answer = co_await std::move(work);
        } catch (const CommandError& e) {
            error = e.text();
        } catch (const std::exception& e) {
            error = errorText(e);
        }
        if (!self)
            co_return;
        if (answer)
            out.answer(*command, *answer);
        else
            out.failure(command, error);
        // The "quit" answer ("stopping") is written before quitRequested, so a client always sees
        // the reply to its quit.
        if (answer && command->name == "quit") {
            emit quitRequested();
            if (!self)
                co_return;
        }
    }
    // Reset only when the queue is empty or closed, so the next submit starts a fresh drain.
    running = false;
}

// Synchronous commands return their JSON directly; the others await the node. Names that match
// nothing here throw "unknown command: name", which drain reports as a failure.
QCoro::Task<Json> NodeConsole::execute(const Command& command) {
    const QString& name = command.name;
    if (name == "id")
        co_return identityJson();
    if (name == "peers")
        co_return runPeers();
    if (name == "discovery")
        co_return runDiscovery();
    if (name == "connect") {
        auto task = runConnect(command);
        co_return co_await std::move(task);
    }
    if (name == "send") {
        auto task = runSend(command);
        co_return co_await std::move(task);
    }
    if (name == "history")
        co_return runHistory(command);
    if (name == "chats")
        co_return runChats();
    if (name == "recall") {
        auto task = runRecall(command);
        co_return co_await std::move(task);
    }
    if (name == "delete") {
        auto task = runDelete(command);
        co_return co_await std::move(task);
    }
    if (name == "rename") {
        auto task = runRename(command);
        co_return co_await std::move(task);
    }
    if (name == "block" || name == "unblock") {
        auto task = runBlock(command, name == "block");
        co_return co_await std::move(task);
    }
    if (isGroupCommand(name)) {
        auto task = runGroupCommand(command);
        co_return co_await std::move(task);
    }
    if (name == "relay") {
        auto task = runRelay(command);
        co_return co_await std::move(task);
    }
    if (isFileCommand(name)) {
        auto task = runFileCommand(command);
        co_return co_await std::move(task);
    }
    if (name == "mailbox")
        co_return runMailbox();
    if (name == "help")
        co_return runHelp();
    if (name == "quit")
        co_return Json::object();
    throw CommandError("unknown command: " + name);
}

// ---- commands ----

Json NodeConsole::identityJson() const {
    Json j = Json::object();
    j["id"] = ustr(node.id());
    j["fingerprint"] = ustr(node.fingerprint());
    j["name"] = ustr(node.name());
    j["port"] = node.port();
    j["version"] = ChatNode::appVersion;
    j["profile"] = ustr(profileDir);
    return j;
}

// The fingerprint is derived from the id. Address, port and version are null until the peer has
// reported them, so JSON clients must allow null.
Json NodeConsole::peerJson(const PeerState& peer) const {
    const QString& id = peer.contact.id;
    Json j = Json::object();
    j["id"] = ustr(id);
    j["fingerprint"] = ustr(fingerprint(id));
    j["name"] = ustr(peer.contact.name);
    j["verified"] = peer.contact.nv;
    j["online"] = peer.online();
    j["connected"] = peer.connected();
    j["relay"] = peer.onBridge;
    j["address"] = textOrNull(peer.address);
    j["port"] = peer.port ? Json(*peer.port) : Json(nullptr);
    j["version"] = textOrNull(peer.version);
    j["contact"] = node.isStoredContact(id);
    j["blocked"] = node.isBlocked(id);
    j["unread"] = node.unread(id);
    return j;
}

Json NodeConsole::itemJson(const ChatItem& item) {
    Json j = item.toJson();
    // The signed group document is of no use on a console and can be large.
    j.erase("env");
    return j;
}

// Used for recipients and senders that may not be in the peer table; then the name falls back to
// the fingerprint, and peerLabel shows the fingerprint alone.
Json NodeConsole::brief(const QString& peerId) const {
    Json j = Json::object();
    j["id"] = ustr(peerId);
    j["fingerprint"] = ustr(fingerprint(peerId));
    const auto peer = node.peer(peerId);
    j["name"] = ustr(peer ? peer->contact.name : fingerprint(peerId));
    return j;
}

// The discovery status keys are merged into the top level, which is where discoveryLines reads
// "udp" and "mdns". When discovery is off, only "running" and "heardSelf" are present.
Json NodeConsole::runDiscovery() const {
    Json j = Json::object();
    j["running"] = node.discovery != nullptr;
    j["heardSelf"] = node.heardOwnAnnouncements();
    if (node.discovery) {
        const Json status = node.discovery->status();
        for (const auto& [key, value] : status.items())
            j[key] = value;
    }
    return j;
}

Json NodeConsole::runPeers() const {
    Json list = Json::array();
    for (const auto& peer : node.peers())
        list.push_back(peerJson(*peer));
    return Json{{"peers", list}};
}

// Both arguments are trimmed first. The port must parse as an integer from 1 to 65535, so "0",
// "70000" and "http" are rejected before any connection attempt.
QCoro::Task<Json> NodeConsole::runConnect(const Command& command) {
    const QString host = command.arg("host").trimmed();
    bool ok = false;
    const int port = command.arg("port").trimmed().toInt(&ok);
    if (host.isEmpty())
        throw CommandError(QStringLiteral("host is empty"));
    if (!ok || port < 1 || port > 65535)
        throw CommandError(QStringLiteral("port must be a number from 1 to 65535"));
    auto connecting = node.connectTo(host, port);
    const auto peer = co_await std::move(connecting);
    co_return Json{{"peer", peerJson(*peer)}};
}

QCoro::Task<Json> NodeConsole::runSend(const Command& command) {
    const QString peerId = resolvePeer(command.arg("peer"));
    const QString text = command.arg("text");
    if (peerId == node.id())
        throw CommandError(QStringLiteral("cannot send to this node itself"));
    if (text.trimmed().isEmpty())
        throw CommandError(QStringLiteral("nothing to send"));
    // The receiving node drops longer texts without an answer; refusing them here saves
    // a message that would be sent again for days and never arrive.
    if (text.size() > ChatNode::maxTextLength) {
        throw CommandError(
            QStringLiteral("text is longer than %1 characters").arg(ChatNode::maxTextLength));
    }
    auto sending = node.sendText(peerId, text);
    // The item is read again after the send, because its status may have advanced while awaiting.
    // The copy returned by sendText is used only if the item is no longer found.
    const ChatItem sent = co_await std::move(sending);
    const ChatItem* now = node.find(sent.peer, sent.id);
    co_return Json{{"item", itemJson(now ? *now : sent)}};
}

Json NodeConsole::runHistory(const Command& command) {
    const QString conversationId = resolveConversation(command.arg("peer"));
    // Returns the last n items in their stored order. For example, with 50 items and n = 20, i
    // starts at 30; with 5 items the start is clamped to 0 and all 5 are returned.
    const int n = command.has("n") ? positiveNumber(command.arg("n"), "N") : defaultHistory;
    const QList<ChatItem> items = node.messages(conversationId);
    Json list = Json::array();
    for (qsizetype i = std::max<qsizetype>(0, items.size() - n); i < items.size(); ++i)
        list.push_back(itemJson(items[i]));
    return Json{{"peer", ustr(conversationId)}, {"items", list}};
}

Json NodeConsole::runChats() const {
    const QList<Conversation> rows = node.conversations();
    Json list = Json::array();
    for (const Conversation& row : rows) {
        Json j = Json::object();
        j["id"] = ustr(row.id);
        j["title"] = ustr(row.title());
        j["group"] = bool(row.group);
        j["online"] = row.online();
        j["unread"] = row.unread;
        j["pinned"] = node.settings.pinned.contains(row.id);
        j["muted"] = node.settings.muted.contains(row.id);
        j["last"] = row.last ? itemJson(*row.last) : Json(nullptr);
        list.push_back(j);
    }
    return Json{{"chats", list}};
}

QCoro::Task<Json> NodeConsole::runRecall(const Command& command) {
    const QString conversationId = resolveConversation(command.arg("peer"));
    // resolveItem throws unless the item exists in this conversation, so the pointer found below
    // is non-null.
    const QString itemId = resolveItem(conversationId, command.arg("item"));
    const ChatItem* item = node.find(conversationId, itemId);
    if (!item->out || item->system)
        throw CommandError(QStringLiteral("only messages sent from this node can be recalled"));
    if (item->recalled)
        throw CommandError(QStringLiteral("the message is already recalled"));
    if (!node.canRecall(*item))
        throw CommandError(QStringLiteral("messages older than 24 hours cannot be recalled"));
    auto recalling = node.recall(conversationId, itemId);
    co_await std::move(recalling);
    // The item is looked up again after the await, since the list may have changed meanwhile. The
    // command fails unless the item is still there and marked recalled.
    const ChatItem* after = node.find(conversationId, itemId);
    if (!after || !after->recalled)
        throw CommandError(QStringLiteral("the message could not be recalled"));
    co_return Json{{"peer", ustr(conversationId)}, {"item", ustr(itemId)}};
}

QCoro::Task<Json> NodeConsole::runDelete(const Command& command) {
    const QString conversationId = resolveConversation(command.arg("peer"));
    const QString itemId = resolveItem(conversationId, command.arg("item"));
    auto deleting = node.deleteLocally(conversationId, itemId);
    co_await std::move(deleting);
    co_return Json{{"peer", ustr(conversationId)}, {"item", ustr(itemId)}};
}

QCoro::Task<Json> NodeConsole::runRename(const Command& command) {
    const QString name = command.arg("name").trimmed();
    if (name.isEmpty())
        throw CommandError(QStringLiteral("the name is empty"));
    auto renaming = node.rename(name);
    co_await std::move(renaming);
    // The answer reports the node's name after renaming, not the argument as given.
    co_return Json{{"name", ustr(node.name())}};
}

QCoro::Task<Json> NodeConsole::runBlock(const Command& command, bool block) {
    const QString peerId = resolvePeer(command.arg("peer"));
    if (peerId == node.id())
        throw CommandError(QStringLiteral("cannot block this node itself"));
    // Comparing the state before and after gives "changed". Blocking an already blocked peer
    // succeeds with changed false, which the text form shows as "(unchanged)".
    const bool before = node.isBlocked(peerId);
    auto changing = block ? node.block(peerId) : node.unblock(peerId);
    co_await std::move(changing);
    const bool after = node.isBlocked(peerId);
    co_return Json{{"peer", ustr(peerId)},
                   {"fingerprint", ustr(fingerprint(peerId))},
                   {"blocked", after},
                   {"changed", before != after}};
}

Json NodeConsole::runHelp() {
    Json list = Json::array();
    for (const CommandSpec& spec : commandSpecs())
        list.push_back({{"usage", ustr(spec.usage())}, {"summary", ustr(spec.summary)}});
    return Json{{"commands", list}};
}

// ---- names of peers and items ----

QString NodeConsole::resolvePeer(const QString& text) const {
    // Input is lowercased, so ids and fingerprints match without regard to case. Whatever isPeerId
    // accepts is returned as it is, without checking that the peer is known.
    const QString given = text.trimmed();
    QString key = given.toLower();
    if (isPeerId(key))
        return key;
    static const QRegularExpression fingerprintForm(
        QStringLiteral("^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$"));
    static const QRegularExpression prefixForm(QStringLiteral("^[0-9a-f]{4,39}$"));
    // A dashed fingerprint such as "abcd-1234-ef56" loses its dashes and becomes the 12-character
    // prefix "abcd1234ef56". A bare 4 to 39 hex character prefix is searched as given; anything
    // else is rejected.
    if (fingerprintForm.match(key).hasMatch())
        key.remove('-');
    else if (!prefixForm.match(key).hasMatch())
        throw CommandError("not a peer id, id prefix or fingerprint: " + given);

    // Candidates come from the peer table and from non-group conversation ids, so a peer known
    // only from stored history still resolves. The set counts an id present in both sources once.
    QSet<QString> matches;
    for (const auto& peer : node.peerTable.all()) {
        if (peer->contact.id.startsWith(key))
            matches.insert(peer->contact.id);
    }
    for (const QString& id : node.chatIds()) {
        if (!isGroupConversation(id) && id.startsWith(key))
            matches.insert(id);
    }
    if (matches.isEmpty())
        throw CommandError("unknown peer: " + given);
    if (matches.size() > 1)
        throw CommandError(
            QStringLiteral("ambiguous peer: %1 matches %2 peers").arg(given).arg(matches.size()));
    return *matches.begin();
}

QString NodeConsole::resolveConversation(const QString& text) const {
    const QString given = text.trimmed();
    if (isGroupConversation(given)) {
        // The first two characters of a group conversation id are dropped to look the group up in
        // the store. An existing conversation with that id is accepted even when the group is not
        // stored.
        if (node.store->groups.contains(given.mid(2)) || node.chatIds().contains(given))
            return given;
        throw CommandError("unknown group conversation: " + given);
    }
    return resolvePeer(given);
}

QString NodeConsole::resolveItem(const QString& conversationId, const QString& text) const {
    const QString given = text.trimmed();
    const QString key = given.toLower();
    const QList<ChatItem> items = node.messages(conversationId);
    QStringList matches;
    for (const ChatItem& item : items) {
        // An exact match wins at once, even when other ids also start with the same text.
        if (item.id == key)
            return item.id;
        if (key.size() >= minPrefix && item.id.startsWith(key))
            matches << item.id;
    }
    if (matches.isEmpty())
        throw CommandError("unknown message: " + given);
    if (matches.size() > 1)
        throw CommandError(QStringLiteral("ambiguous message: %1 matches %2 messages")
                               .arg(given)
                               .arg(matches.size()));
    return matches.front();
}

// ---- events ----

void NodeConsole::seedStatuses() {
    // Only tracked outgoing texts that are not yet delivered are recorded; delivered ones never
    // produce later status events.
    for (const QString& conversationId : node.chatIds()) {
        for (const ChatItem& item : node.messages(conversationId)) {
            if (tracked(item) && item.status != MessageStatus::delivered)
                statuses.insert(statusKey(conversationId, item.id), item.status);
        }
    }
}

void NodeConsole::onIncoming(const ChatItem& item) {
    Json e = Json::object();
    e["event"] = "incoming";
    // In a group item the author is the sender; for a direct message the peer is. A sender that is
    // itself a group id is shown by id only.
    const QString from = item.author.value_or(item.peer);
    e["from"] = isGroupConversation(from) ? Json{{"id", ustr(from)}} : brief(from);
    e["item"] = itemJson(item);
    if (const std::optional<QString> via = node.arrivedThrough(item.peer, item.id))
        e["via"] = brief(*via);
    out.event(e);
}

void NodeConsole::onItemChanged(const QString& conversationId, const QString& itemId) {
    const QString key = statusKey(conversationId, itemId);
    const ChatItem* item = node.find(conversationId, itemId);
    // An item that is gone or no longer tracked (recalled, for example) drops its entry without an
    // event.
    if (!item || !tracked(*item)) {
        statuses.remove(key);
        return;
    }
    const auto known = statuses.constFind(key);
    if (known == statuses.constEnd()) {
        // A text written from now on starts pending; anything else seen for the first
        // time (an old delivered text being touched) is not a delivery step.
        if (item->status == MessageStatus::pending)
            statuses.insert(key, item->status);
        return;
    }
    // Events fire only on an actual change between known statuses. Pending to delivered emits one
    // status event and removes the entry, so the map only holds undelivered texts.
    if (*known == item->status)
        return;
    if (item->status == MessageStatus::delivered)
        statuses.remove(key);
    else
        statuses.insert(key, item->status);

    Json e = Json::object();
    e["event"] = "status";
    e["item"] = ustr(itemId);
    e["status"] = ustr(toString(item->status));
    e["to"] = isGroupConversation(conversationId) ? Json{{"id", ustr(conversationId)}}
                                                  : brief(conversationId);
    out.event(e);
}

void NodeConsole::comparePeer(const PeerState& peer) {
    const QString& id = peer.contact.id;
    const PeerView now{peer.online(), peer.connected()};
    // An id not seen before compares against a default-constructed PeerView; only a change in
    // online or connected emits a presence event.
    const PeerView before = peerViews.value(id);
    peerViews.insert(id, now);
    if (now.online == before.online && now.connected == before.connected)
        return;
    Json e = Json::object();
    e["event"] = "presence";
    e["peer"] = peerJson(peer);
    out.event(e);
}

void NodeConsole::onPeerChanged(const QString& peerId) {
    if (const auto peer = node.peer(peerId))
        comparePeer(*peer);
    else
        peerViews.remove(peerId);
}

// Runs on the node's general change signal, so progress, relay and presence are all checked each
// time. Peers that left the table are pruned from peerViews only when the map is larger than the
// table.
void NodeConsole::onChanges() {
    reportProgress();
    reportRelay();
    for (const auto& peer : node.peerTable.snapshot())
        comparePeer(*peer);
    if (peerViews.size() > node.peerTable.size()) {
        for (auto it = peerViews.begin(); it != peerViews.end();) {
            if (node.peerTable.contains(it.key()))
                ++it;
            else
                it = peerViews.erase(it);
        }
    }
    const auto error = node.storageError();
    // A storage event is emitted only when the error text changes, including going back to none,
    // which prints "** storage ok".
    if (error != lastStorageError) {
        lastStorageError = error;
        out.event(Json{{"event", "storage"}, {"error", textOrNull(error)}});
    }
}

}  // namespace velorin
