#pragma once

// ChatNode: the engine of one running program. It owns the node's identity, its store,
// the peer table with at most one open secure channel per peer, discovery, the relay
// client and every background schedule. Its operations are grouped by concern across
// the chat_node*.cpp files: lifecycle (chat_node.cpp), peers and connections
// (chat_node_peers.cpp), messaging (chat_node_messaging.cpp) and the subsystems that
// plug into it (files, groups, relay mailbox, avatars, calls).
//
// Everything runs on the one event loop; operations that wait are QCoro tasks and
// interleave only at their co_awaits. After every wait an operation re-checks that
// the node still exists and is not stopped before it touches state.

#include "bridge_client.h"
#include "file_transfer.h"
#include "media.h"
#include "models.h"
#include "search.h"
#include "settings.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QSet>
#include <QString>
#include <QStringList>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace velorin {

class ChatNode;
class ChatStore;
class Discovery;
class Group;
class GroupMessage;
class Identity;
class SecureChannel;
class Transport;
struct Announcement;
struct ChannelMessage;

// One connection attempt to a peer; every caller that asks while it runs shares it.
struct ConnectAttempt {
    bool done = false;
    std::shared_ptr<SecureChannel> result;  // null when the attempt failed

    // Completes the attempt and resumes every waiting caller.
    void finish(std::shared_ptr<SecureChannel> channel);

    struct Awaiter {
        ConnectAttempt* attempt;
        bool await_ready() const noexcept { return attempt->done; }
        void await_suspend(std::coroutine_handle<> h) { attempt->waiters.push_back(h); }
        std::shared_ptr<SecureChannel> await_resume() const { return attempt->result; }
    };
    Awaiter operator co_await() { return Awaiter{this}; }

    std::vector<std::coroutine_handle<>> waiters;
};

// The peer table: peer id -> PeerState in insertion order. Entries are shared so that
// an operation that waits keeps a valid state even if the peer is deleted meanwhile.
class PeerTable {
public:
    std::shared_ptr<PeerState> find(const QString& id) const { return index.value(id); }
    bool contains(const QString& id) const { return index.contains(id); }
    // Adds the state under its contact id (replacing an entry with the same id in place).
    void insert(std::shared_ptr<PeerState> state);
    void remove(const QString& id);
    qsizetype size() const { return qsizetype(order.size()); }
    bool empty() const { return order.empty(); }
    // The entries in insertion order. Loops that may add or remove peers iterate a copy.
    const std::vector<std::shared_ptr<PeerState>>& all() const { return order; }
    std::vector<std::shared_ptr<PeerState>> snapshot() const { return order; }

private:
    std::vector<std::shared_ptr<PeerState>> order;
    QHash<QString, std::shared_ptr<PeerState>> index;
};

// Choices a program or a test makes when it builds a node.
struct NodeOptions {
    // Run LAN discovery (UDP announcements and mDNS). Tests on loopback turn it off.
    bool discovery = true;
    // Where the TCP listener binds; every IPv4 interface unless a test narrows it.
    QHostAddress listenAddress = QHostAddress(QHostAddress::AnyIPv4);
    // Makes the relay client; null means the production client (makeBridgeClient).
    BridgeClientFactory bridgeFactory;
};

// Where one profile keeps its files.
struct ProfileLayout {
    QString profileDir;    // application-support folder + "default" or "profile-<name>"
    QString identityFile;  // profileDir/identity.json
    QString dataDir;       // profileDir/data
    QString receivedDir;   // Downloads/"Velorin" or "Velorin (<name>)"
};

// What startNode needs beyond the platform's defaults (all optional).
struct StartOptions {
    // The profile name; none reads VELORIN_PROFILE.
    std::optional<QString> profileName;
    // The application-support folder; none asks the platform.
    std::optional<QString> appDataDir;
    // The Downloads folder; none asks the platform. An empty text means "not available".
    std::optional<QString> downloadsDir;
    // The host name for the default display name; none asks the platform.
    std::optional<QString> hostName;
    NodeOptions node;
};

