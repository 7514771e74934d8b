/*
 * Exposes the chat node to QML as one Session object. Read-only getters turn node state into
 * strings, maps and lists for the views, and each returns an empty, zero or false value when there
 * is no node. Action slots check for a node, then hand the node's coroutine work to `start`, which
 * runs it detached and turns any error into a log line and a toast. The node's changes signal
 * raises `rev` and emits changed, so bindings read the getters again. Many coroutine bodies hold
 * the Session, and sometimes the node, through QPointer and check it after each co_await, since
 * either may be gone by then.
 */
#include "session.h"

#include "app_log.h"
#include "avatar_png.h"
#include "bridge_client.h"
#include "chat_node.h"
#include "group_names.h"
#include "groups.h"
#include "identity.h"
#include "node_scope.h"
#include "secure_channel.h"
#include "store.h"
#include "transport.h"
#include "util/detached.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QProcess>
#include <QQmlEngine>
#include <QRegularExpression>

#include "format.h"

namespace velorin::ui {

namespace {

// Shared by create, instance and setInstance. create makes one on first use only when none was
// set.
Session* theSession = nullptr;

}  // namespace

PeerAddressInput parseHostPort(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QStringList parts = text.split(QLatin1Char(':'));
    PeerAddressInput out;
    if (parts.size() != 2 || !digits.match(parts[1]).hasMatch())
        return out;
    bool ok = false;
    const int port = parts[1].toInt(&ok);
    if (!ok)
        return out;
    out.ok = true;
    out.host = parts[0];
    out.port = port;
    return out;
}

// Keeps ASCII letters, digits, underscore, hyphen and whitespace, plus non-ASCII whitespace, and
// drops everything else, including accented letters. "Nhóm A/B" becomes "Velorin - Nhm AB.txt",
// and an empty title gives "Velorin - .txt".
QString exportFileName(const QString& title) {
    QString kept;
    for (const QChar c : title) {
        const char16_t u = c.unicode();
        const bool ascii = u < 128;
        if (ascii && (QChar(u).isLetterOrNumber() || u == '_' || u == '-' || QChar(u).isSpace()))
            kept += c;
        else if (!ascii && c.isSpace())
            kept += c;
    }
    return QStringLiteral("Velorin - ") + kept.trimmed() + QStringLiteral(".txt");
}

// Keeps the part before the first dot, so "pc.local" gives "pc".
QString shortHostName() {
    const QString host = QHostInfo::localHostName();
    return host.section(QLatin1Char('.'), 0, 0).trimmed();
}

// Host "pc" matches "pc" and "pc (2)" but not "pc2". An empty host never matches.
bool namedAfterMachine(const QString& ownName, const QString& hostName) {
    if (hostName.isEmpty())
        return false;
    const QString name = ownName.trimmed();
    return name == hostName || name.startsWith(hostName + QStringLiteral(" ("));
}

// Without a node nothing is connected, so changed never fires from node activity.
Session::Session(ChatNode* node, QObject* parent) : QObject(parent), chatNode(node) {
    if (chatNode) {
        connect(chatNode, &ChatNode::changes, this, [this] {
            ++rev;
            emit changed();
        });
    }
}

Session* Session::instance() {
    return theSession;
}
void Session::setInstance(Session* session) {
    theSession = session;
}

// QML singleton factory: it reuses an instance set earlier, else creates one on the node in scope,
// parented to the application. CppOwnership keeps the QML engine from deleting it.
Session* Session::create(QQmlEngine*, QJSEngine*) {
    if (!theSession)
        theSession = new Session(NodeScope::maybeOf(), qApp);
    QQmlEngine::setObjectOwnership(theSession, QQmlEngine::CppOwnership);
    return theSession;
}

QString Session::ownId() const {
    return chatNode ? chatNode->id() : QString();
}
QString Session::ownName() const {
    return chatNode ? chatNode->name() : QString();
}
QString Session::fingerprint() const {
    return chatNode ? chatNode->fingerprint() : QString();
}
int Session::port() const {
    return chatNode ? chatNode->port() : 0;
}
QString Session::storageError() const {
    return chatNode ? chatNode->storageError().value_or(QString()) : QString();
}
bool Session::isNamedAfterMachine() const {
    // The host name is read once per process, on the first call, and kept in the static.
    static const QString host = shortHostName();
    return chatNode && namedAfterMachine(chatNode->name(), host);
}
QString Session::newerVersion() const {
    return chatNode ? chatNode->newerVersionAround().value_or(QString()) : QString();
}
QString Session::appVersion() const {
    return QString::fromLatin1(ChatNode::appVersion);
}
bool Session::bridgeConfigured() const {
    return chatNode && chatNode->settings.bridgeConfigured();
}
bool Session::bridgeOnline() const {
    return chatNode && chatNode->bridge && chatNode->bridge->state() == BridgeState::online;
}
// Each bridge state has its own text, and failed falls through to the long hint after the switch.
// The online branch uses chatNode unchecked because that state only comes from a present node and
// bridge.
QString Session::bridgeTooltip() const {
    const BridgeState state =
        chatNode && chatNode->bridge ? chatNode->bridge->state() : BridgeState::off;
    switch (state) {
        case BridgeState::off:
            return QStringLiteral("Kết nối từ xa đang tắt");
        case BridgeState::connecting:
            return QStringLiteral("Đang kết nối máy trung chuyển");
        case BridgeState::online:
            return QStringLiteral("Kết nối từ xa đang bật (") + chatNode->bridgeWhere() +
                   QStringLiteral(")");
        case BridgeState::failed:
            break;
    }
    return QStringLiteral(
        "Chưa kết nối được máy trung chuyển. Trong cơ quan bạn vẫn nhắn tin bình thường. "
        "Bấm để xem cần làm gì.");
}
// Counts the peers in the table whose online() is true.
int Session::onlineCount() const {
    if (!chatNode)
        return 0;
    int n = 0;
    for (const auto& p : chatNode->peerTable.all())
        n += p->online() ? 1 : 0;
    return n;
}
bool Session::hasConversations() const {
    return chatNode && !chatNode->conversations().isEmpty();
}
bool Session::heardOwnAnnouncements() const {
    return chatNode && chatNode->heardOwnAnnouncements();
}
// Returns true when there is no node.
bool Session::onboarded() const {
    return !chatNode || chatNode->settings.onboarded;
}

// Collects every address of every interface with no filtering. copyAddresses later pairs each one
// with the node's port.
void Session::loadAddresses() {
    QStringList found;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : iface.addressEntries())
            found << entry.ip().toString();
    }
    addresses = found;
    emit addressesChanged();
}

