#pragma once

// The node as the screens see it: the own identity, banners, per-conversation facts and
// every action a screen can start. Actions that wait run detached; their outcome comes
// back as a toast or a problem signal, and only while the session still exists.

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

class QJSEngine;
class QQmlEngine;

namespace velorin {
class ChatNode;
}

namespace velorin::ui {

// "host:port" as typed by the user; ok only for exactly two parts and a decimal port.
struct PeerAddressInput {
    bool ok = false;
    QString host;
    int port = 0;
};
PeerAddressInput parseHostPort(const QString& text);
// "Velorin - " + the title with everything but ASCII letters, digits, "_", white space
// and "-" removed, trimmed, + ".txt".
QString exportFileName(const QString& title);
// The machine's host name up to its first ".", trimmed.
QString shortHostName();
// The own name still reads as the machine's: equal to the host name or "host (...".
bool namedAfterMachine(const QString& ownName, const QString& hostName);

class Session : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool running READ running CONSTANT)
    Q_PROPERTY(QString ownId READ ownId CONSTANT)
    Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
    Q_PROPERTY(QString fingerprint READ fingerprint CONSTANT)
    Q_PROPERTY(QString ownAvatar READ ownAvatar NOTIFY changed)
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(QString storageError READ storageError NOTIFY changed)
    Q_PROPERTY(bool namedAfterMachine READ isNamedAfterMachine NOTIFY changed)
    Q_PROPERTY(QString newerVersion READ newerVersion NOTIFY changed)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(bool bridgeConfigured READ bridgeConfigured NOTIFY changed)
    Q_PROPERTY(bool bridgeOnline READ bridgeOnline NOTIFY changed)
    Q_PROPERTY(QString bridgeTooltip READ bridgeTooltip NOTIFY changed)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY changed)
    Q_PROPERTY(bool hasConversations READ hasConversations NOTIFY changed)
    Q_PROPERTY(bool heardOwnAnnouncements READ heardOwnAnnouncements NOTIFY changed)
    Q_PROPERTY(bool onboarded READ onboarded NOTIFY changed)
    Q_PROPERTY(QStringList localAddresses READ localAddresses NOTIFY addressesChanged)

