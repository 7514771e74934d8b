// Profile pictures: the own picture is a PNG file in the data folder whose short hash is
// advertised everywhere the node announces itself; another person's picture is fetched
// over the secure channel only when their advertised hash differs from the cached one,
// and kept under "avatars" in the data folder.

#include "chat_node.h"

#include "app_log.h"
#include "discovery.h"
#include "file_io.h"
#include "protocol.h"
#include "secure_channel.h"
#include "store.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/detached.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace velorin {

namespace {

// Every exception from the send is swallowed, so neither a detached sender nor an awaiting caller
// fails because a picture message was lost.
QCoro::Task<> sendQuietly(std::shared_ptr<SecureChannel> channel, Json message) {
    try {
        auto sending = channel->sendJson(message);
        co_await std::move(sending);
    } catch (...) {
        // A lost picture message is fetched again at the next connection.
    }
}

// Having no own picture is sent as JSON null, not as a missing key, so every picture message
// carries a hash field.
Json hashOrNull(const std::optional<QString>& hash) {
    return hash ? Json(ustr(*hash)) : Json(nullptr);
}

}  // namespace

QString ChatNode::avatarHashOf(QByteArrayView bytes) {
    // The short hash is the first 16 hex characters of the SHA-256, which is its first 8 bytes.
    // toHex gives lowercase, so the same bytes always give the same text, and the "avatar" branch
    // below compares that text to the advertised hash.
    return QString::fromLatin1(crypto::sha256(bytes).toHex().left(16));
}

QString ChatNode::myAvatarFile() const {
    return QDir(store->dataDir()).filePath(QStringLiteral("avatar.png"));
}

QString ChatNode::cachedAvatarFile(const QString& peerId) const {
    return QDir(store->dataDir())
        .filePath(QStringLiteral("avatars/") + peerId + QStringLiteral(".png"));
}

QCoro::Task<> ChatNode::loadOwnAvatarHash() {
    try {
        // An empty optional means there is no picture file, so the hash is cleared. A read error
        // also clears it, so the node advertises no picture rather than an old hash.
        const std::optional<QByteArray> bytes = fileio::readFile(myAvatarFile());
        ownAvatarHash = bytes ? std::optional<QString>(avatarHashOf(*bytes)) : std::nullopt;
    } catch (const std::exception& e) {
        AppLog::warn(QStringLiteral("Không đọc được ảnh đại diện: ") + errorText(e));
        ownAvatarHash.reset();
    }
    co_return;
}

// A path is returned only when the file exists on disk. Groups never get one, the own id uses the
// own picture, and a peer needs both an advertised hash and a cached file.
std::optional<QString> ChatNode::avatarFor(const QString& conversationId) const {
    if (isGroupConversation(conversationId))
        return std::nullopt;
    if (conversationId == id()) {
        const QString file = myAvatarFile();
        return QFileInfo::exists(file) ? std::optional<QString>(file) : std::nullopt;
    }
    if (!isPeerId(conversationId))
        return std::nullopt;
    std::optional<QString> av;
    // A connected peer's contact in memory is used before the stored contact, because it carries
    // the hash from the current connection.
    if (const std::shared_ptr<PeerState> p = peer(conversationId))
        av = p->contact.av;
    else if (const Contact* contact = store->contacts.get(conversationId))
        av = contact->av;
    // A peer who advertises no picture gets none, even if an old cached file is still on disk.
    if (!av)
        return std::nullopt;
    const QString file = cachedAvatarFile(conversationId);
    return QFileInfo::exists(file) ? std::optional<QString>(file) : std::nullopt;
}

QCoro::Task<> ChatNode::setAvatar(std::optional<QByteArray> png) {
    const QString file = myAvatarFile();
    try {
        // Null or empty bytes remove the picture. Bytes over maxAvatarBytes are ignored below: no
        // change, no log, no announcement.
        if (!png || png->isEmpty()) {
            fileio::removeFile(file);
            ownAvatarHash.reset();
        } else if (png->size() > maxAvatarBytes) {
            co_return;
        } else {
            fileio::makeDirs(store->dataDir());
            // The bytes are handed to replaceFile together with a sibling ".tmp" path, and the
            // hash is set only after that call returns.
            fileio::replaceFile(file, file + QStringLiteral(".tmp"), *png);
            ownAvatarHash = avatarHashOf(*png);
        }
    } catch (const std::exception& e) {
        // On failure the hash keeps its old value and nothing is announced, so peers keep seeing
        // the previous picture.
        AppLog::warn(QStringLiteral("Không lưu được ảnh đại diện: ") + errorText(e));
        co_return;
    }

    // Discovery and every connected peer hear of the change. Each peer gets "avatar-new" with the
    // new hash or null and reacts through syncAvatar. The sends are detached, so a slow channel
    // does not hold up the rest.
    if (discovery)
        discovery->announce();
    Json changedMessage;
    changedMessage["t"] = "avatar-new";
    changedMessage["hash"] = hashOrNull(ownAvatarHash);
    for (const std::shared_ptr<PeerState>& p : peerTable.snapshot()) {
        if (p->connected())
            startDetached(sendQuietly(p->channel, changedMessage), {});
    }
    notify();
}