bool Session::isGroup(const QString& conversationId) const {
    return isGroupConversation(conversationId);
}

// A group title comes from the group record or a fixed fallback. A peer title comes from the
// contact, else the id's fingerprint.
QString Session::title(const QString& conversationId) const {
    if (!chatNode)
        return QString();
    if (isGroupConversation(conversationId)) {
        const auto group = groupOf(*chatNode, conversationId);
        return group ? group->name : QStringLiteral("Nhóm");
    }
    const auto p = chatNode->peer(conversationId);
    return p ? p->contact.name : ::velorin::fingerprint(conversationId);
}

// Returns an empty string when the node has no avatar file for the id. Otherwise it returns a file
// URL ending in `?v=` and the epoch, for example `?v=2` after two avatar changes in this Session.
QString Session::avatar(const QString& id) const {
    if (!chatNode)
        return QString();
    const std::optional<QString> file = chatNode->avatarFor(id);
    if (!file)
        return QString();
    // The epoch makes the image cache load the picture again after a change.
    return QUrl::fromLocalFile(*file).toString() + QStringLiteral("?v=") +
           QString::number(avatarEpoch);
}

// The status is picked in priority order: blocked, direct connection, relayed connection, online
// through the Internet only, online, reachable by id, offline. The first match wins. canSend
// depends only on not being blocked.
QVariantMap Session::peerInfo(const QString& peerId) const {
    QVariantMap info;
    const std::shared_ptr<PeerState> p = chatNode ? chatNode->peer(peerId) : nullptr;
    info[QStringLiteral("exists")] = bool(p);
    if (!p)
        return info;
    const bool blocked = chatNode->isBlocked(peerId);
    QString status;
    if (blocked)
        status = QStringLiteral("Đã chặn · bỏ chặn trong Cài đặt → Riêng tư");
    else if (p->connected() && !p->channel->transport()->relayed())
        status = QStringLiteral("Đang kết nối trực tiếp");
    else if (p->connected())
        status = QStringLiteral("Đang kết nối qua Internet");
    else if (p->online() && p->remoteOnly())
        status = QStringLiteral("Trực tuyến qua Internet");
    else if (p->online())
        status = QStringLiteral("Đang trực tuyến");
    else if (chatNode->canContact(peerId))
        status = QStringLiteral("Có thể thử liên hệ bằng mã định danh");
    else
        status = QStringLiteral("Ngoại tuyến · tin nhắn sẽ gửi khi có kết nối");
    info[QStringLiteral("name")] = p->contact.name;
    info[QStringLiteral("fingerprint")] = ::velorin::fingerprint(peerId);
    info[QStringLiteral("online")] = p->online();
    info[QStringLiteral("status")] = status;
    info[QStringLiteral("blocked")] = blocked;
    info[QStringLiteral("stranger")] = chatNode->isStranger(peerId);
    info[QStringLiteral("canSend")] = !blocked;
    return info;
}