public:
    explicit Session(ChatNode* node, QObject* parent = nullptr);
    static Session* instance();
    static void setInstance(Session* session);
    static Session* create(QQmlEngine*, QJSEngine*);

    ChatNode* node() const { return chatNode; }
    int revision() const { return rev; }
    bool running() const { return chatNode != nullptr; }
    QString ownId() const;
    QString ownName() const;
    QString fingerprint() const;
    QString ownAvatar() const { return avatar(ownId()); }
    int port() const;
    QString storageError() const;
    bool isNamedAfterMachine() const;
    QString newerVersion() const;
    QString appVersion() const;
    bool bridgeConfigured() const;
    bool bridgeOnline() const;
    QString bridgeTooltip() const;
    int onlineCount() const;
    bool hasConversations() const;
    bool heardOwnAnnouncements() const;
    bool onboarded() const;
    QStringList localAddresses() const { return addresses; }
    // Reads the machine's addresses again (errors leave the list empty).
    Q_INVOKABLE void loadAddresses();

    // ---- facts about one conversation ----
    Q_INVOKABLE bool isGroup(const QString& conversationId) const;
    Q_INVOKABLE QString title(const QString& conversationId) const;
    Q_INVOKABLE QString avatar(const QString& id) const;
    // name, fingerprint, online, status, blocked, stranger, canSend, exists
    Q_INVOKABLE QVariantMap peerInfo(const QString& peerId) const;
    // name, status, members, member, creator, exists
    Q_INVOKABLE QVariantMap groupInfo(const QString& conversationId) const;
    Q_INVOKABLE bool isPinned(const QString& conversationId) const;
    Q_INVOKABLE bool isMuted(const QString& conversationId) const;
    Q_INVOKABLE bool isHidden(const QString& conversationId) const;
    Q_INVOKABLE int unread(const QString& conversationId) const;
    Q_INVOKABLE QString exportName(const QString& conversationId) const;

    // ---- groups: the people picker and the members list ----
    // The node's peers minus `excluded` whose lower-cased name contains the lower-cased
    // search text: id, name, fingerprint, online, picture.
    Q_INVOKABLE QVariantList pickCandidates(const QStringList& excluded,
                                            const QString& search) const;
    // The members of the group's latest stored version, by lower-cased name: id, name,
    // fingerprint, online (always for the own row), own, creator.
    Q_INVOKABLE QVariantList groupMembers(const QString& conversationId) const;
    Q_INVOKABLE QStringList groupMemberIds(const QString& conversationId) const;

    // ---- actions ----
    // Sends the trimmed text; false (and nothing sent) when it is blank.
    Q_INVOKABLE bool sendText(const QString& conversationId, const QString& text);
    // Sends the files one after another in order; folders and missing paths are skipped.
    Q_INVOKABLE void sendFiles(const QString& conversationId, const QList<QUrl>& urls);
    Q_INVOKABLE void markRead(const QString& conversationId);
    Q_INVOKABLE void markUnread(const QString& conversationId);
    Q_INVOKABLE void setPinned(const QString& conversationId, bool on);
    Q_INVOKABLE void setMuted(const QString& conversationId, bool on);
    Q_INVOKABLE void setHidden(const QString& conversationId, bool on);
    // Refused with a toast for a group this node still belongs to (returns false).
    Q_INVOKABLE bool mayDelete(const QString& conversationId);
    Q_INVOKABLE void deleteConversation(const QString& conversationId);
    Q_INVOKABLE void exportConversation(const QString& conversationId, const QUrl& file);
    // Parses and dials; the outcome arrives as connectProblem, or connected + a toast.
    Q_INVOKABLE void connectManually(const QString& text);
    Q_INVOKABLE void rename(const QString& name);
    Q_INVOKABLE void pickAvatar(const QUrl& file);
    Q_INVOKABLE void removeAvatar();
    Q_INVOKABLE void refreshNetwork();
    Q_INVOKABLE void copyAddresses();
    Q_INVOKABLE void openReceivedFolder();
    Q_INVOKABLE void setOnboardedIfNamed();
    Q_INVOKABLE void copyText(const QString& text) const;
    Q_INVOKABLE void recall(const QString& conversationId, const QString& itemId);
    Q_INVOKABLE void deleteLocally(const QString& conversationId, const QString& itemId);
    Q_INVOKABLE void retry(const QString& conversationId, const QString& itemId);
    Q_INVOKABLE void fileAction(const QString& conversationId, const QString& itemId,
                                const QString& action);
    Q_INVOKABLE void block(const QString& peerId);
    Q_INVOKABLE void renameGroup(const QString& conversationId, const QString& name);
    Q_INVOKABLE void leaveGroup(const QString& conversationId);
    // Creates the group; conversationReady("g_" + id) follows once it exists.
    Q_INVOKABLE void createGroup(const QString& name, const QStringList& memberIds);
    Q_INVOKABLE void addGroupMembers(const QString& conversationId, const QStringList& peerIds);
    Q_INVOKABLE void removeGroupMember(const QString& conversationId, const QString& peerId);
    Q_INVOKABLE void openPath(const QString& path) const;
    Q_INVOKABLE void revealPath(const QString& path) const;

signals:
    void changed();
    void addressesChanged();
    void toast(const QString& text);
    // A problem dialog: title, message, technical details.
    void problem(const QString& title, const QString& message, const QString& details);
    void conversationReady(const QString& conversationId);

private:
    void start(const QString& what, QCoro::Task<> task);
    ChatNode* chatNode;
    int rev = 0;
    QStringList addresses;
    int avatarEpoch = 0;
};

}  // namespace velorin::ui
