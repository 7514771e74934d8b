#pragma once

// The command interpreter of the headless node. It runs the commands of one input
// stream strictly one after another (each answer is printed before the next command
// starts, so answers come in command order) and reports on its own what happens in
// between: incoming items, peers that come, go, connect or disconnect, delivery
// status changes of sent texts and storage trouble.

#include "call_controller.h"
#include "console_command.h"
#include "console_output.h"
#include "media_source.h"
#include "models.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

namespace velorin {

class ChatNode;
class Group;

class NodeConsole : public QObject {
    Q_OBJECT

public:
    // `profileDir` is shown by `id`; the node must outlive the console.
    NodeConsole(ChatNode& node, ConsoleOutput& output, QString profileDir,
                media::SourceMode mediaSource = media::SourceMode::devices,
                QObject* parent = nullptr);
    ~NodeConsole() override;

    // Queues one input line; it runs after every line queued before it.
    void submit(const QString& line);
    // Queues the end of input: once the lines before it have run, quitRequested fires.
    void submitEnd();
    // Reports a line that was too long to be read as a command.
    void rejectOverlong(qsizetype bytes);
    // Stops running queued commands (the node is being stopped).
    void close() { closed = true; }

    // The JSON objects the console prints (also the start line's content).
    Json identityJson() const;
    Json peerJson(const PeerState& peer) const;
    static Json itemJson(const ChatItem& item);

    // Finds a peer id from a full id, an unambiguous id prefix (4 hex digits or more) or
    // a fingerprint; throws CommandError.
    QString resolvePeer(const QString& text) const;
    // As resolvePeer, but also takes a group conversation id ("g_" + group id).
    QString resolveConversation(const QString& text) const;
    // Finds an item of the conversation by its id or an unambiguous prefix of it.
    QString resolveItem(const QString& conversationId, const QString& text) const;

signals:
    // `quit` ran, or the input ended.
    void quitRequested();

private:
    struct Entry {
        QString line;
        bool end = false;
    };
    struct PeerView {
        bool online = false;
        bool connected = false;
    };

    QCoro::Task<> drain();
    QCoro::Task<Json> execute(const Command& command);
    QCoro::Task<Json> runConnect(const Command& command);
    QCoro::Task<Json> runSend(const Command& command);
    Json runHistory(const Command& command);
    Json runPeers() const;
    Json runDiscovery() const;
    Json runChats() const;
    QCoro::Task<Json> runRecall(const Command& command);
    QCoro::Task<Json> runDelete(const Command& command);
    QCoro::Task<Json> runRename(const Command& command);
    QCoro::Task<Json> runBlock(const Command& command, bool block);
    static Json runHelp();
    // The envelopes this node keeps for others (console_relay_mailbox.cpp).
    Json runMailbox() const;

    // The relay (console_bridge.cpp).
    Json relayJson() const;
    QCoro::Task<Json> runRelay(const Command& command);
    void reportRelay();
    QString lastRelayReport;

public:
    // The relay client was left off for this run (--no-relay); settings still change.
    bool relayOffThisRun = false;

private:
    Json brief(const QString& peerId) const;

    // Files, search, flags, transcripts and the picture (console_files.cpp).
    static bool isFileCommand(const QString& name);
    QCoro::Task<Json> runFileCommand(const Command& command);
    // Reports file state changes, and progress while a file moves.
    void onFileChanged(const QString& conversationId, const QString& itemId);
    void reportProgress();
    struct FileView {
        QString conversationId;
        FileState state = FileState::pending;
        qint64 shown = -1;  // bytes last reported
    };
    QHash<QString, FileView> fileViews;  // file id -> what was last reported
    // Calls (console_calls.cpp): the call commands, call events and media counters.
    static bool isCallCommand(const Command& command);
    QCoro::Task<Json> runCallCommand(const Command& command);
    Json callJson() const;
    // "cam switch": the answer says which camera the video now comes from.
    Json switchCamera();
    void onCallEvent(const CallEvent& event);
    void onCallChanged();
    void reportMedia();
    std::unique_ptr<media::CallController> calls;
    std::unique_ptr<QTimer> mediaTimer;
    bool callConnectedShown = false;
    QString callErrorShown;
    // Group conversations (console_groups.cpp).
    static bool isGroupCommand(const QString& name);
    QCoro::Task<Json> runGroupCommand(const Command& command);
    Json groupJson(const Group& group) const;
    // A stored group by its id, "g_" + id, or an unambiguous id prefix; throws CommandError.
    std::shared_ptr<const Group> resolveGroup(const QString& text) const;
    void onIncoming(const ChatItem& item);
    void onItemChanged(const QString& conversationId, const QString& itemId);
    void onPeerChanged(const QString& peerId);
    void onChanges();
    void comparePeer(const PeerState& peer);
    void seedStatuses();

    ChatNode& node;
    ConsoleOutput& out;
    QString profileDir;
    QQueue<Entry> queue;
    bool running = false;
    bool closed = false;
    // Outgoing texts not yet delivered: conversation id + "/" + item id -> last status.
    QHash<QString, MessageStatus> statuses;
    QHash<QString, PeerView> peerViews;
    std::optional<QString> lastStorageError;
};

}  // namespace velorin