// The online count skips the own id, but the member total n includes it. An inactive member sees a
// no-longer-member status; otherwise the online count appears only when above zero.
QVariantMap Session::groupInfo(const QString& conversationId) const {
    QVariantMap info;
    const auto group = chatNode ? groupOf(*chatNode, conversationId) : nullptr;
    info[QStringLiteral("exists")] = bool(group);
    if (!group)
        return info;
    const bool member = chatNode->isActiveGroup(*group);
    int others = 0;
    for (const auto& [id, name] : group->members) {
        if (id == chatNode->id())
            continue;
        const auto p = chatNode->peer(id);
        others += p && p->online() ? 1 : 0;
    }
    const int n = int(group->members.size());
    QString status;
    if (!member)
        status = QStringLiteral("Bạn không còn là thành viên của nhóm này");
    else if (others > 0)
        status = QStringLiteral("%1 thành viên, %2 người đang trực tuyến").arg(n).arg(others);
    else
        status = QStringLiteral("%1 thành viên").arg(n);
    info[QStringLiteral("name")] = group->name;
    info[QStringLiteral("status")] = status;
    info[QStringLiteral("members")] = n;
    info[QStringLiteral("member")] = member;
    info[QStringLiteral("canSend")] = member;
    info[QStringLiteral("creator")] = group->creator == chatNode->id();
    return info;
}

// Matches a case-insensitive substring of the contact name only, so an empty search matches every
// peer not in `excluded`. The order follows chatNode->peers().
QVariantList Session::pickCandidates(const QStringList& excluded, const QString& search) const {
    QVariantList out;
    if (!chatNode)
        return out;
    const QString needle = search.toLower();
    for (const std::shared_ptr<PeerState>& p : chatNode->peers()) {
        const QString id = p->contact.id;
        if (excluded.contains(id) || !p->contact.name.toLower().contains(needle))
            continue;
        QVariantMap row;
        row[QStringLiteral("id")] = id;
        row[QStringLiteral("name")] = p->contact.name;
        row[QStringLiteral("fingerprint")] = ::velorin::fingerprint(id);
        row[QStringLiteral("online")] = p->online();
        row[QStringLiteral("picture")] = avatar(id);
        out << row;
    }
    return out;
}