// The value of VELORIN_PROFILE, or the empty text.
QString profile();
// The layout of profile `name` under `appDataDir`; a missing or empty `downloadsDir`
// puts received files under profileDir/downloads.
ProfileLayout profileLayout(const QString& name, const QString& appDataDir,
                            const std::optional<QString>& downloadsDir);
// The host name up to its first "." (whole when it has none), plus " (<name>)" for a
// named profile.
QString defaultDisplayName(const QString& hostName, const QString& profileName);
// Builds and starts the node of the chosen profile: identity, store, log, settings,
// then ChatNode::start. Errors propagate.
QCoro::Task<std::unique_ptr<ChatNode>> startNode(StartOptions options = {});

class ChatNode : public QObject {
    Q_OBJECT
public:
    // ---- constants ----
    static constexpr int discoveryPort = 45821;
    static constexpr const char* discoveryGroup = "239.255.43.21";
    static constexpr const char* appVersion = "0.14.4";
    static constexpr qint64 pingAfter = 30'000;     // ms of silence before a ping
    static constexpr qint64 silenceLimit = 90'000;  // ms of silence before closing
    static constexpr int tickInterval = 2000;       // ms

    // Peers and connections.
    static constexpr int maxUnverifiedPeers = 2000;
    static constexpr int announcementsPerWindow = 120;
    static constexpr qint64 announcementWindow = 60'000;
    static constexpr int maxAnnounceCounts = 4096;
    static constexpr qint64 presenceTime = 8000;
    static constexpr qint64 autoConnectPause = 10'000;
    static constexpr int connectTimeoutFresh = 3000;
    static constexpr int connectTimeoutStale = 1000;
    static constexpr int connectTimeoutManual = 5000;

    // Messaging.
    static constexpr int maxTextLength = 8192;  // UTF-16 code units
    static constexpr qint64 outboxAge = 7LL * 24 * 3600 * 1000;
    static constexpr qint64 recallLimit = 24LL * 3600 * 1000;
    static constexpr int notifyDelay = 150;  // ms

    ChatNode(QString receivedDir, std::shared_ptr<Identity> identity, QString identityFile,
             AppSettings settings, std::unique_ptr<ChatStore> store, NodeOptions options = {},
             QObject* parent = nullptr);
    ~ChatNode() override;

    // ---- state, in declaration order ----
    std::shared_ptr<Identity> identity;
    std::unique_ptr<ChatStore> store;
    QString receivedDir;
    QString identityFile;
    // The one settings object; applySettings copies into it, so references stay valid.
    AppSettings settings;
    PeerTable peerTable;
    // conversation id -> positive unread count; memory only.
    QHash<QString, int> unreadCounts;
    std::optional<QString> ownAvatarHash;
    std::optional<BridgeState> lastBridgeState;
    int tickCount = 0;
    QRandomGenerator random;
    std::unique_ptr<QTcpServer> listener;
    std::unique_ptr<Discovery> discovery;
    std::unique_ptr<BridgeClient> bridge;
    std::unique_ptr<QTimer> tickTimer;
    std::unique_ptr<QTimer> notifyTimer;
    bool stopped = false;
    struct AnnounceCount {
        int count = 0;
        qint64 since = 0;  // ms
    };
    QHash<QString, AnnounceCount> announceCounts;
    NodeOptions options;

    // ---- lifecycle (chat_node.cpp) ----
    QCoro::Task<> start();
    // Never fails; a second call does nothing.
    QCoro::Task<> stop();
    // The 2-second duties; public so tests call it after moving the clock.
    void onTick();
    void checkConnections();
    void syncGroupsDue();
    qint64 groupSyncDelay(int openChannels);
    QCoro::Task<> applySettings(AppSettings next);
    QCoro::Task<> refreshNetwork();

    QString id() const;
    QString fingerprint() const;
    QString name() const;
    // The TCP port of the listener (0 before start).
    int port() const;
    std::optional<QString> storageError() const;
    QString bridgeWhere() const;

