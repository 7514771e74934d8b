#pragma once

// The records every part of the engine passes around, and their JSON forms.
// The store writes and reads exactly these forms.

#include "util/json.h"

#include <QString>

#include <memory>
#include <optional>

namespace velorin {

class SecureChannel;
struct ConnectAttempt;
class Group;

enum class MessageStatus { pending, sent, delivered, failed };
enum class FileState { pending, offered, transferring, done, declined, failed };

QString toString(MessageStatus status);
QString toString(FileState state);
// Throw FormatError for a name that is not one of the values.
MessageStatus messageStatusFrom(const QString& name);
FileState fileStateFrom(const QString& name);

// True for "g_" + group id.
bool isGroupConversation(const QString& conversationId);

struct Envelope {
    QString body;
    QString sig;
    QString pub;

    Json toJson() const;
    static Envelope fromJson(const Json& object);
    bool operator==(const Envelope&) const = default;
};

struct FileInfo {
    QString name;
    qint64 size = 0;
    std::optional<QString> sha;
    std::optional<QString> path;
    FileState state = FileState::pending;
    qint64 transferred = 0;  // memory only

    Json toJson() const;
    static FileInfo fromJson(const Json& object);
    bool operator==(const FileInfo&) const = default;
};

struct ChatItem {
    QString id;
    QString peer;
    bool out = false;
    qint64 ts = 0;  // ms since the epoch
    std::optional<QString> text;
    std::optional<FileInfo> file;
    MessageStatus status = MessageStatus::pending;
    std::optional<QString> author;
    std::optional<Envelope> env;
    bool system = false;
    bool recalled = false;

    bool isGroup() const { return isGroupConversation(peer); }
    bool isHiddenMarker() const;

    Json toJson() const;
    static ChatItem fromJson(const Json& object);
    bool operator==(const ChatItem&) const = default;
};

struct Contact {
    QString id;
    QString name;
    std::optional<qint64> seen;
    std::optional<QString> mbox;
    std::optional<QString> av;
    bool nv = false;

    Json toJson() const;
    static Contact fromJson(const Json& object);
    bool operator==(const Contact&) const = default;
};

// The runtime state of one peer; memory only.
struct PeerState {
    static constexpr int maxTokens = 600;
    static constexpr qint64 presenceMs = 8000;

    explicit PeerState(Contact c);

    Contact contact;
    std::optional<QString> address;  // IPv4, dotted
    std::optional<int> port;
    std::optional<qint64> lastAnnounced;  // ms
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<ConnectAttempt> connecting;
    std::optional<qint64> lastAttempt;  // ms
    bool onBridge = false;
    std::optional<QString> version;
    std::optional<qint64> nextGroupSync;  // ms
    bool digestAware = false;
    int digestsSent = 0;
    int tokens = maxTokens;
    qint64 tokensAt;  // ms

    bool connected() const;
    bool online() const;
    bool remoteOnly() const;
    // Takes one token of the control-message budget; false when it is spent.
    bool spend();
};

// One row of the conversation list, built afresh on every request.
struct Conversation {
    QString id;
    const PeerState* peer = nullptr;
    std::shared_ptr<const Group> group;
    std::optional<ChatItem> last;
    int unread = 0;

    QString title() const;
    bool online() const;
};

}  // namespace velorin