// Rows are sorted by lowercased display name with a stable sort, so equal names keep the group's
// member order. The own entry skips the peer lookup and always counts as online.
QVariantList Session::groupMembers(const QString& conversationId) const {
    QVariantList out;
    const auto group = chatNode ? groupOf(*chatNode, conversationId) : nullptr;
    if (!group)
        return out;
    QList<QPair<QString, QVariantMap>> rows;
    for (const auto& [id, documentName] : group->members) {
        const bool own = id == chatNode->id();
        const auto p = own ? nullptr : chatNode->peer(id);
        QVariantMap row;
        const QString name = memberName(*chatNode, id, group);
        row[QStringLiteral("id")] = id;
        row[QStringLiteral("name")] = name;
        row[QStringLiteral("fingerprint")] = ::velorin::fingerprint(id);
        row[QStringLiteral("online")] = own || (p && p->online());
        row[QStringLiteral("own")] = own;
        row[QStringLiteral("creator")] = id == group->creator;
        row[QStringLiteral("picture")] = avatar(id);
        rows.append({name.toLower(), row});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& row : rows)
        out << row.second;
    return out;
}

QStringList Session::groupMemberIds(const QString& conversationId) const {
    const auto group = chatNode ? groupOf(*chatNode, conversationId) : nullptr;
    return group ? group->memberIds() : QStringList();
}

bool Session::isPinned(const QString& id) const {
    return chatNode && chatNode->isPinned(id);
}
bool Session::isMuted(const QString& id) const {
    return chatNode && chatNode->isMuted(id);
}
bool Session::isHidden(const QString& id) const {
    return chatNode && chatNode->isHidden(id);
}
int Session::unread(const QString& id) const {
    return chatNode ? chatNode->unread(id) : 0;
}
QString Session::exportName(const QString& conversationId) const {
    return exportFileName(title(conversationId));
}

// Runs the task detached. An error it reports is logged under the action label `what` and shown as
// a toast only if this Session still exists when the task fails.
void Session::start(const QString& what, QCoro::Task<> task) {
    QPointer<Session> self(this);
    startDetached(std::move(task), [self, what](const QString& error) {
        AppLog::warn(QStringLiteral("Lỗi khi ") + what + QStringLiteral(": ") + error);
        if (self)
            emit self->toast(error);
    });
}

// Returns false without starting anything when the text is blank or there is no node. true means
// only that the send was started. For groups, mid(2) strips the id's prefix before the group API
// is called.
bool Session::sendText(const QString& conversationId, const QString& text) {
    const QString trimmed = text.trimmed();
    if (!chatNode || trimmed.isEmpty())
        return false;
    ChatNode* node = chatNode;
    // The lambda takes its inputs by value as coroutine parameters, so they live in the coroutine
    // frame instead of referring to this call's locals.
    start(QStringLiteral("gửi tin nhắn"),
          [](ChatNode* node, QString id, QString text) -> QCoro::Task<> {
              if (isGroupConversation(id)) {
                  auto sending = node->sendGroupText(id.mid(2), text);
                  co_await std::move(sending);
              } else {
                  auto sending = node->sendText(id, text);
                  co_await std::move(sending);
              }
          }(node, conversationId, trimmed));
    return true;
}

// A non-local URL is used in its string form and kept only if it names an existing file. Nothing
// starts if no path remains. Files are sent one at a time, each awaited, and the loop ends once
// the node is gone or stopped.
void Session::sendFiles(const QString& conversationId, const QList<QUrl>& urls) {
    if (!chatNode)
        return;
    QStringList paths;
    for (const QUrl& url : urls) {
        const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString();
        if (QFileInfo(path).isFile())
            paths << path;
    }
    if (paths.isEmpty())
        return;
    QPointer<ChatNode> node(chatNode);
    start(QStringLiteral("gửi file"),
          [](QPointer<ChatNode> node, QString id, QStringList paths) -> QCoro::Task<> {
              for (const QString& path : paths) {
                  if (!node || node->stopped)
                      co_return;
                  if (isGroupConversation(id)) {
                      auto sending = node->sendGroupFile(id.mid(2), path);
                      co_await std::move(sending);
                  } else {
                      auto sending = node->sendFile(id, path);
                      co_await std::move(sending);
                  }
              }
          }(node, conversationId, paths));
}