    // The conversation's items in stored order without hidden recall markers.
    QList<ChatItem> messages(const QString& conversationId) const;
    // Every conversation id the store holds (group and one-to-one), in store order.
    QStringList chatIds() const;
    // The newest entry of a conversation that is not a hidden marker.
    std::optional<ChatItem> lastItem(const QString& conversationId) const;
    // The item with `itemId` in the conversation, searching from the newest end. The
    // pointer is valid until the conversation's list changes.
    ChatItem* find(const QString& conversationId, const QString& itemId);

    void notify();
    // The store must write this item; listeners learn of the change.
    void changed(const ChatItem& item);
    // Runs `operation`; a failure is logged as "Lỗi khi <what>: <error>" and swallowed.
    QCoro::Task<> guard(QString what, std::function<QCoro::Task<>()> operation);
    // Starts `operation` without waiting; a failure is logged like guard's.
    void startGuarded(const QString& what, QCoro::Task<> operation);

    // Relay client lifecycle.
    QCoro::Task<> startBridge();
    QCoro::Task<> stopBridge();
    void onBridgeChanged();

    // ---- peers and connections (chat_node_peers.cpp) ----
    // The peer with `id`, or null.
    std::shared_ptr<PeerState> peer(const QString& id) const;
    // Finds or creates the peer and applies the name (see claimableName). May give a
    // state outside the table when the table is full and the source is unverified.
    std::shared_ptr<PeerState> peer(const QString& id, const std::optional<QString>& name,
                                    bool verified = false, bool viaRelay = false);
    QString claimableName(const QString& id, const QString& cleanedName) const;
    bool isStoredContact(const QString& id) const;
    // The peer's contact record is the live one; these copy it into the store's contacts
    // when the peer is a stored contact (saveContact also marks contacts dirty).
    void saveContact(const PeerState& peer);
    void mirrorContact(const PeerState& peer);
    void keepAsContact(const QString& id);
    void unremove(const QString& id);
    // Throws std::invalid_argument("Invalid contact") for a bad or own id.
    void addContact(const QString& id, const QString& name);
    // Connects to an address the user typed; errors reach the caller.
    QCoro::Task<std::shared_ptr<PeerState>> connectTo(QString host, int port);
    QCoro::Task<> rename(QString name);

    QCoro::Task<std::shared_ptr<SecureChannel>> ensureConnected(QString peerId);
    void maybeAutoConnect(const std::shared_ptr<PeerState>& peer);
    std::shared_ptr<SecureChannel> registerChannel(std::shared_ptr<SecureChannel> channel);
    QCoro::Task<> afterConnect(std::shared_ptr<PeerState> peer,
                               std::shared_ptr<SecureChannel> channel);
    void onChannelClosed(const std::shared_ptr<PeerState>& peer,
                         const std::shared_ptr<SecureChannel>& channel);
    void onIncomingSocket(QTcpSocket* socket);
    void onBridgeSession(const QString& peerId, Transport* transport);
    void onAnnouncement(const Announcement& announcement);
    bool announcementAllowed(const QString& address);
    static bool isHexDigest(const QString& text);

    bool isBlocked(const QString& id) const;
    QStringList blocked() const { return settings.blocked; }
    QCoro::Task<> block(QString id);
    QCoro::Task<> unblock(QString id);
    QCoro::Task<> stopBlockedPeer(QString id);
    bool isKnown(const QString& id) const;
    bool isStranger(const QString& id) const;
    bool isLocalPeer(const PeerState& peer) const;
    bool isLocalPeer(const PeerState& peer, const std::shared_ptr<SecureChannel>& channel) const;
    bool policyAllows(const QString& id) const;
    bool mayReachMe(const QString& id) const;
    bool mayReachMeOver(const PeerState& peer, const std::shared_ptr<SecureChannel>& channel) const;
    bool canContact(const QString& id) const;
    bool isMuted(const QString& conversationId) const;