QCoro::Task<> ChatNode::syncAvatar(std::shared_ptr<PeerState> peer,
                                   std::shared_ptr<SecureChannel> channel,
                                   std::optional<QString> avatarHash) {
    // The contact's hash is changed here only to clear it. A new hash is stored only in
    // onAvatarMessage, once the fetched bytes match it.
    const QString peerId = peer->contact.id;
    if (!avatarHash) {
        // There is already no picture, so there is nothing to save, remove or redraw.
        if (!peer->contact.av)
            co_return;
        peer->contact.av.reset();
        saveContact(*peer);
        try {
            fileio::removeFile(cachedAvatarFile(peerId));
        } catch (const std::exception& e) {
            AppLog::warn(QStringLiteral("Không xóa được ảnh đại diện cũ: ") + errorText(e));
        }
        notify();
        co_return;
    }
    // The hash is unchanged and the cached file is still there, so nothing is fetched. A missing
    // file forces a fetch even when the hash has not changed.
    if (avatarHash == peer->contact.av && QFileInfo::exists(cachedAvatarFile(peerId)))
        co_return;
    Json request;
    request["t"] = "avatar-get";
    // Only the request goes out here. The picture arrives later as an "avatar" message and is
    // handled below.
    auto sending = sendQuietly(channel, request);
    co_await std::move(sending);
}

QCoro::Task<> ChatNode::onAvatarMessage(std::shared_ptr<PeerState> peer,
                                        std::shared_ptr<SecureChannel> channel, Json message) {
    const QString type = json::requireString(message, "t");
    const QString peerId = peer->contact.id;

    if (type == QLatin1String("avatar-get")) {
        const qint64 now = Clock::ms();
        const auto last = avatarRequests.constFind(peerId);
        // A repeat "avatar-get" from the same peer within avatarAnswerPause ms is ignored while
        // the own hash is the same as in the last answer. A changed picture is answered at once,
        // even inside the pause.
        if (last != avatarRequests.constEnd() && now - last->at < avatarAnswerPause &&
            last->hash == ownAvatarHash)
            co_return;
        // The request is recorded before the file is read, so the pause also applies when the read
        // fails.
        avatarRequests.insert(peerId, AvatarRequest{now, ownAvatarHash});
        Json answer;
        answer["t"] = "avatar";
        answer["hash"] = hashOrNull(ownAvatarHash);
        try {
            // With no file the answer has a hash but no png field, and the receiver's "avatar"
            // branch treats that as no picture and clears its copy.
            if (const std::optional<QByteArray> bytes = fileio::readFile(myAvatarFile()))
                answer["png"] = ustr(crypto::base64Encode(*bytes));
        } catch (const std::exception& e) {
            AppLog::warn(QStringLiteral("Không đọc được ảnh đại diện: ") + errorText(e));
        }
        startDetached(sendQuietly(channel, answer), {});
        co_return;
    }

    if (type == QLatin1String("avatar-new")) {
        auto syncing = syncAvatar(peer, channel, json::optString(message, "hash"));
        co_await std::move(syncing);
        co_return;
    }

    if (type == QLatin1String("avatar")) {
        const auto hashValue = message.find("hash");
        const auto pngValue = message.find("png");
        // Without both a string hash and a string png, the peer is taken to have no picture, and
        // syncAvatar with no hash clears the cached one.
        if (hashValue == message.end() || !hashValue->is_string() || pngValue == message.end() ||
            !pngValue->is_string()) {
            auto syncing = syncAvatar(peer, channel, std::nullopt);
            co_await std::move(syncing);
            co_return;
        }
        const std::string& text = pngValue->get_ref<const std::string&>();
        // The size is checked on the base64 text before decoding, so oversized text is never
        // decoded.
        if (qsizetype(text.size()) > maxAvatarText)
            co_return;
        const std::optional<QByteArray> bytes =
            crypto::base64Decode(QByteArrayView(text.data(), qsizetype(text.size())));
        const QString hash = qstr(hashValue->get<std::string>());
        // Text that cannot be decoded, is too large or does not match the hash is dropped
        // silently. The contact keeps its previous hash and file.
        if (!bytes || bytes->size() > maxAvatarBytes || avatarHashOf(*bytes) != hash)
            co_return;
        const QString file = cachedAvatarFile(peerId);
        fileio::makeDirs(QFileInfo(file).absolutePath());
        fileio::replaceFile(file, file + QStringLiteral(".tmp"), *bytes);
        // The hash is stored only after the file was written, so it names bytes that were checked
        // against it.
        peer->contact.av = hash;
        saveContact(*peer);
        notify();
    }
}

}  // namespace velorin