void Session::markRead(const QString& id) {
    if (chatNode)
        chatNode->markRead(id);
}
void Session::markUnread(const QString& id) {
    if (chatNode)
        chatNode->markUnread(id);
}
void Session::setPinned(const QString& id, bool on) {
    if (chatNode)
        start(QStringLiteral("ghim"), chatNode->setPinned(id, on));
}
void Session::setMuted(const QString& id, bool on) {
    if (chatNode)
        start(QStringLiteral("tắt thông báo"), chatNode->setMuted(id, on));
}
void Session::setHidden(const QString& id, bool on) {
    if (chatNode)
        start(QStringLiteral("ẩn"), chatNode->setHidden(id, on));
}

// Deleting an active group is refused with a toast. One-to-one chats, groups not found and groups
// already left may be deleted.
bool Session::mayDelete(const QString& conversationId) {
    if (!chatNode)
        return false;
    if (isGroupConversation(conversationId)) {
        const auto group = groupOf(*chatNode, conversationId);
        if (group && chatNode->isActiveGroup(*group)) {
            emit toast(QStringLiteral("Hãy rời nhóm trước khi xóa cuộc trò chuyện"));
            return false;
        }
    }
    return true;
}

void Session::deleteConversation(const QString& id) {
    if (chatNode)
        start(QStringLiteral("xóa cuộc trò chuyện"), chatNode->deleteConversation(id));
}

// The success toast shows the value returned by the node's export.
void Session::exportConversation(const QString& conversationId, const QUrl& file) {
    if (!chatNode)
        return;
    QPointer<Session> self(this);
    QPointer<ChatNode> node(chatNode);
    start(QStringLiteral("xuất lịch sử"),
          [](QPointer<Session> self, QPointer<ChatNode> node, QString id,
             QString path) -> QCoro::Task<> {
              auto writing = node->exportConversation(id, path);
              const QString written = co_await std::move(writing);
              if (self)
                  emit self->toast(QStringLiteral("Đã xuất ") + written);
          }(self, node, conversationId, file.isLocalFile() ? file.toLocalFile() : file.toString()));
}

// Bad input raises `problem` with a help text and no detail. A failed connect raises it with the
// host, the port and the error text. This task handles its own errors, so it goes to startDetached
// with an empty handler instead of through start.
void Session::connectManually(const QString& text) {
    if (!chatNode)
        return;
    const PeerAddressInput address = parseHostPort(text);
    if (!address.ok) {
        emit problem(
            QStringLiteral("Địa chỉ chưa đúng"),
            QStringLiteral("Địa chỉ cần gồm cả số cổng, viết liền sau dấu hai chấm, ví dụ "
                           "192.168.1.20:52000.\n\nLấy địa chỉ trên máy bên kia: mở Velorin ở "
                           "máy đó, bấm nút … ở góc trên bên phải, chọn \"Chép địa chỉ máy "
                           "này\", rồi gửi đoạn vừa chép cho bạn."),
            QString());
        return;
    }
    QPointer<Session> self(this);
    QPointer<ChatNode> node(chatNode);
    startDetached(
        [](QPointer<Session> self, QPointer<ChatNode> node, QString host,
           int port) -> QCoro::Task<> {
            std::optional<QString> error;
            std::shared_ptr<PeerState> peer;
            // Exceptions are caught so the failure reaches the user as a problem dialog with steps
            // to check. A null peer without an exception counts as a failure too.
            try {
                auto connecting = node->connectTo(host, port);
                peer = co_await std::move(connecting);
            } catch (const std::exception& e) {
                error = errorText(e);
            }
            if (!self)
                co_return;
            if (error || !peer) {
                emit self->problem(
                    QStringLiteral("Không kết nối được máy đó"),
                    QStringLiteral("Velorin không gọi được tới %1:%2.\n\nHãy kiểm tra lần lượt:\n"
                                   "1. Máy bên kia đã mở Velorin chưa.\n"
                                   "2. Địa chỉ và cổng có đúng như máy bên kia hiển thị không "
                                   "(menu … → \"Chép địa chỉ máy này\").\n"
                                   "3. Hai máy có cùng một mạng không (cùng Wi-Fi, hoặc cùng dây "
                                   "mạng cơ quan).\n"
                                   "4. Tường lửa ở máy bên kia có đang chặn Velorin không.")
                        .arg(host)
                        .arg(port),
                    error.value_or(QString()));
                co_return;
            }
            emit self->toast(QStringLiteral("Đã kết nối với ") + peer->contact.name);
            emit self->conversationReady(peer->contact.id);
        }(self, node, address.host, address.port),
        {});
}