    // ---- messaging (chat_node_messaging.cpp) ----
    QCoro::Task<> onMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                            ChannelMessage message);
    QCoro::Task<> handleMessage(std::shared_ptr<PeerState> peer,
                                std::shared_ptr<SecureChannel> channel, ChannelMessage message);

    QCoro::Task<ChatItem> sendText(QString peerId, QString text);
    // Sends "msg" for `item`; true when it was written. A failure closes the channel.
    QCoro::Task<bool> sendTextItem(std::shared_ptr<SecureChannel> channel, ChatItem item);
    QCoro::Task<> flushOutbox(QString peerId, std::shared_ptr<SecureChannel> channel);
    bool needsSending(const ChatItem& item) const;
    bool hasOutbox(const QString& conversationId) const;
    QCoro::Task<> trySend(QString peerId, Json message);
    QCoro::Task<> retry(QString conversationId, QString itemId);

    void addItem(const ChatItem& item);
    static qint64 parseTs(const Json& value);
    bool canRecall(const ChatItem& item) const;
    QCoro::Task<> recall(QString conversationId, QString itemId);
    void markRecalled(ChatItem& item);
    bool wasRecalled(const QString& conversationId, const QString& itemId) const;
    QCoro::Task<> deleteLocally(QString conversationId, QString itemId);

    int unread(const QString& conversationId) const;
    int totalUnread() const;
    void markRead(const QString& conversationId);
    void markUnread(const QString& conversationId);
    void emitIncoming(const ChatItem& item);
    void notifyThrottled();

    // ---- conversation list and search (chat_node_list.cpp) ----
    // The sidebar's rows: every person not removed and every group, without hidden rows
    // that hold nothing, ordered (pinned, latest activity, online, title).
    QList<Conversation> conversations() const;
    // Every person not removed: online first, then latest activity, then name.
    QList<std::shared_ptr<PeerState>> peers() const;
    bool isPinned(const QString& conversationId) const;
    bool isHidden(const QString& conversationId) const;
    // Switch a flag on or off and save the settings; a failed save reaches the caller
    // after the change has been made in memory.
    QCoro::Task<> setPinned(QString conversationId, bool on);
    QCoro::Task<> setMuted(QString conversationId, bool on);
    QCoro::Task<> setHidden(QString conversationId, bool on);
    QCoro::Task<> setFlag(QStringList AppSettings::*list, QString conversationId, bool on);
    // Forgets the conversation's history here (the other side keeps its copy); for a
    // person also the person, until they are added again or write.
    QCoro::Task<> deleteConversation(QString conversationId);
    // Every stored item whose text or file name holds the folded query, newest first,
    // at most 60; a query shorter than two characters finds nothing.
    QList<SearchHit> search(const QString& query) const;
    bool heardOwnAnnouncements() const;
    // Versions of the online peers with their counts, largest count first.
    QList<QPair<QString, int>> versionsAround() const;
    // The newest version an online peer runs that is newer than this one.
    std::optional<QString> newerVersionAround() const;
    // Writes the conversation's transcript to `file`; gives the written file's path.
    QCoro::Task<QString> exportConversation(QString conversationId, QString file);
    QList<MediaEntry> media(const QString& conversationId, MediaKind kind) const;

    // ---- later subsystems (entry points the node calls; chat_node_pending.cpp until
    // their own files take them over) ----
    // File transfer (chat_node_files.cpp).
    FileTransfers transfers;
    // Offers the file at `path` to the peer; gives the new item. Throws when the file
    // cannot be read.
    QCoro::Task<ChatItem> sendFile(QString peerId, QString path);
    // Accepts (or resumes) an offered file; false when it was not accepted (no such
    // incoming file, or no channel to the peer). Concurrent calls share one accept.
    QCoro::Task<bool> acceptFile(QString peerId, QString fileId);
    QCoro::Task<bool> acceptNow(QString peerId, QString fileId);
    QCoro::Task<> declineFile(QString peerId, QString fileId);
    QCoro::Task<> onOffer(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                          Json message);
    // Opens the part file of an incoming item for `channel` (resuming from its length).
    QCoro::Task<std::shared_ptr<IncomingTransfer>> openIncoming(
        ChatItem item, std::shared_ptr<SecureChannel> channel);
    void restartIncoming(IncomingTransfer& transfer);
    void failIncoming(const std::shared_ptr<IncomingTransfer>& transfer, FailIncoming how = {});
    QCoro::Task<> finishIncoming(std::shared_ptr<IncomingTransfer> transfer,
                                 std::optional<QString> sha256);
    QCoro::Task<> sendFileData(std::shared_ptr<SecureChannel> channel, ChatItem item, qint64 from);
    QCoro::Task<> streamFile(std::shared_ptr<SecureChannel> channel, ChatItem item, qint64 from);
    QString partFilePath(const QString& fileId) const;
    void failStalledTransfers();
    QCoro::Task<> prunePartialFiles();
    QCoro::Task<> resumeIncomingFiles(QString peerId);
    QCoro::Task<> sendOffer(std::shared_ptr<SecureChannel> channel, ChatItem item);
    QCoro::Task<> cancelTransfer(QString conversationId, QString itemId);
    void forgetCancel(const QString& itemId);
    void failIncomingOn(const std::shared_ptr<SecureChannel>& channel);
    QCoro::Task<> closeIncomingFiles();
    QCoro::Task<> onFileMessage(std::shared_ptr<PeerState> peer,
                                std::shared_ptr<SecureChannel> channel, Json message);
    QCoro::Task<> onChunk(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                          QString fileId, QByteArray data);
    // Group conversations: see the group section below.
    // ---- group conversations (chat_node_groups.cpp; files: chat_node_group_files.cpp) ----
    // Groups accepted from the network (local creation is not limited).
    static constexpr int maxGroups = 500;
    // The signed items of a conversation that reconciliation offers and asks for.
    static constexpr int groupWindow = 500;

    // Creates a group of this node and `memberIds` (version 1, signed here) and pushes it
    // to every member. An empty name becomes "Nhóm mới".
    QCoro::Task<std::shared_ptr<const Group>> createGroup(QString name, QStringList memberIds);
    // Change a stored group of which this node is a member (otherwise nothing happens):
    // each signs the next version and pushes it to the old and the new members.
    QCoro::Task<> renameGroup(QString groupId, QString name);
    QCoro::Task<> addGroupMembers(QString groupId, QStringList peerIds);
    // Only the creator removes others; anyone may remove itself.
    QCoro::Task<> removeGroupMember(QString groupId, QString peerId);
    QCoro::Task<> leaveGroup(QString groupId);
    // Signs and posts a text; none when the group is not stored or this node is not a
    // member. Throws FormatError("Malformed group message") for a text over 8192 units.
    QCoro::Task<std::optional<ChatItem>> sendGroupText(QString groupId, QString text);
    std::shared_ptr<const Group> group(const QString& groupId) const;
    QList<std::shared_ptr<const Group>> groups() const;
    // The own display name, a known peer's name, else the fingerprint.
    QString memberName(const QString& peerId) const;
    bool isActiveGroup(const Group& group) const;

    QCoro::Task<> updateGroup(std::shared_ptr<const Group> old,
                              QList<QPair<QString, QString>> members, QString name);
    // Sends "ginfo" to every recipient but this node, each in the background.
    void broadcastGroup(const Group& group, const QStringList& recipients);
    // Stores `group` (replacing `previous`) and adds the notices of what changed.
    void applyGroup(std::shared_ptr<const Group> group, std::shared_ptr<const Group> previous);
    // Pushes a signed message to every reachable member, each in the background.
    void postGroupMessage(const Group& group, const GroupMessage& message, const ChatItem& item);
    // The signed items of the group's conversation in order, the last groupWindow of them.
    QList<ChatItem> recentGroupMessages(const Group& group) const;
    // The first 16 hex digits of SHA-256 over the window's ids, sorted and joined.
    static QString groupDigest(const QList<ChatItem>& window);
    // Versions this node replaced during this run, oldest first (at most 16 per group).
    QHash<QString, QList<std::shared_ptr<const Group>>> groupHistory;
    // Brings a peer that holds `peerVersion` to `current`: "ginfo" with the remembered
    // versions it needs first, then `current`, leaving out what it would refuse.
    QCoro::Task<> sendGroupVersionsSince(std::shared_ptr<SecureChannel> channel,
                                         std::shared_ptr<const Group> current,
                                         Group peerVersion);
    QCoro::Task<> sendGroupSync(std::shared_ptr<SecureChannel> channel,
                                std::shared_ptr<const Group> group, bool request);
    // Reconciles every group shared with the peer: digests when allowed, else the
    // document and the list of held items.
    QCoro::Task<> syncGroupsWith(std::shared_ptr<PeerState> peer,
                                 std::shared_ptr<SecureChannel> channel, bool full);
    QCoro::Task<> onGroupMessage(std::shared_ptr<PeerState> peer,
                                 std::shared_ptr<SecureChannel> channel, Json message);
    QCoro::Task<> recallInGroup(QString conversationId, QString itemId);
    QCoro::Task<> onGroupInfo(std::shared_ptr<PeerState> peer,
                              std::shared_ptr<SecureChannel> channel, const Json& message);
    QCoro::Task<> onGroupDigest(std::shared_ptr<PeerState> peer,
                                std::shared_ptr<SecureChannel> channel, const Json& message);
    QCoro::Task<> onGroupSync(std::shared_ptr<PeerState> peer,
                              std::shared_ptr<SecureChannel> channel, const Json& message);
    QCoro::Task<> onGroupPost(std::shared_ptr<PeerState> peer,
                              std::shared_ptr<SecureChannel> channel, const Json& message);
    // Sends `message`; false when it could not be sent (reconciliation repairs the loss).
    static QCoro::Task<bool> sendBestEffort(std::shared_ptr<SecureChannel> channel, Json message);
    QCoro::Task<> sendMissingItems(std::shared_ptr<SecureChannel> channel, QString groupId,
                                   QList<Envelope> missing, bool answerWithList);

    // Group files: announced by a signed message, fetched from any member holding a copy.
    // Posts the file at `path`; none when the group is not stored or this node is not a
    // member. Throws when the file cannot be read.
    QCoro::Task<std::optional<ChatItem>> sendGroupFile(QString groupId, QString path);
    // Starts fetching an offered or failed group file: the author first, then members
    // with an open channel, then the others.
    QCoro::Task<> downloadGroupFile(QString groupId, QString fileId);
    QCoro::Task<> nextGroupHolder(ChatItem item);
    QCoro::Task<> onGroupFileGet(std::shared_ptr<PeerState> peer,
                                 std::shared_ptr<SecureChannel> channel, const Json& message);
    // True when this node holds the complete file of the item.
    bool canServe(const ChatItem* item) const;
    QCoro::Task<> serveGroupFile(QString peerId, std::shared_ptr<SecureChannel> channel,
                                 ChatItem item, qint64 from);
    QCoro::Task<> streamGroupFile(QString key, std::shared_ptr<SharedOperation<bool>> stream,
                                  std::shared_ptr<SecureChannel> channel, ChatItem item,
                                  qint64 from);
    // Lower-case hex SHA-256 of the file's content, read as a stream.
    QCoro::Task<QString> hashFile(QString path);

    // Relay mailbox (chat_node_relay.cpp): texts for people who are offline, sealed for
    // them and kept by up to three other nodes until they connect.
    static constexpr int relaysPerItem = 3;
    static constexpr qint64 relayAge = 7LL * 24 * 3600 * 1000;  // ms
    static constexpr int maxRelayEnvelopes = 200;               // per recipient
    static constexpr int maxRelayRecipients = 200;
    // "<item id>@<relay id>" of pending texts already handed to that relay this run.
    QSet<QString> relayedVia;
    // Texts that arrived through another node this run: "<conversation id>/<item id>" ->
    // the id of the node that handed them over.
    QHash<QString, QString> mailboxArrivals;
    QCoro::Task<> relayPendingTo(QString peerId);
    void pruneRelayQueues();
    QCoro::Task<> deliverQueuedTo(std::shared_ptr<PeerState> peer,
                                  std::shared_ptr<SecureChannel> channel);
    QCoro::Task<> onRelayMessage(std::shared_ptr<PeerState> peer,
                                 std::shared_ptr<SecureChannel> channel, Json message);
    // Opens and files one envelope addressed to this node, handed over by `peer`.
    QCoro::Task<> acceptSealed(std::shared_ptr<PeerState> peer,
                               std::shared_ptr<SecureChannel> channel, Json envelope);
    // The node that handed this text over, when it arrived through the mailbox this run.
    std::optional<QString> arrivedThrough(const QString& conversationId,
                                          const QString& itemId) const;
    // Avatars (chat_node_avatar.cpp).
    static constexpr qsizetype maxAvatarBytes = 524288;
    static constexpr qsizetype maxAvatarText = 699054;
    static constexpr qint64 avatarAnswerPause = 5000;  // ms
    struct AvatarRequest {
        qint64 at = 0;  // ms
        std::optional<QString> hash;
    };
    // peer id -> when this node last sent its picture there, and which.
    QHash<QString, AvatarRequest> avatarRequests;
    // Sets (PNG bytes) or removes (none or empty) the own picture; a picture over
    // 512 KiB changes nothing.
    QCoro::Task<> setAvatar(std::optional<QByteArray> png);
    // The picture file to show for a conversation, or none.
    std::optional<QString> avatarFor(const QString& conversationId) const;
    static QString avatarHashOf(QByteArrayView bytes);
    QString cachedAvatarFile(const QString& peerId) const;
    QString myAvatarFile() const;
    QCoro::Task<> loadOwnAvatarHash();
    QCoro::Task<> syncAvatar(std::shared_ptr<PeerState> peer,
                             std::shared_ptr<SecureChannel> channel,
                             std::optional<QString> avatarHash);
    QCoro::Task<> onAvatarMessage(std::shared_ptr<PeerState> peer,
                                  std::shared_ptr<SecureChannel> channel, Json message);
    // Calls.
    QCoro::Task<> onCallMessage(std::shared_ptr<PeerState> peer,
                                std::shared_ptr<SecureChannel> channel, Json message);
    void endCallOnPeerLost(const QString& peerId);
    QCoro::Task<> declineCallWith(QString peerId);