// The name is trimmed, and blank names are ignored without a message.
void Session::rename(const QString& name) {
    if (chatNode && !name.trimmed().isEmpty())
        start(QStringLiteral("đổi tên"), chatNode->rename(name.trimmed()));
}

// The file is read and converted on the calling thread. An unreadable file, or one makeAvatarPng
// rejects, gives a toast and starts no task.
void Session::pickAvatar(const QUrl& file) {
    if (!chatNode)
        return;
    QFile in(file.isLocalFile() ? file.toLocalFile() : file.toString());
    std::optional<QByteArray> png;
    if (in.open(QIODevice::ReadOnly))
        png = makeAvatarPng(in.readAll());
    if (!png) {
        emit toast(QStringLiteral("Không đọc được ảnh này"));
        return;
    }
    QPointer<Session> self(this);
    start(QStringLiteral("đổi ảnh đại diện"),
          [](QPointer<Session> self, ChatNode* node, QByteArray png) -> QCoro::Task<> {
              auto setting = node->setAvatar(png);
              co_await std::move(setting);
              // Raising the epoch after the node stores the avatar changes every avatar() URL, and
              // changed makes bindings fetch them again, so image caches reload.
              if (self) {
                  ++self->avatarEpoch;
                  emit self->changed();
              }
          }(self, chatNode, *png));
}

void Session::removeAvatar() {
    if (!chatNode)
        return;
    QPointer<Session> self(this);
    start(QStringLiteral("bỏ ảnh đại diện"),
          [](QPointer<Session> self, ChatNode* node) -> QCoro::Task<> {
              auto setting = node->setAvatar(std::nullopt);
              co_await std::move(setting);
              if (self) {
                  ++self->avatarEpoch;
                  emit self->changed();
              }
          }(self, chatNode));
}

void Session::refreshNetwork() {
    if (!chatNode)
        return;
    QPointer<Session> self(this);
    start(QStringLiteral("làm mới kết nối mạng"),
          [](QPointer<Session> self, ChatNode* node) -> QCoro::Task<> {
              auto refreshing = node->refreshNetwork();
              co_await std::move(refreshing);
              if (self)
                  emit self->toast(QStringLiteral("Đã làm mới kết nối mạng"));
          }(self, chatNode));
}

void Session::copyAddresses() {
    QStringList lines;
    for (const QString& address : addresses)
        lines << address + QLatin1Char(':') + QString::number(port());
    copyText(lines.join(QLatin1Char('\n')));
    emit toast(QStringLiteral("Đã chép địa chỉ của máy này"));
}

void Session::openReceivedFolder() {
    if (!chatNode)
        return;
    // mkpath creates the received-files folder if it is missing, so there is always a folder to
    // open.
    QDir().mkpath(chatNode->receivedDir);
    openPath(chatNode->receivedDir);
}

// Marks onboarding done only when the user already has a name not derived from the host. If
// already onboarded, or still named after the host, it does nothing. The change is made on a copy
// of the settings passed to applySettings.
void Session::setOnboardedIfNamed() {
    if (!chatNode || chatNode->settings.onboarded || isNamedAfterMachine())
        return;
    AppSettings next = chatNode->settings.copy();
    next.onboarded = true;
    start(QStringLiteral("lưu cài đặt"), chatNode->applySettings(next));
}

void Session::copyText(const QString& text) const {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

void Session::recall(const QString& conversationId, const QString& itemId) {
    if (chatNode)
        start(QStringLiteral("thu hồi"), chatNode->recall(conversationId, itemId));
}
void Session::deleteLocally(const QString& conversationId, const QString& itemId) {
    if (chatNode)
        start(QStringLiteral("xóa tin nhắn"), chatNode->deleteLocally(conversationId, itemId));
}
void Session::retry(const QString& conversationId, const QString& itemId) {
    if (chatNode)
        start(QStringLiteral("gửi lại"), chatNode->retry(conversationId, itemId));
}

// Does nothing unless the item exists and carries a file. accept and resume share acceptFile.
// download and retryDownload fetch a group file using the id without its prefix. reveal and open
// need a local path and otherwise do nothing. Unknown actions are ignored.
void Session::fileAction(const QString& conversationId, const QString& itemId,
                         const QString& action) {
    if (!chatNode)
        return;
    const ChatItem* item = chatNode->find(conversationId, itemId);
    if (!item || !item->file)
        return;
    if (action == QLatin1String("accept") || action == QLatin1String("resume")) {
        start(QStringLiteral("nhận file"),
              [](ChatNode* node, QString peer, QString id) -> QCoro::Task<> {
                  auto accepting = node->acceptFile(peer, id);
                  co_await std::move(accepting);
              }(chatNode, conversationId, itemId));
    } else if (action == QLatin1String("download") || action == QLatin1String("retryDownload")) {
        start(QStringLiteral("tải file nhóm"),
              chatNode->downloadGroupFile(conversationId.mid(2), itemId));
    } else if (action == QLatin1String("decline")) {
        start(QStringLiteral("từ chối file"), chatNode->declineFile(conversationId, itemId));
    } else if (action == QLatin1String("cancel")) {
        start(QStringLiteral("hủy file"), chatNode->cancelTransfer(conversationId, itemId));
    } else if (action == QLatin1String("retry")) {
        retry(conversationId, itemId);
    } else if (action == QLatin1String("reveal") && item->file->path) {
        revealPath(*item->file->path);
    } else if (action == QLatin1String("open") && item->file->path) {
        openPath(*item->file->path);
    }
}

// Blank names are ignored; the id's prefix is stripped for the group API.
void Session::renameGroup(const QString& conversationId, const QString& name) {
    if (chatNode && !name.trimmed().isEmpty())
        start(QStringLiteral("đổi tên nhóm"),
              chatNode->renameGroup(conversationId.mid(2), name.trimmed()));
}

void Session::leaveGroup(const QString& conversationId) {
    if (chatNode)
        start(QStringLiteral("rời nhóm"), chatNode->leaveGroup(conversationId.mid(2)));
}

// An empty member list starts nothing. conversationReady fires only if the Session still exists,
// still uses the same node, and a group came back.
void Session::createGroup(const QString& name, const QStringList& memberIds) {
    if (!chatNode || memberIds.isEmpty())
        return;
    QPointer<Session> self(this);
    start(
        QStringLiteral("tạo nhóm"),
        [](QPointer<Session> self, ChatNode* node, QString name, QStringList ids) -> QCoro::Task<> {
            auto creating = node->createGroup(name, ids);
            const std::shared_ptr<const Group> group = co_await std::move(creating);
            if (self && self->chatNode == node && group)
                emit self->conversationReady(group->conversationId());
        }(self, chatNode, name.trimmed(), memberIds));
}

// Only group conversation ids with at least one peer start a task, since mid(2) strips the group
// prefix.
void Session::addGroupMembers(const QString& conversationId, const QStringList& peerIds) {
    if (chatNode && isGroupConversation(conversationId) && !peerIds.isEmpty())
        start(QStringLiteral("thêm thành viên"),
              chatNode->addGroupMembers(conversationId.mid(2), peerIds));
}

// Ids that are not group conversations are ignored.
void Session::removeGroupMember(const QString& conversationId, const QString& peerId) {
    if (chatNode && isGroupConversation(conversationId))
        start(QStringLiteral("mời ra khỏi nhóm"),
              chatNode->removeGroupMember(conversationId.mid(2), peerId));
}

void Session::block(const QString& peerId) {
    if (chatNode)
        start(QStringLiteral("chặn"), chatNode->block(peerId));
}

void Session::openPath(const QString& path) const {
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void Session::revealPath(const QString& path) const {
    // Linux file managers have no common "select this file" switch: open its folder.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

}  // namespace velorin::ui