signals:
    // Something observable may have changed.
    void changes();
    // An item the user may be told about (not muted, author not blocked).
    void incoming(const velorin::ChatItem& item);
    // One item was added or changed (status, recall, file state ...).
    void itemChanged(const QString& conversationId, const QString& itemId);
    // One item was removed from its conversation.
    void itemRemoved(const QString& conversationId, const QString& itemId);
    // A peer's presence, connection or name changed.
    void peerChanged(const QString& peerId);

private:
    friend struct ChatNodeAccess;

    void storeContact(const PeerState& peer);
    static void closeChannel(const std::shared_ptr<SecureChannel>& channel);
    QCoro::Task<> consume(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel);
    QCoro::Task<> runAttempt(std::shared_ptr<PeerState> peer,
                             std::shared_ptr<ConnectAttempt> attempt, bool relayRoute);
    QCoro::Task<> acceptSocket(QTcpSocket* socket);
    QCoro::Task<> acceptBridgeSession(QString peerId, Transport* transport);
    QCoro::Task<bool> persisted();
    QCoro::Task<> handleText(std::shared_ptr<PeerState> peer,
                             std::shared_ptr<SecureChannel> channel, Json message);
    QCoro::Task<> handleRecall(std::shared_ptr<PeerState> peer,
                               std::shared_ptr<SecureChannel> channel, Json message);
    bool streamsClosed = false;
    // Folded texts kept between searches, so that a search only folds what changed.
    mutable SearchIndex searchIndex;
};

}  // namespace velorin
